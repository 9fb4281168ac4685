random_design <- function(n, p, intercept = TRUE) {
  x <- matrix(rnorm(n * p), n, p)
  if (intercept && p > 0) x[, 1] <- 1
  x
}

test_that("fits match the plain reference bit for bit", {
  set.seed(20261216)
  for (case in seq_len(60)) {
    p <- sample(0:6, 1)
    n <- p + sample(c(0:3, 10, 40), 1)
    x <- random_design(n, p, intercept = runif(1) < 0.7)
    y <- rnorm(n, sd = 10^runif(1, -3, 3)) + if (p > 0) x %*% rnorm(p) else 0
    expect_identical(ols_call(x, drop(y)), ref_ols(x, drop(y)),
                     info = sprintf("case %d: n = %d, p = %d", case, n, p))
  }
})

test_that("fits agree with lm, its F-test and its AIC", {
  set.seed(7)
  for (p in c(1L, 2L, 5L)) {
    n <- 30L
    x <- random_design(n, p)
    y <- drop(x %*% rnorm(p)) + rnorm(n)
    fit <- ols_call(x, y)
    model <- lm(y ~ x - 1)
    expect_equal(fit$rss, sum(residuals(model)^2), tolerance = 1e-10)
    expect_equal(fit$aic, AIC(model) - 2, tolerance = 1e-10)
    if (p >= 2) {
      s <- summary(lm(y ~ x[, -1, drop = FALSE]))
      f <- s$fstatistic
      expect_equal(fit$r_squared, s$r.squared, tolerance = 1e-10)
      expect_equal(fit$p_value, unname(pf(f[1], f[2], f[3], lower.tail = FALSE)),
                   tolerance = 1e-8)
    }
  }
})

test_that("worked examples give the documented statistics", {
  x <- cbind(1, c(0, 0, 2, 2))
  fit <- ols_call(x, c(1, 2, 5, 4))
  expect_identical(names(fit), c("ok", "n", "p", "rss", "tss", "r_squared", "aic", "p_value"))
  expect_identical(fit[1:3], list(ok = TRUE, n = 4L, p = 2L))
  expect_equal(unlist(fit[4:8]),
               c(rss = 1, tss = 10, r_squared = 0.9,
                 aic = 4 * (log(0.25) + log(2 * pi) + 1) + 4, p_value = 1 - sqrt(0.9)),
               tolerance = 1e-12)

  exact <- ols_call(x, c(1, 1, 5, 5))
  expect_equal(exact$rss, 0, tolerance = 1e-12)
  expect_identical(exact[c("tss", "r_squared", "aic", "p_value")],
                   list(tss = 16, r_squared = 1, aic = NA_real_, p_value = NA_real_))

  constant <- ols_call(matrix(1, 4, 1), rep(5, 4))
  expect_identical(constant[c("rss", "tss", "r_squared", "aic", "p_value")],
                   list(rss = 0, tss = 0, r_squared = 0, aic = NA_real_, p_value = NA_real_))

  empty <- ols_call(matrix(0, 4, 0), c(1, 2, 3, 4))
  expect_identical(empty[c("p", "rss", "tss", "r_squared", "p_value")],
                   list(p = 0L, rss = 30, tss = 5, r_squared = 0, p_value = NA_real_))
  expect_equal(empty$aic, 4 * (log(7.5) + log(2 * pi) + 1), tolerance = 1e-12)

  # Without an intercept, TSS < RSS: R^2 floors at 0, F <= 0 gives no p-value.
  worse <- ols_call(matrix(c(1, -1, 1, -1), 4, 1), c(10, 11, 12, 13))
  expect_identical(worse[c("r_squared", "p_value")], list(r_squared = 0, p_value = NA_real_))
})

test_that("models that cannot be fitted give the status list", {
  x3 <- cbind(1, c(1, 2, 3))
  cases <- list(
    "n = p + 1" = list(x3, c(1, 2, 4)),
    "y longer than rows" = list(cbind(1, 1:5), c(1, 3, 2, 5, 4, 6)),
    "y shorter than rows" = list(cbind(1, 1:5), c(1, 3, 2, 5)),
    "zero column" = list(cbind(1, 1:6, 0), rnorm(6)),
    "collinear columns" = list(cbind(1, 1:6, 2 * (1:6)), rnorm(6)),
    "NA in x" = list(cbind(1, c(1:5, NA)), rnorm(6)),
    "no rows" = list(matrix(0, 0, 2), numeric(0)),
    "one row, no columns" = list(matrix(0, 1, 0), 1)
  )
  for (name in names(cases)) {
    expect_identical(do.call(ols_call, cases[[name]]), status, info = name)
  }
  # n = p + 2 is enough, with df2 = 2.
  expect_true(ols_call(cbind(1, 1:4), c(1, 3, 2, 5))$ok)
})

