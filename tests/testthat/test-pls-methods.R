# What a fit of pls_gcv() answers: coefficients, fitted values, residuals,
# the Bayesian covariance, predictions at new data, the likelihood, the plot
# and broom's summaries; against direct algebra and mgcv on the same basis.

# mgcv's P-spline with our knots and our lambda: the same model (mgcv
# centres the basis and moves its mean into the intercept, which changes
# neither the fitted function nor the penalty) at the same smoothing
# parameter, once mgcv's rescaling of the penalty is undone.
mgcv_same_fit <- function(fit, formula, data, var, nseg) {
  knots <- list(attr(pspline_basis(data[[var]], nseg = nseg), "knots"))
  names(knots) <- var
  setup <- mgcv::gam(formula, data = data, knots = knots, fit = FALSE)
  mgcv::gam(formula, data = data, knots = knots, sp = fit$lambda * setup$smooth[[1]]$S.scale)
}

test_that("the fit's quantities agree with direct algebra at the chosen lambda", {
  d <- mtcars
  d$hp[3] <- NA
  fit <- pls_gcv(mpg ~ wt + factor(am) + pspline_basis(hp, nseg = 6) + offset(log(disp)),
                 data = d, offset = qsec / 10, na.action = na.exclude)
  keep <- !is.na(d$hp)
  b <- pspline_basis(d$hp[keep], nseg = 6)
  x <- cbind(1, d$wt[keep], d$am[keep], unclass(b))
  attributes(x) <- list(dim = dim(x))
  s <- matrix(0, ncol(x), ncol(x))
  s[-(1:3), -(1:3)] <- attr(b, "penalty")
  off <- log(d$disp[keep]) + d$qsec[keep] / 10
  y <- d$mpg[keep]
  direct <- pls_direct(x, y - off, s, fit$lambda)
  n <- sum(keep)

  expect_equal(unname(coef(fit)), direct$beta, tolerance = 1e-8)
  expect_equal(unname(fitted(fit)[keep]), direct$fitted + off, tolerance = 1e-10)
  expect_true(is.na(fitted(fit)[3]) && is.na(residuals(fit)[3]))
  expect_identical(names(residuals(fit)), rownames(d))
  expect_equal(unname(residuals(fit)[keep]), y - off - direct$fitted, tolerance = 1e-8)
  expect_equal(unname(vcov(fit)), direct$vp, tolerance = 1e-8)
  expect_identical(dimnames(vcov(fit)), list(names(coef(fit)), names(coef(fit))))
  expect_equal(sigma(fit)^2, direct$rss / (n - direct$edf), tolerance = 1e-10)
  expect_identical(nobs(fit), n)
  expect_equal(deviance(fit), direct$rss, tolerance = 1e-10)
  expect_equal(df.residual(fit), n - direct$edf, tolerance = 1e-10)
  ll <- logLik(fit)
  expect_equal(as.numeric(ll), -n / 2 * (log(2 * pi * direct$rss / n) + 1), tolerance = 1e-10)
  expect_equal(attr(ll, "df"), direct$edf + 1, tolerance = 1e-10)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * (direct$edf + 1), tolerance = 1e-10)
  expect_equal(BIC(fit), -2 * as.numeric(ll) + log(n) * (direct$edf + 1), tolerance = 1e-10)

  # predict() adds both offsets at new data, with the posterior standard errors.
  new <- d[c(1, 5, 9), ]
  new$hp <- c(60, 150, 400)
  p <- predict(fit, new, se.fit = TRUE)
  xn <- cbind(1, new$wt, new$am,
              unclass(pspline_basis(new$hp, nseg = 6, boundary = range(d$hp[keep]))))
  attributes(xn) <- list(dim = dim(xn))
  expect_equal(unname(p$fit), drop(xn %*% direct$beta) + log(new$disp) + new$qsec / 10,
               tolerance = 1e-10)
  expect_equal(unname(p$se.fit), sqrt(diag(xn %*% direct$vp %*% t(xn))), tolerance = 1e-8)
  expect_equal(p$df, n - direct$edf, tolerance = 1e-10)
  expect_equal(unname(predict(fit)), unname(fitted(fit)), tolerance = 1e-12)
  expect_equal(unname(predict(fit, d)[keep]), unname(fitted(fit)[keep]), tolerance = 1e-12)
  expect_true(is.na(predict(fit, d)[3]))
})

