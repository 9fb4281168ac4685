# Several penalized terms, one smoothing parameter each, chosen jointly by
# GCV: against the joint optimum by direct algebra, against mgcv given the
# same model matrix and penalties, and the methods on such fits.

additive_data <- function(n = 120, seed = 11) {
  set.seed(seed)
  d <- data.frame(x1 = runif(n), x2 = runif(n), x3 = runif(n), x4 = runif(n), x5 = runif(n),
                  g = factor(sample(c("a", "b", "c"), n, replace = TRUE)), z = rnorm(n))
  d$y <- sin(2 * pi * d$x1) + 0.3 * d$x2 + cos(3 * d$x3) + d$x4^3 + 0.5 * d$z +
    c(a = 0, b = 0.4, c = -0.3)[as.character(d$g)] + rnorm(n, sd = 0.3)
  d
}

test_that("the joint optimum of 1 to 5 smooths is found, and the fit is the library's there", {
  d <- additive_data()
  formulas <- list(
    y ~ pspline_basis(x1, nseg = 8),
    y ~ pspline_basis(x1, nseg = 8) + pspline_basis(x2, nseg = 8),
    y ~ z + g + pspline_basis(x1, nseg = 8) + pspline_basis(x3, nseg = 6),
    y ~ pspline_basis(x1, nseg = 8) + g + pspline_basis(x2, nseg = 5) + pspline_basis(x3, nseg = 6),
    y ~ z + pspline_basis(x1, nseg = 6) + pspline_basis(x2, nseg = 6) + pspline_basis(x3, nseg = 6) +
      pspline_basis(x4, nseg = 6),
    y ~ pspline_basis(x1, nseg = 6) + pspline_basis(x2, nseg = 5) + pspline_basis(x3, nseg = 5) +
      pspline_basis(x4, nseg = 5) + pspline_basis(x5, nseg = 5) + g
  )
  for (f in formulas) {
    info <- deparse(f)
    fit <- suppressWarnings(pls_gcv(f, data = d))
    des <- additive_design(fit)
    m <- length(des$penalties)
    rho <- if (m > 1L) log(fit$lambdas) else log(fit$lambda)
    # The search range: the grid, and beyond its upper end as far as a
    # term can go on becoming linear.
    opt <- additive_optimum(des$x, d$y, des$penalties, min(fit$log_lambda),
                            max(fit$log_lambda) + if (m > 1L) 8 else 0)
    expect_lte((fit$gcv - opt$gcv) / opt$gcv, 1e-6)
    # A term gone linear has a lambda of about e^18 times the data's scale,
    # where solve() and the library's Cholesky agree to about 1e-7.
    direct <- additive_direct(des$x, d$y, des$penalties, rho)
    expect_equal(fit$gcv, direct$gcv, tolerance = 1e-7, info = info)
    expect_equal(fit$edf, direct$edf, tolerance = 1e-7, info = info)
    expect_equal(fit$rss, direct$rss, tolerance = 1e-7, info = info)
    expect_equal(unname(fitted(fit)), drop(des$x %*% direct$beta), tolerance = 1e-6, info = info)
    # One native call: the fit at the chosen lambdas.
    if (m > 1L) expect_identical(fit$calls, 1L)
  }
})

test_that("the score is mgcv's for the same model matrix and penalties", {
  skip_if_not_installed("mgcv")
  d <- additive_data(150, seed = 5)
  for (f in list(y ~ pspline_basis(x1, nseg = 8) + pspline_basis(x2, nseg = 8),
                 y ~ z + pspline_basis(x1, nseg = 8) + pspline_basis(x3, nseg = 6) +
                   pspline_basis(x4, nseg = 6))) {
    fit <- pls_gcv(f, data = d)
    des <- additive_design(fit)
    xp <- des$x[, -1]
    pens <- unname(lapply(des$penalties, function(s) s[-1, -1]))
    g <- mgcv::gam(d$y ~ xp, paraPen = list(xp = pens), method = "GCV.Cp")
    expect_equal(fit$gcv, g$gcv.ubre[[1]], tolerance = 1e-6, info = deparse(f))
    expect_lte(fit$gcv, g$gcv.ubre[[1]] * (1 + 1e-9))
    expect_equal(unname(fit$lambdas), unname(g$sp), tolerance = 1e-2, info = deparse(f))
  }
})

test_that("a term that GCV wants straight is reported linear, at the limit's score", {
  set.seed(6)
  n <- 100
  d <- data.frame(x1 = runif(n), x2 = runif(n))
  d$y <- sin(2 * pi * d$x1) + 2 * d$x2 + rnorm(n, sd = 0.2)
  fit <- expect_silent(pls_gcv(y ~ pspline_basis(x1, nseg = 10) + pspline_basis(x2, nseg = 10),
                               data = d))
  expect_identical(unname(fit$lambda_end), c(NA, "linear"))
  expect_true(is.na(fit$at_end))
  # The limit lambda_2 -> Inf by direct algebra: the term's coefficients
  # confined to its penalty's null space.
  des <- additive_design(fit)
  cols <- which(diag(des$penalties[[2]]) != 0)
  e <- eigen(des$penalties[[2]][cols, cols], symmetric = TRUE)
  null <- e$vectors[, abs(e$values) < 1e-8, drop = FALSE]
  x <- cbind(des$x[, -cols], des$x[, cols] %*% null)
  s1 <- des$penalties[[1]][-cols, -cols]
  s1 <- rbind(cbind(s1, matrix(0, nrow(s1), ncol(null))), matrix(0, ncol(null), ncol(x)))
  limit <- optimize(function(r) additive_direct(x, d$y, list(s1), r)$gcv, c(-10, 10), tol = 1e-10)
  expect_lte((fit$gcv - limit$objective) / limit$objective, 1e-6)
  expect_equal(tidy(fit)$edf[2], 1, tolerance = 1e-4)
  expect_output(print(fit), "linear")
})

