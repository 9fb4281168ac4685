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
