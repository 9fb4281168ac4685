# A formula means what it means in lm(): offsets, contrasts, refused terms and
# non-finite values.

test_that("offsets are applied in every formula interface, as lm() and lmer() apply them", {
  ref <- lm(mpg ~ wt + offset(hp / 10), data = mtcars)
  by_term <- ols_fit(mpg ~ wt + offset(hp / 10), data = mtcars)
  by_arg <- ols_fit(mpg ~ wt, data = mtcars, offset = hp / 10)
  # R-squared about the response less the offset, as summary.lm() takes it
  # from R 4.3 on (earlier versions left the offset in the fitted values).
  f <- fitted(ref) - mtcars$hp / 10
  mss <- sum((f - mean(f))^2)
  for (fit in list(by_term, by_arg)) {
    expect_equal(fit$rss, sum(residuals(ref)^2), tolerance = 1e-10)
    expect_equal(fit$r_squared, mss / (mss + fit$rss), tolerance = 1e-10)
  }
  batch <- as.data.frame(ols_fit_batch(mpg ~ wt + offset(hp / 10), data = mtcars, group = cyl))
  for (k in c(4, 6, 8)) {
    r <- lm(mpg ~ wt + offset(hp / 10), data = mtcars, subset = cyl == k)
    expect_equal(batch$rss[batch$group == k], sum(residuals(r)^2), tolerance = 1e-10)
  }
  skip_if_not_installed("lme4")
  m <- lmm_profile(weight ~ Time + offset(Time) + (1 | Chick), data = ChickWeight)
  mer <- lme4::lmer(weight ~ Time + offset(Time) + (1 | Chick), data = ChickWeight, REML = FALSE)
  expect_equal(m$loglik, as.numeric(logLik(mer)), tolerance = 1e-4)
})

test_that("contrasts reach model.matrix", {
  fit <- ols_fit(mpg ~ factor(cyl), data = mtcars, contrasts = list(`factor(cyl)` = "contr.sum"))
  ref <- lm(mpg ~ factor(cyl), data = mtcars, contrasts = list(`factor(cyl)` = "contr.sum"))
  expect_equal(fit$rss, sum(residuals(ref)^2), tolerance = 1e-10)
})

test_that("terms and values a fit cannot honour are refused by name", {
  cases <- list(
    list(quote(ols_fit(mpg ~ s(wt), data = mtcars)), "`s\\(wt\\)`"),
    list(quote(pls_gcv(mpg ~ te(wt, hp), data = mtcars)), "`te\\(wt, hp\\)`"),
    list(quote(ols_fit(mpg ~ wt + (1 | cyl), data = mtcars)), "`1 \\| cyl`"),
    list(quote(ols_fit(log(carb - 1) ~ wt, data = mtcars)), "response `log\\(carb - 1\\)`"),
    list(quote(ols_fit(mpg ~ log(carb - 1), data = mtcars)), "predictor `log\\(carb - 1\\)`"),
    list(quote(ols_fit(mpg ~ wt, data = mtcars, offset = 1 / (cyl - 4))), "offset"),
    list(quote(lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight, weights = Time)),
         "`weights` is not supported")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("a missing group is refused when na.action keeps it", {
  d <- ChickWeight[1:40, ]
  d$Chick[3] <- NA
  expect_error(ols_fit_batch(weight ~ Time, data = d, group = Chick, na.action = na.pass),
               "missing values")
  expect_error(lmm_profile(weight ~ Time + (1 | Chick), data = d, na.action = na.pass),
               "missing values")
  fit <- lmm_profile(weight ~ Time + (1 | Chick), data = d)
  expect_identical(fit$nobs, 39L)
  expect_length(fit$na.action, 1L)
})

test_that("a non-finite predictor found after the fit is named like one found before it", {
  d <- mtcars
  d$z <- d$wt
  d$z[5] <- Inf
  expect_error(ols_fit(mpg ~ z + hp, data = d), "predictor `z`")
  expect_error(ols_fit(mpg ~ z + hp, data = d, weights = cyl), "predictor `z`")
  d$z[5] <- NA
  expect_error(ols_fit(mpg ~ z + hp, data = d, na.action = na.pass), "predictor `z`")
})
