# update() re-runs a fit's stored call with the arguments it is given, as it
# does for lm(): every interface's call names its arguments, so that a new
# response lands in `y` and not in whatever argument came second.

test_that("update(fit, y = ) refits every matrix method with the new response", {
  X <- cbind(1, mtcars$wt, mtcars$hp)
  y <- mtcars$mpg
  y2 <- mtcars$qsec
  S <- diag(c(0, 1, 1))
  g <- mtcars$cyl
  xs <- split.data.frame(X, g)
  ys <- split(y, g)
  ys2 <- split(y2, g)
  cases <- list(
    ols = list(quote(ols_fit(X, y)), quote(ols_fit(X, y2)), list(y = quote(y2))),
    batch = list(quote(ols_fit_batch(xs, ys)), quote(ols_fit_batch(xs, ys2)),
                 list(y = quote(ys2))),
    pls = list(quote(pls_gcv(X, y, S)), quote(pls_gcv(X, y2, S)), list(y = quote(y2))),
    pls_grid = list(quote(pls_gcv(X, y, S, seq(-4, 4))), quote(pls_gcv(X, y, S, seq(-2, 2))),
                    list(log_lambda = quote(seq(-2, 2)))),
    lmm = list(quote(lmm_profile(X, y, g)), quote(lmm_profile(X, y2, g)), list(y = quote(y2))),
    lmm_reml = list(quote(lmm_profile(X, y, g)), quote(lmm_profile(X, y, g, REML = TRUE)),
                    list(REML = TRUE))
  )
  for (kind in names(cases)) {
    case <- cases[[kind]]
    # Some of these grids end at the optimum; the warning is not the point.
    fit <- suppressWarnings(eval(case[[1L]]))
    updated <- suppressWarnings(do.call(update, c(list(fit), case[[3L]])))
    direct <- suppressWarnings(eval(case[[2L]]))
    expect_identical(coef(updated), coef(direct), info = kind)
    expect_identical(deviance(updated), deviance(direct), info = kind)
    for (arg in names(case[[3L]])) expect_identical(updated$call[[arg]], case[[3L]][[arg]], info = kind)
  }
})

test_that("update() of a matrix mixed fit puts the new response in `y`", {
  # The call once recorded its arguments by position, so that update(m, y = )
  # took the old response for the group and the old group for the grid.
  set.seed(7)
  g <- rep(1:6, each = 5)
  x <- cbind(1, rnorm(30))
  y <- drop(x %*% c(1, 2)) + rnorm(6)[g] + rnorm(30)
  y2 <- rev(y)
  m <- lmm_profile(x, y, g)
  u <- update(m, y = y2)
  expect_identical(u$y, y2)
  expect_identical(u$codes, m$codes)
  expect_identical(u$log_theta, m$log_theta)
  expect_identical(coef(u), coef(lmm_profile(x, y2, g)))
})

test_that("update() refits every formula method with the new arguments", {
  ss <- data.frame(Reaction = mtcars$mpg, Days = mtcars$wt, Subject = mtcars$cyl)
  mt2 <- transform(mtcars, mpg = qsec)
  cases <- list(
    ols = list(quote(ols_fit(mpg ~ wt, data = mtcars)), quote(ols_fit(mpg ~ wt, data = mt2))),
    batch = list(quote(ols_fit_batch(mpg ~ wt | cyl, data = mtcars)),
                 quote(ols_fit_batch(mpg ~ wt | cyl, data = mt2))),
    pls = list(quote(pls_gcv(mpg ~ pspline_basis(wt, nseg = 5), data = mtcars)),
               quote(pls_gcv(mpg ~ pspline_basis(wt, nseg = 5), data = mt2))),
    lmm = list(quote(lmm_profile(mpg ~ wt + (1 | cyl), data = mtcars)),
               quote(lmm_profile(mpg ~ wt + (1 | cyl), data = mt2)))
  )
  for (kind in names(cases)) {
    fit <- suppressWarnings(eval(cases[[kind]][[1L]]))
    updated <- suppressWarnings(update(fit, data = mt2))
    direct <- suppressWarnings(eval(cases[[kind]][[2L]]))
    expect_identical(coef(updated), coef(direct), info = kind)
    expect_identical(updated$call, direct$call, info = kind)
  }
})

test_that("update() of a formula batch changes the model within the groups", {
  # The grouping is kept apart: update.formula() on `y ~ x | g` would take
  # it for part of the model.
  d <- transform(mtcars, h = gear)
  cases <- list(
    list(quote(ols_fit_batch(mpg ~ wt + hp, data = d, group = cyl)), quote(. ~ . - hp),
         quote(ols_fit_batch(mpg ~ wt, data = d, group = cyl))),
    list(quote(ols_fit_batch(mpg ~ wt + hp | cyl, data = d)), quote(. ~ . - hp),
         quote(ols_fit_batch(mpg ~ wt | cyl, data = d))),
    list(quote(ols_fit_batch(mpg ~ wt, data = d, group = cyl)), quote(. ~ . + qsec | h),
         quote(ols_fit_batch(mpg ~ wt + qsec | h, data = d)))
  )
  for (case in cases) {
    updated <- update(eval(case[[1L]]), eval(case[[2L]]))
    direct <- eval(case[[3L]])
    expect_identical(coef(updated), coef(direct))
    expect_identical(formula(updated), formula(direct))
  }
})
