# simulate() against simulate.lm() and lme4's simulate() with the same seed.

test_that("simulate() of a least-squares fit is simulate.lm()'s", {
  cases <- list(
    plain = function(f) f(mpg ~ wt + hp, data = mtcars),
    weighted = function(f) f(mpg ~ wt, data = mtcars, weights = cyl),
    exclude = function(f) f(Ozone ~ Temp, data = airquality, na.action = na.exclude)
  )
  for (k in names(cases)) {
    ours <- simulate(cases[[k]](ols_fit), nsim = 3, seed = 42)
    ref <- simulate(cases[[k]](lm), nsim = 3, seed = 42)
    expect_equal(ours, ref, tolerance = 1e-10, info = k)
  }
  # Without a seed the stream continues, and the state is not reset.
  fit <- ols_fit(mpg ~ wt, data = mtcars)
  set.seed(3)
  a <- simulate(fit)
  set.seed(3)
  expect_equal(a, simulate(lm(mpg ~ wt, data = mtcars)), tolerance = 1e-10)
  set.seed(5)
  simulate(fit, seed = 1)
  after <- runif(1)
  set.seed(5)
  expect_identical(after, runif(1))
})

test_that("simulate() of a mixed fit is lme4's, conditional or not", {
  skip_if_not_installed("lme4")
  orth <- nlme::Orthodont
  fit <- lmm_profile(distance ~ age + (1 | Subject), data = orth)
  mer <- lme4::lmer(distance ~ age + (1 | Subject), data = orth, REML = FALSE)
  for (use.u in c(FALSE, TRUE)) {
    ours <- simulate(fit, nsim = 2, seed = 7, use.u = use.u)
    ref <- simulate(mer, nsim = 2, seed = 7, use.u = use.u)
    expect_equal(unname(as.matrix(ours)), unname(as.matrix(ref)), tolerance = 1e-6,
                 info = use.u)
    expect_identical(names(ours), names(ref))
  }
})