test_that("predictions at new data use the knots of the fit", {
  skip_if_not_installed("MASS")
  mcycle <- MASS::mcycle
  fit <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle)
  predvars <- attr(terms(fit), "predvars")
  expect_identical(as.list(predvars[[3]])[-1],
                   list(x = quote(times), nseg = 20L, boundary = c(2.4, 57.6), degree = 3L,
                        diff_order = 2L, intercept = FALSE))
  # New x inside the range, a subset of it, and beyond both ends.
  for (new in list(c(10, 20, 30), c(15, 15.5), c(0, 1, 2.4, 57.6, 60, 70), mcycle$times)) {
    rebuilt <- cbind(1, unclass(pspline_basis(new, nseg = 20, boundary = c(2.4, 57.6))))
    expect_equal(unname(predict(fit, data.frame(times = new))),
                 drop(unname(rebuilt[, 1:23]) %*% coef(fit)), tolerance = 1e-12)
  }
  expect_equal(unname(predict(fit, mcycle)), unname(fitted(fit)), tolerance = 1e-12)
  # Beyond the boundary the fitted function goes on as a straight line.
  far <- predict(fit, data.frame(times = c(60, 70, 80)))
  expect_equal(far[[3]] - far[[2]], far[[2]] - far[[1]], tolerance = 1e-10)
  expect_true(is.na(predict(fit, data.frame(times = c(10, NA)))[[2]]))
})

test_that("fits, predictions, terms and summaries agree with mgcv on the same basis", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("mgcv")
  mcycle <- MASS::mcycle
  cases <- list(
    "mcycle" = list(ours = accel ~ pspline_basis(times, nseg = 20),
                    theirs = accel ~ s(times, bs = "ps", k = 23, m = c(2, 2)),
                    data = mcycle, var = "times", nseg = 20,
                    new = data.frame(times = c(1, 5, 20.3, 57.6, 60))),
    "mtcars, with a linear term" =
      list(ours = mpg ~ wt + pspline_basis(hp, nseg = 6),
           theirs = mpg ~ wt + s(hp, bs = "ps", k = 9, m = c(2, 2)),
           data = mtcars, var = "hp", nseg = 6,
           new = data.frame(wt = c(2, 3, 4.5), hp = c(40, 150, 340)))
  )
  for (name in names(cases)) {
    k <- cases[[name]]
    fit <- pls_gcv(k$ours, data = k$data)
    gam <- mgcv_same_fit(fit, k$theirs, k$data, k$var, k$nseg)
    expect_equal(unname(fitted(fit)), unname(fitted(gam)), tolerance = 1e-8, info = name)
    expect_equal(fit$edf, sum(gam$edf), tolerance = 1e-8, info = name)
    expect_equal(sigma(fit)^2, gam$sig2, tolerance = 1e-8, info = name)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(gam)), tolerance = 1e-8, info = name)
    expect_equal(attr(logLik(fit), "df"), attr(logLik(gam), "df"), tolerance = 1e-8, info = name)
    expect_equal(AIC(fit), AIC(gam), tolerance = 1e-8, info = name)
    expect_equal(BIC(fit), BIC(gam), tolerance = 1e-8, info = name)
    expect_equal(df.residual(fit), df.residual(gam), tolerance = 1e-8, info = name)

    ours <- predict(fit, k$new, se.fit = TRUE)
    theirs <- predict(gam, k$new, se.fit = TRUE)
    expect_equal(as.vector(ours$fit), as.vector(theirs$fit), tolerance = 1e-8, info = name)
    expect_equal(as.vector(ours$se.fit), as.vector(theirs$se.fit), tolerance = 1e-8, info = name)

    ours <- predict(fit, k$new, se.fit = TRUE, type = "terms")
    theirs <- predict(gam, k$new, se.fit = TRUE, type = "terms")
    expect_equal(as.vector(ours$fit), as.vector(theirs$fit), tolerance = 1e-8, info = name)
    expect_equal(as.vector(ours$se.fit), as.vector(theirs$se.fit), tolerance = 1e-8, info = name)
    expect_equal(attr(ours$fit, "constant"), unname(attr(theirs, "constant")),
                 tolerance = 1e-8, info = name)

    sg <- summary(gam)
    expect_equal(tidy(fit)$edf, unname(sg$edf), tolerance = 1e-8, info = name)
    par <- tidy(fit, parametric = TRUE)
    expect_equal(par$term, rownames(sg$p.table), info = name)
    expect_equal(as.matrix(par[, c("estimate", "std.error", "statistic", "p.value")]),
                 unname(sg$p.table), tolerance = 1e-7, ignore_attr = TRUE, info = name)
  }
})