test_that("non-finite responses flow through the arithmetic", {
  fit <- ols_call(cbind(1, 1:5), c(1, 2, NaN, 4, 5))
  expect_true(fit$ok)
  expect_true(is.nan(fit$rss) && is.nan(fit$tss))
  expect_identical(fit[c("r_squared", "aic", "p_value")],
                   list(r_squared = 0, aic = NA_real_, p_value = NA_real_))
})

test_that("argument conversions follow the documented rules", {
  x <- cbind(1, c(0, 0, 2, 2))
  y <- c(1, 2, 5, 4)
  reference <- ols_call(x, y)
  xi <- matrix(as.integer(x), 4)
  expect_identical(ols_call(xi, y), reference)
  expect_identical(ols_call(x, as.integer(y)), reference)
  expect_identical(ols_call(x == 1, c(TRUE, FALSE, TRUE, TRUE)),
                   ols_call(x == 1 + 0, c(1, 0, 1, 1)))

  expect_error(ols_call(c(1, 2, 3), y), "Not a matrix.", fixed = TRUE)
  expect_error(ols_call(array(1, c(2, 2, 2)), y), "Not a matrix.", fixed = TRUE)
  expect_error(ols_call(matrix("a", 4, 2), y), not_compatible("character", "double"), fixed = TRUE)
  expect_error(ols_call(data.frame(a = 1:4), y), not_compatible("list", "double"), fixed = TRUE)
  expect_error(ols_call(x, NULL), not_compatible("NULL", "double"), fixed = TRUE)
  # With both arguments malformed, the last one's error wins.
  expect_error(ols_call(1:4, letters[1:4]), not_compatible("character", "double"), fixed = TRUE)
  # R refuses a wrong argument count before the adapter runs.
  expect_error(.Call("_velquor_ols_fit_cpp", x, y, y, PACKAGE = "velquor"),
               "Incorrect number of arguments (3)", fixed = TRUE)
})

test_that("a dim that disagrees with the data or has a negative entry is not a matrix", {
  x <- cbind(1, sin(1:40))
  y <- cos(1:40)
  s <- diag(2)
  g <- rep(0:3, 10)
  forged <- list(c(41L, 2L), c(40L, -2L), c(-40L, -2L), c(NA, 2L), c(0L, 2L))
  for (d in forged) {
    f <- with_forged_dim(x, d)
    y_f <- if (d[1] %in% 41L) c(y, 1) else y
    label <- paste(d, collapse = " x ")
    expect_error(ols_call(f, y_f), "Not a matrix.", fixed = TRUE, label = label)
    expect_error(batch_call(list(x, f), list(y, y_f)), "Not a matrix.", fixed = TRUE, label = label)
    expect_error(pls_call(f, y_f, s, 0), "Not a matrix.", fixed = TRUE, label = label)
    expect_error(lmm_call(f, y_f, c(g, 0L)[seq_along(y_f)], 4L, 0), "Not a matrix.",
                 fixed = TRUE, label = label)
  }
  for (d in list(c(3L, 2L), c(-2L, -2L))) {
    expect_error(pls_call(x, y, with_forged_dim(s, d), 0), "Not a matrix.", fixed = TRUE)
  }
})

test_that("conversion errors carry a C++ error condition and leave no state", {
  cond <- tryCatch(ols_call(1:3, 1:3), error = identity)
  expect_s3_class(cond, c("Rcpp::not_a_matrix", "C++Error", "error", "condition"), exact = TRUE)
  expect_true(ols_call(cbind(1, 1:4), c(1, 3, 2, 5))$ok)
})

test_that("only the registered entry points are reachable", {
  expect_error(.Call("ols_fit_cpp", 1, 2, PACKAGE = "velquor"))
  expect_error(.Call("R_init_velquor", NULL, PACKAGE = "velquor"))
  routines <- getDLLRegisteredRoutines("velquor")
  # The four routines, and the helpers that build big matrices for them.
  expect_identical(names(routines$.Call),
                   c("_velquor_ols_fit_cpp", "_velquor_ols_fit_batch_cpp",
                     "_velquor_pls_gcv_cpp", "_velquor_lmm_profile_cpp",
                     "_velquor_zero_matrix", "_velquor_bind_columns", "_velquor_column_sumsq"))
  expect_identical(unname(vapply(routines$.Call, `[[`, 0L, "numParameters")),
                   c(2L, 2L, 4L, 5L, 2L, 3L, 1L))
  expect_length(routines$.C, 0)
  expect_length(routines$.External, 0)
})

test_that("arguments are read in place and never written", {
  x <- cbind(1, c(0, 0, 2, 2))
  y <- c(1, 2, 5, 4)
  x0 <- x + 0
  y0 <- y + 0
  ols_call(x, y)
  expect_identical(x, x0)
  expect_identical(y, y0)
})
