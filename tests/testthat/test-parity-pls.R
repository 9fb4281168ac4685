# Penalized fits against mgcv's gam(): predict(type = "lpmatrix"),
# predict(exclude = ), and plot(residuals = TRUE) keep the relations that
# mgcv's keep.

pls_parity_fits <- function() {
  d <- mtcars
  list(ours = pls_gcv(mpg ~ wt + pspline_basis(hp, nseg = 6) + pspline_basis(disp, nseg = 6),
                      data = d),
       gam = mgcv::gam(mpg ~ wt + s(hp, k = 8) + s(disp, k = 8), data = d),
       smooths = list(ours = c("pspline_basis(hp, nseg = 6)", "pspline_basis(disp, nseg = 6)"),
                      gam = c("s(hp)", "s(disp)")))
}

test_that("lpmatrix and exclude give what mgcv's give for its own fit", {
  skip_if_not_installed("mgcv")
  f <- pls_parity_fits()
  nd <- mtcars[c(2, 9, 20), ]
  for (k in c("ours", "gam")) {
    fit <- f[[k]]
    lp <- predict(fit, newdata = nd, type = "lpmatrix")
    expect_equal(drop(lp %*% coef(fit)) + attr(lp, "model.offset"),
                 c(predict(fit, newdata = nd)), tolerance = 1e-10, ignore_attr = TRUE, info = k)
    tt <- predict(fit, newdata = nd, type = "terms")
    for (s in f$smooths[[k]]) {
      keep <- setdiff(colnames(tt), s)
      expect_equal(c(predict(fit, newdata = nd, exclude = s)),
                   attr(tt, "constant") + rowSums(tt[, keep, drop = FALSE]),
                   tolerance = 1e-8, ignore_attr = TRUE, info = paste(k, s))
      # The standard errors come from the same linear predictor matrix.
      lx <- predict(fit, newdata = nd, type = "lpmatrix", exclude = s)
      se <- predict(fit, newdata = nd, exclude = s, se.fit = TRUE)$se.fit
      expect_equal(c(se), sqrt(rowSums((lx %*% vcov(fit)) * lx)), tolerance = 1e-8,
                   ignore_attr = TRUE, info = paste(k, s))
      expect_identical(colnames(predict(fit, newdata = nd, type = "terms", exclude = s)), keep)
    }
  }
  expect_equal(dim(predict(f$ours, type = "lpmatrix")), dim(f$ours$x))
  expect_error(predict(f$ours, exclude = "s(hp)"), "not terms of the model")
})

test_that("plot(residuals = TRUE) draws partial residuals as plot.gam() does", {
  skip_if_not_installed("mgcv")
  f <- pls_parity_fits()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_warning(drawn <- plot(f$ours, residuals = TRUE, pch = 19))
  g <- plot(f$gam, residuals = TRUE, pages = 1)
  for (i in 1:2) {
    ours <- drawn[[f$smooths$ours[i]]]
    expect_equal(ours$p.resid, unname(residuals(f$ours) +
                                        predict(f$ours, type = "terms")[, f$smooths$ours[i]]),
                 tolerance = 1e-12)
    expect_equal(ours$raw, mtcars[[c("hp", "disp")[i]]])
    # mgcv's partial residuals are the same quantities for its own fit.
    expect_equal(unname(g[[i]]$p.resid), unname(residuals(f$gam, type = "working") +
                                                  predict(f$gam, type = "terms")[, f$smooths$gam[i]]),
                 tolerance = 1e-8)
  }
})

test_that("with mgcv's knots, lambda is mgcv's sp / S.scale and the fits agree", {
  skip_if_not_installed("mgcv")
  skip_if_not_installed("MASS")
  m <- MASS::mcycle
  r <- range(m$times)
  b <- r + c(-1, 1) * 0.001 * diff(r)
  fit <- pls_gcv(accel ~ pspline_basis(times, nseg = 20, boundary = b), data = m)
  g <- mgcv::gam(accel ~ s(times, bs = "ps", k = 23), data = m, method = "GCV.Cp")
  expect_equal(fit$lambda, unname(g$sp / g$smooth[[1]]$S.scale), tolerance = 1e-5)
  expect_equal(unname(fitted(fit)), unname(fitted(g)), tolerance = 1e-7)
})