test_that("type = \"terms\" sums to the prediction", {
  fit <- pls_gcv(mpg ~ wt + factor(cyl) + pspline_basis(hp, nseg = 6), data = mtcars)
  terms <- predict(fit, mtcars, type = "terms")
  expect_identical(colnames(terms), c("wt", "factor(cyl)", "pspline_basis(hp, nseg = 6)"))
  expect_equal(unname(rowSums(terms) + attr(terms, "constant")), unname(fitted(fit)),
               tolerance = 1e-10)
  # The smooth is centred over the data, the parametric terms are not.
  expect_equal(mean(terms[, 3]), 0, tolerance = 1e-10)
  expect_equal(unname(terms[, "wt"]), mtcars$wt * coef(fit)[["wt"]], tolerance = 1e-12)
  one <- predict(fit, mtcars, type = "terms", terms = "wt", se.fit = TRUE)
  expect_identical(colnames(one$fit), "wt")
  expect_equal(unname(one$se.fit[, 1]), mtcars$wt * sqrt(vcov(fit)["wt", "wt"]), tolerance = 1e-10)
  expect_error(predict(fit, type = "terms", terms = "hp"), "not terms of the model")
})

test_that("plot() draws each smooth with its band and a rug, like plot.gam", {
  skip_if_not_installed("MASS")
  mcycle <- MASS::mcycle
  fit <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  drawn <- plot(fit, n = 50)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  expect_named(drawn, "pspline_basis(times, nseg = 20)")
  curve <- drawn[[1]]
  expect_equal(curve$x, seq(2.4, 57.6, length.out = 50))
  at <- predict(fit, data.frame(times = curve$x), type = "terms", se.fit = TRUE)
  expect_equal(curve$fit, unname(at$fit[, 1]), tolerance = 1e-10)
  expect_equal(curve$se, unname(at$se.fit[, 1]), tolerance = 1e-10)
  expect_identical(curve$xlab, "times")
  expect_match(curve$ylab, "pspline_basis\\(times, nseg = 20\\), edf 10\\.")
  if (requireNamespace("mgcv", quietly = TRUE)) {
    gam <- mgcv_same_fit(fit, accel ~ s(times, bs = "ps", k = 23, m = c(2, 2)), mcycle,
                         "times", 20)
    grDevices::png(file)
    theirs <- plot(gam, n = 50)[[1]]
    grDevices::dev.off()
    expect_equal(curve$fit, drop(theirs$fit), tolerance = 1e-8)
    expect_equal(2 * curve$se, theirs$se, tolerance = 1e-8)  # plot.gam keeps 2 se
  }
  # Two smooths: two plots; a fit without one is refused.
  two <- pls_gcv(mpg ~ pspline_basis(wt, nseg = 5) + pspline_basis(hp, nseg = 5), data = mtcars)
  grDevices::png(file)
  expect_length(plot(two), 2L)
  expect_length(plot(two, select = 2, shade = TRUE), 1L)
  grDevices::dev.off()
  ridge <- pls_gcv(cbind(1, scale(mtcars[, c("wt", "hp")])), mtcars$mpg, penalty = diag(c(0, 1, 1)))
  expect_error(plot(ridge), "pspline_basis\\(\\) terms of a formula fit")
})

