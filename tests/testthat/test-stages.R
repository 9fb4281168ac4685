# Each fit runs as prepare -> optimize -> build; a stage can be run alone.

test_that("the stages of a smooth fit give the fit of pls_gcv()", {
  skip_if_not_installed("MASS")
  d <- pspline_design(MASS::mcycle$times, nseg = 20)
  y <- MASS::mcycle$accel
  prep <- velquor:::pls_prepare(d$x, y, NULL, d$s, NULL, refine = FALSE)
  expect_identical(prep$log_lambda, velquor:::default_log_lambda(d$x, d$s))
  found <- velquor:::pls_optimize(prep)
  expect_identical(found$fit, pls_call(d$x, y, d$s, prep$log_lambda))
  fit <- pls_gcv(d$x, y, d$s, refine = FALSE)
  expect_identical(unclass(fit)[names(found$fit)], found$fit)
})

test_that("the stages of a mixed fit give the fit of lmm_profile()", {
  x <- cbind(1, ChickWeight$Time, 2 * ChickWeight$Time)
  g <- ChickWeight$Chick
  expect_message(prep <- velquor:::lmm_prepare(x, ChickWeight$weight, NULL, g, NULL,
                                                refine = FALSE, REML = FALSE, "g"),
                 "dropping 1 column")
  expect_identical(prep$xf, x[, 1:2])
  found <- velquor:::lmm_optimize(prep)
  codes <- as.integer(factor(g)) - 1L
  expect_identical(found$fit, lmm_call(x[, 1:2], ChickWeight$weight, codes, nlevels(factor(g)),
                                       prep$grid))
  fit <- suppressMessages(lmm_profile(x, ChickWeight$weight, g, refine = FALSE))
  expect_identical(unclass(fit)[names(found$fit)], found$fit)
})
