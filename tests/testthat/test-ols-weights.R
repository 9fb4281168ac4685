# Weighted fits against lm(weights = ): every method, for a table of
# formulas (plain, factor, offset, zero weights, a missing weight under
# na.exclude, no intercept, an aliased column, a subset).

wt_data <- mtcars
wt_data$w <- 1 / wt_data$cyl
wt_data$wz <- wt_data$gear - 3 # zero for the 15 cars with 3 gears
wt_data$wz[wt_data$wz == 0][1:12] <- 1 # leaves 3 rows of weight zero
wt_data$wna <- wt_data$carb
wt_data$wna[c(4, 9)] <- NA
wt_data$wna[c(2, 3)] <- wt_data$wna[c(2, 3)] * 1e-6

wt_cases <- list(
  list(quote(mpg ~ wt + hp), quote(w)),
  list(quote(mpg ~ wt + factor(cyl)), quote(gear)),
  list(quote(mpg ~ wt + offset(hp / 100)), quote(carb), offset = TRUE),
  list(quote(mpg ~ wt + factor(am)), quote(wz)),
  list(quote(mpg ~ wt + qsec), quote(wna), na.action = quote(na.exclude)),
  list(quote(mpg ~ 0 + wt + hp), quote(w)),
  list(quote(mpg ~ wt + I(2 * wt) + hp), quote(w)),
  list(quote(mpg ~ wt * factor(am)), quote(w), subset = quote(hp > 90))
)

wt_fits <- function(case) {
  args <- list(case[[1L]], data = quote(wt_data), weights = case[[2L]])
  if (!is.null(case$na.action)) args$na.action <- case$na.action
  if (!is.null(case$subset)) args$subset <- case$subset
  list(fit = eval(as.call(c(quote(ols_fit), args))), ref = eval(as.call(c(quote(lm), args))))
}

expect_close <- function(a, b, info, tol = 1e-10) expect_equal(a, b, tolerance = tol, info = info)

test_that("weighted fits give lm's values for every method", {
  new <- wt_data[c(1, 5, 20), ]
  for (case in wt_cases) {
    info <- paste(deparse(case[[1L]]), "weights =", deparse(case[[2L]]))
    f <- wt_fits(case)
    fit <- f$fit
    ref <- f$ref
    expect_close(coef(fit), coef(ref), info)
    expect_close(vcov(fit), vcov(ref), info)
    expect_close(confint(fit), confint(ref), info)
    expect_close(fitted(fit), fitted(ref), info)
    expect_close(residuals(fit), residuals(ref), info)
    expect_close(deviance(fit), deviance(ref), info)
    expect_identical(df.residual(fit), df.residual(ref), info = info)
    expect_identical(nobs(fit), nobs(ref), info = info)
    expect_identical(weights(fit), weights(ref), info = info)
    expect_close(logLik(fit), logLik(ref), info, 1e-8)
    expect_close(logLik(fit, REML = TRUE), logLik(ref, REML = TRUE), info, 1e-8)
    expect_close(AIC(fit), AIC(ref), info, 1e-8)
    expect_close(BIC(fit), BIC(ref), info, 1e-8)
    expect_close(fit$aic, AIC(ref) - 2, info, 1e-8)
    expect_identical(model.frame(fit), model.frame(ref), info = info)

    s <- summary(fit)
    sr <- summary(ref)
    expect_close(s$coefficients, sr$coefficients, info)
    expect_close(s$residuals, sr$residuals, info)
    expect_identical(s$weights, sr$weights, info = info)
    expect_close(s$sigma, sr$sigma, info)
    expect_identical(s$df, sr$df, info = info)
    expect_close(s$cov.unscaled, sr$cov.unscaled, info)
    # With an offset, R 4.2's summary.lm() counts it among the fitted values;
    # the fit measures what the model adds to it, as lm() of the response
    # less the offset does.
    if (isTRUE(case$offset)) {
      sr <- summary(lm(I(mpg - hp / 100) ~ wt, data = wt_data, weights = carb))
    }
    expect_close(s$r.squared, sr$r.squared, info)
    expect_close(s$adj.r.squared, sr$adj.r.squared, info)
    expect_close(s$fstatistic, sr$fstatistic, info)
    if (attr(terms(ref), "intercept")) {
      # The fit's own statistics about the weighted mean are summary.lm's.
      expect_close(fit$r_squared, sr$r.squared, info)
      expect_close(fit$p_value, unname(pf(sr$fstatistic[1], sr$fstatistic[2], sr$fstatistic[3],
                                           lower.tail = FALSE)), info)
      expect_close(fit$tss, deviance(ref) / (1 - sr$r.squared), info)
    }
    expect_output(print(s), "Weighted Residuals")

    # Both warn alike for new data and a rank-deficient fit.
    pred <- function(m, ...) suppressWarnings(predict(m, ...))
    for (interval in c("confidence", "prediction")) {
      expect_close(pred(fit, new, interval = interval, weights = c(1, 2, 0.5)),
                   pred(ref, new, interval = interval, weights = c(1, 2, 0.5)), info)
    }
    expect_close(pred(fit, new, interval = "prediction", weights = ~ qsec),
                 pred(ref, new, interval = "prediction", weights = ~ qsec), info)
    # The fit's own weights, as predict.lm() takes them by default; given
    # explicitly, since predict.lm() pads them for na.exclude and then
    # recycles them against the rows used.
    expect_close(pred(fit, interval = "prediction"),
                 pred(ref, interval = "prediction", weights = ref$weights), info)
    p1 <- pred(fit, new, se.fit = TRUE)
    p2 <- pred(ref, new, se.fit = TRUE)
    expect_close(p1[c("fit", "se.fit", "residual.scale")], p2[c("fit", "se.fit", "residual.scale")],
                 info)
    a1 <- anova(fit)
    a2 <- anova(ref)
    expect_close(as.data.frame(a1), as.data.frame(a2), info)
    if (is.null(case$na.action) && all(weights(ref) != 0)) {
      expect_close(hatvalues(fit), hatvalues(ref), info)
      expect_close(cooks.distance(fit), cooks.distance(ref), info)
      expect_close(rstandard(fit), rstandard(ref), info)
      expect_close(rstudent(fit), rstudent(ref), info)
      expect_close(influence(fit), influence(ref), info)
      expect_close(dfbetas(fit), dfbetas(ref), info)
    }
    for (type in c("deviance", "pearson")) {
      expect_close(residuals(fit, type = type), residuals(ref, type = type), info)
    }
    expect_close(weighted.residuals(fit), weighted.residuals(ref), info)
    expect_close(extractAIC(fit), extractAIC(ref), info)
    expect_identical(case.names(fit), case.names(ref), info = info)
  }
})