test_that("tidy, glance and augment give broom's columns", {
  skip_if_not_installed("MASS")
  fit <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = MASS::mcycle)
  td <- tidy(fit)
  expect_identical(names(td), c("term", "edf"))
  expect_identical(td$term, "pspline_basis(times, nseg = 20)")
  # The intercept carries one degree of freedom, the smooth the rest.
  expect_equal(td$edf, fit$edf - 1, tolerance = 1e-10)
  par <- tidy(fit, parametric = TRUE, conf.int = TRUE)
  expect_identical(names(par), c("term", "estimate", "std.error", "statistic", "p.value",
                                 "conf.low", "conf.high"))
  # The intercept of the centred smooth: the mean fitted value.
  centre <- colMeans(fit$x)
  expect_equal(par$estimate, mean(fitted(fit)), tolerance = 1e-12)
  expect_equal(par$std.error, sqrt(drop(centre %*% vcov(fit) %*% centre)), tolerance = 1e-12)
  expect_equal(par$conf.high - par$estimate, qnorm(0.975) * par$std.error, tolerance = 1e-12)
  gl <- glance(fit)
  expect_identical(names(gl), c("df", "logLik", "AIC", "BIC", "deviance", "df.residual",
                                "nobs", "lambda", "gcv"))
  expect_equal(unlist(gl), c(df = fit$edf, logLik = as.numeric(logLik(fit)), AIC = AIC(fit),
                             BIC = BIC(fit), deviance = fit$rss, df.residual = 133 - fit$edf,
                             nobs = 133, lambda = fit$lambda, gcv = fit$gcv))
  au <- augment(fit)
  expect_identical(names(au), c("accel", "times", ".fitted", ".se.fit", ".resid"))
  expect_equal(au$times, MASS::mcycle$times)
  expect_equal(au$.fitted, unname(fitted(fit)), tolerance = 1e-12)
  expect_equal(au$.se.fit, unname(predict(fit, se.fit = TRUE)$se.fit), tolerance = 1e-12)
  expect_equal(au$.resid, unname(residuals(fit)), tolerance = 1e-12)
  new <- augment(fit, newdata = MASS::mcycle[1:5, ])
  expect_equal(new$.fitted, au$.fitted[1:5], tolerance = 1e-12)
  expect_equal(new$.resid, au$.resid[1:5], tolerance = 1e-12)
  expect_false(".resid" %in% names(augment(fit, newdata = data.frame(times = 3))))
  if (requireNamespace("broom", quietly = TRUE)) {
    expect_identical(broom::tidy(fit), td)
    expect_identical(broom::glance(fit), gl)
  }
  expect_error(tidy(fit, conf.lvl = 0.9), "no argument `conf.lvl`")
})

test_that("the matrix interface predicts from a design of the same columns", {
  x <- cbind("(Intercept)" = 1, scale(mtcars[, c("wt", "hp", "qsec")]))
  s <- diag(c(0, 1, 1, 1))
  fit <- pls_gcv(x, mtcars$mpg, penalty = s)
  direct <- pls_direct(x, mtcars$mpg, s, fit$lambda)
  expect_true(is.na(fit$at_end))
  expect_equal(unname(predict(fit, x[1:4, ], se.fit = TRUE)$se.fit),
               unname(sqrt(diag(x[1:4, ] %*% direct$vp %*% t(x[1:4, ])))), tolerance = 1e-8)
  expect_equal(unname(fitted(fit)), direct$fitted, tolerance = 1e-10)
  expect_identical(names(fitted(fit)), rownames(mtcars))
  expect_error(predict(fit, x[, 1:2]), "`newdata` must have 4 columns")
  expect_identical(tidy(fit)$term, "penalized columns")
  expect_identical(tidy(fit, parametric = TRUE)$term, "(Intercept)")
  expect_identical(names(augment(fit)), c(".fitted", ".se.fit", ".resid"))
})