test_that("refine = FALSE gives a joint grid point no single term's move improves", {
  d <- additive_data(100, seed = 3)
  grid <- seq(-6, 6, by = 0.5)
  f <- y ~ g + pspline_basis(x1, nseg = 8) + pspline_basis(x3, nseg = 6) + pspline_basis(x4, nseg = 6)
  fit <- pls_gcv(f, data = d, log_lambda = grid, refine = FALSE)
  rho <- log(fit$lambdas)
  expect_true(all(vapply(rho, function(r) any(abs(r - grid) < 1e-12), NA)))
  des <- additive_design(fit)
  for (j in seq_along(rho)) {
    for (g in grid) {
      trial <- rho
      trial[j] <- g
      expect_gte(additive_direct(des$x, d$y, des$penalties, trial)$gcv, fit$gcv * (1 - 1e-9))
    }
  }
  refined <- pls_gcv(f, data = d, log_lambda = grid)
  expect_lte(refined$gcv, fit$gcv)
  expect_output(print(fit), "not refined")
})

test_that("the methods answer for several smooths as for one", {
  d <- additive_data(120, seed = 9)
  d$x1[4] <- NA
  d$w <- runif(nrow(d))
  fit <- pls_gcv(y ~ z + pspline_basis(x1, nseg = 8) + pspline_basis(x2, nseg = 6) + offset(w),
                 data = d, na.action = na.exclude)
  keep <- !is.na(d$x1)
  des <- additive_design(fit)
  rho <- log(fit$lambdas)
  y <- d$y[keep] - d$w[keep]
  direct <- additive_direct(des$x, y, des$penalties, rho)
  a <- crossprod(des$x) + Reduce(`+`, Map(function(s, r) exp(r) * s, des$penalties, rho))
  vp <- solve(a) * direct$rss / (sum(keep) - direct$edf)
  expect_equal(unname(vcov(fit)), vp, tolerance = 1e-8)
  expect_equal(fit$gcv, direct$gcv, tolerance = 1e-10)
  expect_true(is.na(fitted(fit)[4]))
  expect_equal(unname(fitted(fit)[keep]), drop(des$x %*% direct$beta) + d$w[keep], tolerance = 1e-8)
  new <- d[1:5, ]
  new$x1[1] <- 0.5
  p <- predict(fit, new, se.fit = TRUE)
  expect_length(p$fit, 5L)
  pt <- predict(fit, new, type = "terms", se.fit = TRUE)
  expect_identical(colnames(pt$fit), attr(fit$terms, "term.labels"))
  expect_equal(unname(rowSums(pt$fit) + attr(pt$fit, "constant") + new$w), unname(p$fit),
               tolerance = 1e-10)
  td <- tidy(fit)
  expect_identical(td$term, c("pspline_basis(x1, nseg = 8)", "pspline_basis(x2, nseg = 6)"))
  # Intercept, z and the two smooths' degrees of freedom make the total.
  expect_equal(sum(td$edf) + 2, fit$edf, tolerance = 1e-8)
  gl <- glance(fit)
  expect_equal(gl$gcv, fit$gcv)
  expect_true(is.na(gl$lambda))
  expect_equal(gl$AIC, AIC(fit))
  expect_equal(nrow(augment(fit)), sum(keep))
  s <- summary(fit)
  expect_identical(names(s$lambda), td$term)
  expect_equal(unname(s$edf), td$edf)
  out <- capture.output(print(fit), print(s))
  expect_true(any(grepl("pspline_basis(x2, nseg = 6)", out, fixed = TRUE)))
  expect_true(any(grepl(format(signif(fit$lambdas[[1]], 4)), out, fixed = TRUE)))
  grDevices::pdf(NULL)
  drawn <- plot(fit)
  grDevices::dev.off()
  expect_length(drawn, 2L)
  small <- pls_gcv(y ~ z + pspline_basis(x1, nseg = 8) + offset(w), data = d,
                   na.action = na.exclude)
  tab <- anova(small, fit)
  expect_identical(nrow(tab), 2L)
  expect_lt(tab[2, "Resid. Df"], tab[1, "Resid. Df"])
  expect_equal(as.numeric(logLik(fit)),
               -sum(keep) / 2 * (log(2 * pi * direct$rss / sum(keep)) + 1), tolerance = 1e-10)
})

test_that("a sweep of the grid from one eigen decomposition is GCV value by value", {
  d <- additive_data(80, seed = 4)
  fit <- pls_gcv(y ~ z + pspline_basis(x1, nseg = 6) + pspline_basis(x3, nseg = 5) +
                   pspline_basis(x4, nseg = 5), data = d)
  des <- additive_design(fit)
  blocks <- attr(velquor:::formula_penalty(fit$terms, fit$model, fit$x), "blocks")
  stats <- velquor:::additive_stats(des$x, d$y, blocks)
  grid <- c(-Inf, seq(-4, 6, by = 2))
  rho <- c(0.5, 2, -1)
  for (j in list(1L, 2L, 3L, 1:3)) {
    fast <- velquor:::gcv_scan_terms(stats, des$penalties, rho, j, grid)
    slow <- velquor:::gcv_scan_direct(stats, rho, j, grid)
    expect_equal(fast$v, slow$v, tolerance = 1e-9)
    expect_equal(fast$v, vapply(grid, function(g) {
      r <- rho
      r[j] <- g
      additive_direct(des$x, d$y, des$penalties, r)$gcv
    }, 0), tolerance = 1e-9)
  }
})