test_that("an unpenalized column the smooths already span is aliased, and the fit is mgcv's", {
  skip_if_not_installed("mgcv")
  skip_if_not_installed("MASS")
  set.seed(3)
  n <- 300
  d <- data.frame(x1 = runif(n), x2 = runif(n), z = rnorm(n))
  d$y <- sin(2 * pi * d$x1) + d$x2^2 + 0.5 * d$z + rnorm(n, sd = 0.3)
  m <- MASS::mcycle
  # Knots as mgcv places them: the range widened by 0.1% at each end.
  ps <- function(v) sprintf("pspline_basis(%s, nseg = 20, boundary = range(%s) + c(-1, 1) * 0.001 * diff(range(%s)))", v, v, v)
  s <- function(v) sprintf("s(%s, bs = \"ps\", k = 23)", v)
  cases <- list(
    mcycle = list(m, "accel ~ times + %s", "times", "times", "times"),
    additive = list(d, "y ~ x1 + %s + %s + z", c("x1", "x2"), c("x1", "x2"), "x1"),
    parametric = list(d, "y ~ z + I(2 * z) + %s", "x1", "x1", "I(2 * z)")
  )
  for (k in names(cases)) {
    cs <- cases[[k]]
    fit <- pls_gcv(as.formula(do.call(sprintf, c(cs[[2]], as.list(ps(cs[[3]]))))), data = cs[[1]])
    g <- mgcv::gam(as.formula(do.call(sprintf, c(cs[[2]], as.list(s(cs[[4]]))))), data = cs[[1]],
                   method = "GCV.Cp")
    expect_true(fit$ok, info = k)
    expect_identical(names(which(fit$aliased)), cs[[5]], info = k)
    expect_true(is.na(coef(fit)[[cs[[5]]]]), info = k)
    expect_equal(unname(fitted(fit)), unname(fitted(g)), tolerance = 1e-6, info = k)
    expect_equal(fit$gcv, g$gcv.ubre[[1]], tolerance = 1e-6, info = k)
    expect_equal(fit$edf, sum(g$edf), tolerance = 1e-5, info = k)
    nd <- cs[[1]][c(3, 50, 90), ]
    expect_equal(c(predict(fit, nd, se.fit = TRUE)$se.fit),
                 c(predict(g, nd, se.fit = TRUE)$se.fit), tolerance = 1e-5, info = k)
    expect_output(print(summary(fit)), "1 not defined because of singularities")
  }
  # The fit is that of the model without the aliased column, bit for bit.
  b <- range(m$times) + c(-1, 1) * 0.001 * diff(range(m$times))
  without <- pls_gcv(accel ~ pspline_basis(times, nseg = 20, boundary = b), data = m)
  with <- pls_gcv(accel ~ times + pspline_basis(times, nseg = 20, boundary = b), data = m)
  expect_identical(fitted(with), fitted(without))
  expect_identical(coef(with)[-2], coef(without))
})

test_that("summary()'s table of penalized terms is summary.gam()'s s.table", {
  skip_if_not_installed("mgcv")
  skip_if_not_installed("MASS")
  bw <- function(v) range(v) + c(-1, 1) * 0.001 * diff(range(v))
  m <- MASS::mcycle
  set.seed(1)
  d <- data.frame(x1 = runif(300), x2 = runif(300))
  d$y <- sin(2 * pi * d$x1) + 0.3 * sin(3 * d$x2) + rnorm(300, sd = 0.8)
  b <- bw(m$times)
  b1 <- bw(d$x1)
  b2 <- bw(d$x2)
  cases <- list(
    mcycle = list(pls_gcv(accel ~ pspline_basis(times, nseg = 20, boundary = b), data = m),
                  mgcv::gam(accel ~ s(times, bs = "ps", k = 23), data = m, method = "GCV.Cp")),
    additive = list(pls_gcv(y ~ pspline_basis(x1, nseg = 20, boundary = b1) +
                              pspline_basis(x2, nseg = 20, boundary = b2), data = d),
                    mgcv::gam(y ~ s(x1, bs = "ps", k = 23) + s(x2, bs = "ps", k = 23), data = d,
                              method = "GCV.Cp"))
  )
  for (k in names(cases)) {
    ours <- summary(cases[[k]][[1]])$s.table
    theirs <- summary(cases[[k]][[2]])$s.table
    expect_equal(unname(ours[, 1:3]), unname(theirs[, 1:3]), tolerance = 1e-6, info = k)
    # mgcv's p-values are Davies' to within 2e-5, absolute.
    expect_lt(max(abs(ours[, 4] - theirs[, 4])), 2e-5)
    expect_equal(unname(ours[, "edf"]), tidy(cases[[k]][[1]])$edf, info = k)
  }
  expect_output(print(summary(cases$additive[[1]])), "Approximate significance of penalized terms")
  # The mixture's upper tail against mgcv's (Davies') for fractional ranks.
  for (cs in list(list(c(1, 1.31, 0.06, -0.02), c(1, 1, 1, 120)),
                  list(c(1.2, 0.5, -0.5), c(1, 1, 8)),
                  list(c(1, -3), c(1, 5000)))) {
    expect_lt(abs(velquor:::chisq_mixture_upper(cs[[1]], cs[[2]]) -
                    mgcv::psum.chisq(0, cs[[1]], df = cs[[2]])), 2e-5)
  }
})