test_that("rows left out for missing values are handled as lm() and broom handle them", {
  aq <- airquality
  f <- Ozone ~ Wind + pspline_basis(Temp, nseg = 10)
  complete <- complete.cases(aq[c("Ozone", "Wind", "Temp")])
  ref <- pls_gcv(f, data = aq[complete, ])
  for (action in c("na.exclude", "na.omit")) {
    fit <- pls_gcv(f, data = aq, na.action = action)
    expect_equal(fit$lambda, ref$lambda, tolerance = 1e-12)
    # augment() of the model frame: the variables of the rows fitted.
    au <- augment(fit)
    expect_identical(nrow(au), sum(complete))
    expect_equal(au$Temp, aq$Temp[complete])
    expect_equal(au$.fitted + au$.resid, aq$Ozone[complete], tolerance = 1e-12)
    # augment() of the original data: padded (na.exclude) or cut (na.omit).
    ad <- augment(fit, data = aq)
    expect_identical(setdiff(names(ad), ".rownames"), c(names(aq), ".fitted", ".se.fit", ".resid"))
    if (action == "na.exclude") {
      expect_identical(nrow(ad), nrow(aq))
      expect_identical(!is.na(ad$.fitted), complete)
      expect_equal(ad$.fitted, unname(fitted(fit)), tolerance = 1e-12)
      expect_identical(length(residuals(fit)), nrow(aq))
    } else {
      expect_identical(ad$.rownames, rownames(aq)[complete])
      expect_equal(ad$.fitted, unname(fitted(ref)), tolerance = 1e-10)
    }
    expect_equal(ad$.se.fit[!is.na(ad$.se.fit)], au$.se.fit, tolerance = 1e-12)
    # The rug is drawn at the values fitted.
    grDevices::pdf(NULL)
    drawn <- plot(fit)
    grDevices::dev.off()
    expect_equal(attr(fit$model[["pspline_basis(Temp, nseg = 10)"]], "x"), aq$Temp[complete])
  }
})

test_that("a P-spline's knots span the rows fitted, as mgcv's, whatever subset and na.action drop", {
  aq <- airquality
  f <- Ozone ~ Wind + pspline_basis(Temp, nseg = 10)
  complete <- complete.cases(aq[c("Ozone", "Wind", "Temp")])
  nd <- data.frame(Wind = c(5, 10, 15), Temp = c(50, 75, 100))
  cases <- list(
    list(args = list(data = aq), rows = complete),
    list(args = list(data = aq, na.action = na.exclude), rows = complete),
    list(args = list(data = aq, subset = quote(Temp > 60)), rows = complete & aq$Temp > 60),
    list(args = list(data = aq[complete, ], subset = quote(Month != 5)),
         rows = complete & aq$Month != 5, within = complete))
  for (case in cases) {
    fit <- do.call(pls_gcv, c(list(f), case$args))
    ref <- pls_gcv(f, data = aq[case$rows, ])
    b <- fit$model[["pspline_basis(Temp, nseg = 10)"]]
    expect_identical(attr(b, "boundary"), as.numeric(range(aq$Temp[case$rows])))
    expect_identical(unname(fit$x), unname(ref$x))
    expect_identical(fit$lambda, ref$lambda)
    expect_equal(predict(fit, nd), predict(ref, nd), tolerance = 1e-12)
  }
  # A boundary given in the call is kept.
  own <- pls_gcv(Ozone ~ Wind + pspline_basis(Temp, nseg = 10, boundary = c(50, 100)), data = aq)
  expect_identical(attr(own$model[[3]], "boundary"), c(50, 100))
})

