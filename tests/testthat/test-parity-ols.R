# Least-squares fits against lm() where a careful lm user found them to
# differ.

test_that("rstandard() takes lm's types, and influence pieces as lm's methods do", {
  d <- warpbreaks
  d$breaks[c(4, 20)] <- NA
  for (action in list(na.omit, na.exclude)) {
    fit <- ols_fit(breaks ~ wool * tension, data = d, na.action = action)
    ref <- lm(breaks ~ wool * tension, data = d, na.action = action)
    expect_equal(rstandard(fit, type = "predictive"), rstandard(ref, type = "predictive"),
                 tolerance = 1e-10)
    expect_equal(rstandard(fit), rstandard(ref), tolerance = 1e-10)
    expect_equal(rstandard(fit, sd = 2), rstandard(ref, sd = 2), tolerance = 1e-10)
    infl <- influence(fit, do.coef = FALSE)
    expect_equal(cooks.distance(fit, infl), cooks.distance(ref), tolerance = 1e-10)
    expect_equal(hatvalues(fit, infl), hatvalues(ref), tolerance = 1e-10)
  }
  fit <- ols_fit(breaks ~ wool * tension, data = warpbreaks)
  expect_equal(rstandard(fit, type = "predictive"),
               rstandard(lm(breaks ~ wool * tension, data = warpbreaks), type = "predictive"),
               tolerance = 1e-10)
  expect_error(rstandard(fit, type = "jackknife"), "should be one of")
  w <- ols_fit(mpg ~ wt, data = mtcars, weights = cyl)
  wr <- lm(mpg ~ wt, data = mtcars, weights = cyl)
  expect_equal(rstandard(w, type = "predictive"), rstandard(wr, type = "predictive"),
               tolerance = 1e-10)
  expect_equal(coef(ols_fit(mpg ~ wt + I(2 * wt), data = mtcars), complete = FALSE),
               coef(lm(mpg ~ wt + I(2 * wt), data = mtcars), complete = FALSE),
               tolerance = 1e-10)
})

test_that("the methods refuse arguments they do not have", {
  fit <- ols_fit(mpg ~ wt, data = mtcars)
  calls <- list(
    rstandard = function() rstandard(fit, kind = "predictive"),
    hatvalues = function() hatvalues(fit, foo = 1),
    cooks.distance = function() cooks.distance(fit, foo = 1),
    coef = function() coef(fit, foo = 1),
    vcov = function() vcov(fit, foo = 1),
    confint = function() confint(fit, levl = 0.9)
  )
  for (k in names(calls)) {
    expect_error(calls[[k]](), sprintf("^%s\\(\\) has no argument", k), info = k)
  }
})
