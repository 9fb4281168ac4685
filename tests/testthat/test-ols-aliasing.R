# Aliased columns are the ones lm() drops: its pivoted QR with tolerance 1e-7
# decides, on small designs and on big ones whose full rank is proven on a
# sample of rows.

lm_aliased <- function(x) {
  q <- qr(x, tol = 1e-7)
  if (q$rank == ncol(x)) integer(0) else sort(q$pivot[(q$rank + 1L):ncol(x)])
}

test_that("aliased_columns() finds the columns lm() drops", {
  set.seed(3)
  n <- 3000L
  z <- rnorm(n)
  w <- rnorm(n)
  sorted <- factor(sort(sample(letters[1:6], n, replace = TRUE)))
  rare <- factor(ifelse(seq_len(n) %in% c(5L, 2999L), "rare", "common"))
  near <- z + c(rep(0, n - 1L), 1e-12)
  designs <- list(
    mtcars_scaled = model.matrix(~ wt + I(2 * wt), mtcars),
    mtcars_dummy = model.matrix(~ factor(cyl) + I(cyl == 4), mtcars),
    mtcars_full = model.matrix(~ wt * factor(am) + poly(hp, 3), mtcars),
    sorted_factor = model.matrix(~ sorted + z),
    sorted_factor_aliased = model.matrix(~ sorted + z + I(z + w) + w),
    rare_level = model.matrix(~ rare + z),
    rare_level_aliased = model.matrix(~ rare + z + I(rare == "rare")),
    zero_column = cbind(1, z, 0),
    near_dependent = cbind(1, z, near),
    wide = matrix(rnorm(20 * 30), 20, 30),
    no_columns = matrix(0, 10, 0),
    one_row = cbind(1, 2, 3)[1, , drop = FALSE]
  )
  for (name in names(designs)) {
    x <- designs[[name]]
    expect_identical(aliased_columns(x), lm_aliased(x), info = name)
  }
  expect_identical(aliased_columns(cbind(1, c(1, Inf, 3))), NA_integer_)
})

test_that("aliased fits match lm: NA coefficients, rank and degrees of freedom", {
  cases <- list(mpg ~ wt + I(2 * wt), mpg ~ factor(cyl) + I(cyl == 4),
                mpg ~ wt + I(2 * wt) + factor(cyl) + I(cyl == 4))
  for (f in cases) {
    fit <- ols_fit(f, data = mtcars)
    model <- lm(f, data = mtcars)
    s <- summary(model)
    info <- deparse(f)
    expect_identical(fit$p, model$rank, info = info)
    expect_identical(fit$aliased, is.na(coef(model)), info = info)
    expect_equal(coef(fit), coef(model), tolerance = 1e-10, info = info)
    expect_equal(fit$rss, deviance(model), tolerance = 1e-10, info = info)
    expect_equal(fit$p_value, unname(pf(s$fstatistic[1], s$fstatistic[2], s$fstatistic[3],
                                        lower.tail = FALSE)), tolerance = 1e-8, info = info)
    expect_equal(fit$aic, AIC(model) - 2, tolerance = 1e-10, info = info)
    expect_output(print(fit), "aliased column")
  }
  # The matrix interface drops them the same way.
  x <- cbind(1, mtcars$wt, 2 * mtcars$wt)
  fit <- ols_fit(x, mtcars$mpg)
  expect_identical(fit$p, 2L)
  expect_identical(unname(fit$aliased), c(FALSE, FALSE, TRUE))
  expect_output(print(fit), "F-statistic: .* on 1 and 30 DF")
})

test_that("a big design of full rank is proven so on its sample of rows", {
  set.seed(5)
  n <- 20000L
  x <- cbind(1, matrix(rnorm(n * 5), n, 5))
  # Full rank on the sample, and lm() agrees.
  expect_identical(aliased_columns(x), integer(0))
  expect_identical(lm_aliased(x), integer(0))
  # Dependence outside the sample's rows is dependence on the sample too.
  x[, 6] <- x[, 2] - 3 * x[, 4]
  expect_identical(aliased_columns(x), lm_aliased(x))
  expect_identical(aliased_columns(x), 6L)
})