test_that("summary() and anova() of nested fits agree with mgcv's on the same basis", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("mgcv")
  cases <- list(
    list(small = mpg ~ pspline_basis(hp, nseg = 6), big = mpg ~ wt + pspline_basis(hp, nseg = 6),
         small_gam = mpg ~ s(hp, bs = "ps", k = 9, m = c(2, 2)),
         big_gam = mpg ~ wt + s(hp, bs = "ps", k = 9, m = c(2, 2)),
         data = mtcars, var = "hp", nseg = 6),
    list(small = accel ~ pspline_basis(times, nseg = 10),
         big = accel ~ pspline_basis(times, nseg = 20),
         small_gam = accel ~ s(times, bs = "ps", k = 13, m = c(2, 2)),
         big_gam = accel ~ s(times, bs = "ps", k = 23, m = c(2, 2)),
         data = MASS::mcycle, var = "times", nseg = c(10, 20)))
  for (k in cases) {
    info <- deparse(k$big)
    small <- pls_gcv(k$small, data = k$data)
    big <- pls_gcv(k$big, data = k$data)
    g_small <- mgcv_same_fit(small, k$small_gam, k$data, k$var, k$nseg[1])
    g_big <- mgcv_same_fit(big, k$big_gam, k$data, k$var, k$nseg[length(k$nseg)])
    s <- summary(big)
    sg <- summary(g_big)
    expect_equal(s$p.table, sg$p.table, tolerance = 1e-7, info = info)
    expect_equal(unname(s$edf), unname(sg$edf), tolerance = 1e-8, info = info)
    expect_equal(s[c("r.sq", "dev.expl", "scale", "n")],
                 list(r.sq = sg$r.sq, dev.expl = sg$dev.expl, scale = sg$scale, n = sg$n),
                 tolerance = 1e-8, info = info)
    expect_equal(s$gcv, big$gcv)
    expect_output(print(s), "R-sq.\\(adj\\) = .*Deviance explained")
    a <- anova(small, big)
    ag <- anova(g_small, g_big, test = "F")
    expect_equal(as.data.frame(a), as.data.frame(ag), tolerance = 1e-7, ignore_attr = TRUE,
                 info = info)
    expect_identical(names(a), names(ag))
    # In the order given, as mgcv's.
    expect_equal(as.data.frame(anova(big, small)),
                 as.data.frame(anova(g_big, g_small, test = "F")), tolerance = 1e-7,
                 ignore_attr = TRUE, info = info)
  }
  expect_error(anova(big), "anova\\(\\) of one pls_gcv\\(\\) fit is not available")
  expect_error(anova(big, pls_gcv(accel ~ pspline_basis(times), data = MASS::mcycle[-1, ])),
               "same size of dataset")
})

