# No mixed-model fit reported "ok" has impossible statistics, whatever the
# grid of log theta (+-30 and far beyond) and whatever the scale of the
# data: its log-likelihood is the one a stable evaluation gives at its
# theta, and its variances are positive and finite; a fit whose residual
# variance is lost in rounding is refused with that reason.

# The profiled ML log-likelihood at theta by least squares on the data
# transformed by H^(-1/2): each row less c_g times its group mean, with
# c_g = 1 - 1 / sqrt(1 + theta n_g). x has an intercept, so y is centred
# first (an exact reparametrisation) lest a large mean eat its digits.
stable_lmm_loglik <- function(x, y, g, theta) {
  n <- length(y)
  y <- y - mean(y)
  ng <- tabulate(g)
  c <- 1 - 1 / sqrt(1 + theta * ng)
  ty <- y - c[g] * ave(y, g)
  tx <- x - c[g] * apply(x, 2L, ave, g)
  s2 <- sum(qr.resid(qr(tx), ty)^2) / n
  -n / 2 * (log(2 * pi) + log(s2) + 1) - 0.5 * sum(log(1 + theta * ng))
}

test_that("extreme grids and scales give sound fits or honest failures", {
  set.seed(1)
  g <- rep(1:10, each = 5)
  x <- rnorm(50)
  u <- rnorm(10)[g]
  e <- rnorm(50)
  responses <- list(no_between = e, ordinary = x + u + e, offset_1e8 = 1e8 + u + e,
                    tiny = 1e-150 * (u + e), huge = 1e150 * (u + e),
                    near_exact = x + 1e-9 * e, between_only = 1e6 * u + 1e-3 * e)
  grids <- list(NULL, c(-40, -30, 30, 40), seq(-60, 60, 5), c(-1000, 1000), c(-Inf, 300))
  for (name in names(responses)) {
    d <- data.frame(y = responses[[name]], x = x, g = g)
    for (grid in grids) {
      info <- paste(name, toString(grid))
      fit <- suppressWarnings(lmm_profile(y ~ x + (1 | g), data = d, log_theta = grid))
      if (!fit$ok) {
        expect_match(fit$reason, "within rounding|exactly", info = info)
        next
      }
      expect_true(is.finite(fit$theta) && fit$theta >= 0, info = info)
      expect_true(is.finite(fit$sigma_e2) && fit$sigma_e2 > 0, info = info)
      expect_equal(fit$sigma_b2, fit$theta * fit$sigma_e2, info = info)
      expect_equal(fit$loglik, stable_lmm_loglik(cbind(1, x), d$y, g, fit$theta),
                   tolerance = 1e-8, info = info)
    }
  }
})

test_that("a response of large mean and small spread is fitted, not called exact", {
  set.seed(1)
  g <- rep(1:10, each = 5)
  d <- data.frame(y = 1e8 + rnorm(10)[g] + rnorm(50), x = rnorm(50), g = g)
  fit <- lmm_profile(y ~ x + (1 | g), data = d)
  expect_true(fit$ok)
  expect_equal(fit$loglik, stable_lmm_loglik(cbind(1, d$x), d$y, g, fit$theta), tolerance = 1e-9)
  shifted <- lmm_profile(I(y - 1e8) ~ x + (1 | g), data = d)
  expect_equal(fit$theta, shifted$theta, tolerance = 1e-5)
  expect_equal(unname(fixef(fit)), unname(fixef(shifted)) + c(1e8, 0), tolerance = 1e-6)
  expect_equal(fitted(fit), fitted(shifted) + 1e8, tolerance = 1e-12)
  reml <- lmm_profile(y ~ x + (1 | g), data = d, REML = TRUE)
  reml_shifted <- lmm_profile(I(y - 1e8) ~ x + (1 | g), data = d, REML = TRUE)
  expect_true(reml$ok)
  expect_equal(reml$theta, reml_shifted$theta, tolerance = 1e-5)
  skip_if_not_installed("lme4")
  ref <- lme4::lmer(y ~ x + (1 | g), data = d, REML = FALSE)
  expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-7)
  ref <- lme4::lmer(y ~ x + (1 | g), data = d, REML = TRUE)
  expect_equal(reml$sigma_e2, sigma(ref)^2, tolerance = 1e-5)
})

test_that("random intercepts that leave no residual variance give a reason", {
  set.seed(1)
  g <- rep(1:10, each = 5)
  d <- data.frame(y = 1e6 * rnorm(10)[g] + 1e-3 * rnorm(50), x = rnorm(50), g = g)
  fit <- suppressWarnings(lmm_profile(y ~ x + (1 | g), data = d))
  expect_false(fit$ok)
  expect_match(fit$reason, "fixed effects and random intercepts fit the response to within rounding")
})