test_that("rows of weight zero are in residuals and fitted values but not in the fit", {
  f <- wt_fits(wt_cases[[4L]])
  fit <- f$fit
  ref <- f$ref
  zero <- wt_data$wz == 0
  expect_identical(nobs(fit), sum(!zero))
  expect_length(residuals(fit), nrow(wt_data))
  expect_identical(fit$df.residual, sum(!zero) - 3L)
  # lm.influence() gives values for the rows of non-zero weight only.
  expect_close(hatvalues(fit), hatvalues(ref), "zero weights")
  expect_close(cooks.distance(fit), cooks.distance(ref), "zero weights")
  expect_close(rstandard(fit), rstandard(ref), "zero weights")
  expect_close(rstudent(fit), rstudent(ref), "zero weights")
  expect_close(influence(fit), influence(ref), "zero weights")
  expect_close(dfbeta(fit), dfbeta(ref), "zero weights")
  # extractAIC.lm() counts the rows of weight zero in n; so does the fit.
  expect_close(extractAIC(fit), extractAIC(ref), "zero weights")
  expect_identical(case.names(fit), case.names(ref))
  expect_identical(case.names(fit, full = TRUE), case.names(ref, full = TRUE))
  aug <- augment(fit)
  expect_identical(nrow(aug), nrow(wt_data))
  expect_close(aug$.hat[!zero], unname(hatvalues(ref)), "zero weights")
  expect_identical(aug$.hat[zero], rep(0, sum(zero)))
  expect_true(all(is.na(aug$.std.resid[zero])))
  expect_close(aug$.resid, unname(residuals(ref)), "zero weights")
  expect_output(print(fit), "Weighted least squares fit: 29 observations \\(and 3 of weight zero\\)")
})

test_that("the missing weight of na.exclude pads residuals, fitted values and weights", {
  f <- wt_fits(wt_cases[[5L]])
  expect_identical(f$fit$na.action, f$ref$na.action)
  expect_identical(which(is.na(residuals(f$fit))), c(`Hornet 4 Drive` = 4L, `Merc 230` = 9L))
  expect_identical(weights(f$fit), weights(f$ref))
  expect_close(hatvalues(f$fit), hatvalues(f$ref), "na.exclude")
  # lm names the padded rows NA; the fit names them after their rows.
  expect_close(unname(cooks.distance(f$fit)), unname(cooks.distance(f$ref)), "na.exclude")
  expect_identical(names(cooks.distance(f$fit)), row.names(wt_data))
})

test_that("nested weighted fits compare as anova() of lm fits", {
  a1 <- anova(ols_fit(mpg ~ wt, data = wt_data, weights = w),
              ols_fit(mpg ~ wt + hp + factor(cyl), data = wt_data, weights = w))
  a2 <- anova(lm(mpg ~ wt, data = wt_data, weights = w),
              lm(mpg ~ wt + hp + factor(cyl), data = wt_data, weights = w))
  expect_close(as.data.frame(a1), as.data.frame(a2), "anova")
})

