# broom's tidiers return tibbles; so do velquor's, for every kind of fit.

test_that("every tidier returns a tibble, as broom's do", {
  skip_if_not_installed("broom")
  ols <- ols_fit(mpg ~ wt + hp, data = mtcars)
  batch <- ols_fit_batch(weight ~ Time, data = ChickWeight, group = "Chick")
  lmm <- lmm_profile(distance ~ age + (1 | Subject), data = nlme::Orthodont)
  pls <- pls_gcv(accel ~ pspline_basis(times), data = MASS::mcycle)
  calls <- list(
    tidy_ols = function() tidy(ols), glance_ols = function() glance(ols),
    augment_ols = function() augment(ols),
    augment_ols_new = function() augment(ols, newdata = mtcars[1:3, ]),
    tidy_batch = function() tidy(batch), glance_batch = function() glance(batch),
    tidy_lmm = function() tidy(lmm), glance_lmm = function() glance(lmm),
    augment_lmm = function() augment(lmm),
    tidy_pls = function() tidy(pls), tidy_pls_par = function() tidy(pls, parametric = TRUE),
    glance_pls = function() glance(pls), augment_pls = function() augment(pls)
  )
  for (k in names(calls)) expect_s3_class(calls[[k]](), "tbl_df")
  # The same tibble as broom's for lm, row names kept as its .rownames column.
  expect_equal(augment(ols), broom::augment(lm(mpg ~ wt + hp, data = mtcars)),
               tolerance = 1e-10, ignore_attr = "terms")
  expect_equal(tidy(ols), broom::tidy(lm(mpg ~ wt + hp, data = mtcars)), tolerance = 1e-10)
  # A 50-group batch prints its first rows, not all 100.
  expect_lt(length(utils::capture.output(print(tidy(batch)))), 30L)
})
