# X'X of a smooth's design from its bases' row windows is crossprod()'s, to
# rounding, for every kind of design; a window that misses a non-zero falls
# back to crossprod().

crossprod_case <- function(formula, data, ...) {
  fit <- suppressWarnings(pls_gcv(formula, data = data, log_lambda = 0, refine = FALSE, ...))
  x <- model.matrix(fit)
  blocks <- attr(velquor:::formula_penalty(fit$terms, fit$model, x), "blocks")
  attributes(x) <- list(dim = dim(x))
  list(x = x, blocks = blocks)
}

test_that("X'X from the bases' windows is crossprod()'s", {
  set.seed(3)
  n <- 3000
  d <- data.frame(x1 = runif(n), x2 = round(rnorm(n), 1), x3 = rexp(n),
                  g = factor(sample(c("a", "b", "c"), n, TRUE)), y = rnorm(n))
  d$x1[c(5, 17)] <- NA
  formulas <- list(
    y ~ pspline_basis(x1),
    y ~ pspline_basis(x2, nseg = 37, intercept = TRUE) - 1,
    y ~ g + x3 + pspline_basis(x1, boundary = c(0.2, 0.8)) + pspline_basis(x2, degree = 2, nseg = 7),
    y ~ pspline_basis(x1) + pspline_basis(x2) + pspline_basis(x3, diff_order = 3),
    y ~ pspline_basis(x3, degree = 1, nseg = 5))
  for (f in formulas) {
    cs <- crossprod_case(f, d)
    expect_false(is.null(cs$blocks[[1L]]$where))
    expect_equal(velquor:::design_crossprod(cs$x, cs$blocks), crossprod(cs$x),
                 tolerance = 1e-13, ignore_attr = TRUE)
  }
  # Windows that miss the non-zeros are caught by the weighted pass.
  cs <- crossprod_case(y ~ x3 + pspline_basis(x1), d)
  cs$blocks[[1L]]$where$start <- rev(cs$blocks[[1L]]$where$start)
  expect_identical(velquor:::design_crossprod(cs$x, cs$blocks), crossprod(cs$x))
  # Rows left out by `subset`.
  fit <- pls_gcv(y ~ pspline_basis(x3), data = d, subset = g != "a", log_lambda = 0)
  x <- model.matrix(fit)
  blocks <- attr(velquor:::formula_penalty(fit$terms, fit$model, x), "blocks")
  attributes(x) <- list(dim = dim(x))
  expect_equal(velquor:::design_crossprod(x, blocks), crossprod(x), tolerance = 1e-13,
               ignore_attr = TRUE)
})

test_that("big smooths fitted with it keep their results", {
  set.seed(5)
  n <- 4000
  d <- data.frame(x1 = runif(n), x2 = runif(n))
  d$y <- sin(2 * pi * d$x1) + 0.3 * d$x2 + rnorm(n, sd = 0.3)
  one <- pls_gcv(y ~ pspline_basis(x1), data = d)
  x <- model.matrix(one)
  # The refinement works on X'X, which the matrix method forms by
  # crossprod(): the optimum agrees to rounding.
  expect_equal(one[c("lambda", "gcv", "beta", "rss", "edf")],
               pls_gcv(unclass(x), d$y, penalty = unclass(one$penalty))[
                 c("lambda", "gcv", "beta", "rss", "edf")], tolerance = 1e-10)
  two <- pls_gcv(y ~ pspline_basis(x1) + pspline_basis(x2), data = d)
  des <- additive_design(two)
  opt <- additive_optimum(des$x, d$y, des$penalties, min(two$log_lambda),
                          max(two$log_lambda) + 8, starts = list(log(two$lambdas)))
  expect_equal(two$gcv, opt$gcv, tolerance = 1e-6)
})