test_that("print() shows a fit as mgcv's print.gam(), without the coefficients", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("mgcv")
  cases <- list(
    list(f = accel ~ pspline_basis(times, nseg = 20),
         gam = accel ~ s(times, bs = "ps", k = 23, m = c(2, 2)),
         data = MASS::mcycle, var = "times", nseg = 20),
    list(f = mpg ~ wt + pspline_basis(hp, nseg = 6),
         gam = mpg ~ wt + s(hp, bs = "ps", k = 9, m = c(2, 2)),
         data = mtcars, var = "hp", nseg = 6))
  block <- function(out) {
    from <- match("Estimated degrees of freedom:", out)
    out[from:(from + 1L)]
  }
  for (k in cases) {
    fit <- pls_gcv(k$f, data = k$data)
    g <- mgcv_same_fit(fit, k$gam, k$data, k$var, k$nseg)
    out <- capture.output(print(fit))
    expect_identical(out[2:3], capture.output(print(g))[2:3])
    expect_identical(out[5:6], c("Formula:", deparse(k$f)))
    expect_identical(block(out), block(capture.output(print(g))))
    score <- regmatches(out, regexec("^GCV score: (\\S+)   n = (\\d+)$", out))
    score <- score[lengths(score) > 0][[1]]
    expect_equal(as.numeric(score[2]), g$gcv.ubre[[1]], tolerance = 1e-6)
    expect_identical(as.integer(score[3]), nrow(k$data))
    # No coefficient is listed.
    expect_false(any(grepl("pspline_basis\\(.*\\)[0-9]", out)))
  }
  # Several smooths: their edf in formula order, seven a line, then the
  # total; a matrix fit shows its call.
  fit <- pls_gcv(mpg ~ wt + pspline_basis(hp, nseg = 6) + pspline_basis(disp, nseg = 6),
                 data = mtcars)
  edf <- format(round(tidy(fit)$edf, 4), digits = 3)
  expect_output(print(fit), paste0("Estimated degrees of freedom:\n", paste(edf, collapse = " "),
                                   "  total = ", round(fit$edf, 2), " \n"), fixed = TRUE)
  B <- pspline_basis(MASS::mcycle$times, nseg = 20, intercept = TRUE)
  # The call names its arguments, as update() needs them.
  expect_output(print(pls_gcv(B, MASS::mcycle$accel)),
                "Call:\npls_gcv(x = B, y = MASS::mcycle$accel)\n", fixed = TRUE)
})

test_that("summary() of a matrix fit measures deviance about the mean when the design spans the constant", {
  skip_if_not_installed("MASS")
  y <- MASS::mcycle$accel
  t <- MASS::mcycle$times
  full <- pspline_basis(t, nseg = 20, intercept = TRUE)
  dropped <- pspline_basis(t, nseg = 20)
  x <- cbind(t, t^2)
  cases <- list(
    list(fit = pls_gcv(full, y), about_mean = TRUE),
    list(fit = pls_gcv(unclass(full) %*% diag(1:23), y,
                       penalty = diag(1 / (1:23)) %*% attr(full, "penalty") %*% diag(1 / (1:23))),
         about_mean = TRUE),
    list(fit = pls_gcv(cbind(2, x), y, penalty = diag(c(0, 1, 1)), log_lambda = 1),
         about_mean = TRUE),
    list(fit = pls_gcv(dropped, y), about_mean = FALSE),
    list(fit = pls_gcv(x, y, penalty = diag(2), log_lambda = 1), about_mean = FALSE))
  for (i in seq_along(cases)) {
    fit <- cases[[i]]$fit
    null <- if (cases[[i]]$about_mean) sum((y - mean(y))^2) else sum(y^2)
    expect_equal(summary(fit)$dev.expl, 1 - fit$rss / null, tolerance = 1e-12, info = i)
  }
  # The intercept-carrying basis is the formula fit's model: the same
  # deviance explained.
  expect_equal(summary(cases[[1]]$fit)$dev.expl,
               summary(pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = MASS::mcycle))$dev.expl,
               tolerance = 1e-8)
})

test_that("summary()'s deviance explained leaves the offset in the null model, as mgcv's", {
  skip_if_not_installed("mgcv")
  set.seed(9)
  d <- data.frame(x = runif(200), u = rnorm(200), off = rnorm(200, sd = 0.3))
  d$y <- sin(6 * d$x) + 0.2 * d$u + rnorm(200, sd = 0.5)
  b <- range(d$x) + c(-1, 1) * 0.001 * diff(range(d$x))
  theirs <- mgcv::gam(y ~ u + s(x, bs = "ps", k = 13) + offset(off), data = d,
                      method = "GCV.Cp")
  fits <- list(pls_gcv(y ~ u + pspline_basis(x, nseg = 10, boundary = b) + offset(off), data = d),
               pls_gcv(y ~ u + pspline_basis(x, nseg = 10, boundary = b), data = d,
                       offset = off))
  for (fit in fits) {
    expect_equal(summary(fit)$dev.expl, summary(theirs)$dev.expl, tolerance = 1e-6)
  }
})