test_that("broom's methods give what broom gives for the lm fit", {
  skip_if_not_installed("broom")
  for (case in wt_cases[c(1L, 2L, 4L, 6L)]) {
    info <- deparse(case[[1L]])
    f <- wt_fits(case)
    g1 <- as.data.frame(glance(f$fit))
    g2 <- as.data.frame(broom::glance(f$ref))
    expect_close(g1, g2[names(g1)], info)
    t1 <- as.data.frame(tidy(f$fit, conf.int = TRUE))
    t2 <- as.data.frame(broom::tidy(f$ref, conf.int = TRUE))
    expect_close(t1, t2, info)
    a1 <- as.data.frame(augment(f$fit, se_fit = TRUE))
    a2 <- as.data.frame(broom::augment(f$ref, se_fit = TRUE))
    cols <- c(".fitted", ".resid", ".se.fit")
    expect_close(a1[cols], a2[cols], info)
    pos <- weights(f$ref) != 0
    cols <- c(".hat", ".sigma", ".cooksd", ".std.resid")
    expect_close(a1[pos, cols], a2[pos, cols], info)
  }
})

test_that("the matrix method fits weights as lm() does", {
  X <- cbind(1, wt_data$wt, wt_data$hp)
  w <- wt_data$wz
  fit <- ols_fit(X, wt_data$mpg, weights = w)
  ref <- lm(mpg ~ wt + hp, data = wt_data, weights = wz)
  expect_close(unname(coef(fit)), unname(coef(ref)), "matrix")
  expect_close(fit$rss, deviance(ref), "matrix")
  expect_close(fit$r_squared, summary(ref)$r.squared, "matrix")
  expect_close(unname(vcov(fit)), unname(vcov(ref)), "matrix")
  expect_close(AIC(fit), AIC(ref), "matrix", 1e-8)
  expect_identical(nobs(fit), nobs(ref))
  expect_close(unname(summary(fit)$fstatistic), unname(summary(ref)$fstatistic), "matrix")
  # A missing weight drops its row with the other missing values.
  w[5] <- NA
  fit <- ols_fit(X, wt_data$mpg, weights = w)
  expect_identical(as.integer(fit$na.action), 5L)
  expect_close(fit$rss, deviance(lm(mpg ~ wt + hp, data = wt_data[-5, ], weights = wz)),
               "matrix na")
})

test_that("weights that lm() refuses are refused", {
  d <- wt_data
  d$neg <- d$w
  d$neg[3] <- -1
  cases <- list(
    list(quote(ols_fit(mpg ~ wt, data = d, weights = neg)),
         "missing or negative weights not allowed"),
    list(quote(ols_fit(mpg ~ wt, data = d, weights = wna, na.action = na.pass)),
         "missing or negative weights not allowed"),
    list(quote(ols_fit(mpg ~ wt, data = d, weights = as.character(cyl))),
         "`weights` must be a numeric vector"),
    list(quote(ols_fit(mpg ~ wt, data = d, weights = 1 / (cyl - 4))), "infinite"),
    list(quote(ols_fit(cbind(1, d$wt), d$mpg, weights = d$neg)),
         "missing or negative weights not allowed"),
    list(quote(ols_fit(cbind(1, d$wt), d$mpg, weights = 1:3)),
         "`weights` must have one value per row of `x` \\(32\\), not 3"),
    list(quote(ols_fit_batch(mpg ~ wt, data = d, group = cyl, weights = w)),
         "`weights` is not supported by ols_fit_batch"),
    list(quote(pls_gcv(mpg ~ wt, data = d, weights = w)), "`weights` is not supported by pls_gcv"),
    list(quote(lmm_profile(mpg ~ wt + (1 | cyl), data = d, weights = w)),
         "`weights` is not supported by lmm_profile")
  )
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
})

test_that("predict() warns where predict.lm() warns about weights", {
  fit <- ols_fit(mpg ~ wt, data = wt_data, weights = w)
  expect_warning(predict(fit, wt_data[1:2, ], interval = "prediction"),
                 "Assuming constant prediction variance")
  expect_warning(predict(fit, wt_data[1:2, ], interval = "prediction", weights = 2), NA)
  ws <- character()
  withCallingHandlers(predict(fit, interval = "prediction"),
                      warning = function(w) {
                        ws <<- c(ws, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_match(ws, "inversely proportional to weights", all = FALSE)
})

test_that("a weighted fit with as many rows of non-zero weight as coefficients is exact", {
  few <- c(1, 1, 1, rep(0, 29))
  fit <- ols_fit(mpg ~ wt + hp, data = wt_data, weights = few)
  ref <- lm(mpg ~ wt + hp, data = wt_data, weights = few)
  expect_true(fit$ok)
  expect_identical(fit$rss, 0)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  expect_identical(nobs(fit), 3L)
  expect_output(print(fit), "3 observations \\(and 29 of weight zero\\)")
})

test_that("an unweighted fit carries no weights", {
  fit <- ols_fit(mpg ~ wt, data = mtcars)
  expect_false("weights" %in% names(fit))
  expect_null(weights(fit))
  expect_identical(fit$rss, ols_fit(mpg ~ wt, data = mtcars, weights = rep(1, 32))$rss)
})
