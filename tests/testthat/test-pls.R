# Penalty matrices of the kinds a caller passes: a difference penalty, a
# random positive semidefinite one, an asymmetric one, a ridge and zero.
difference_penalty <- function(p, order = 2L) {
  if (p <= order) return(diag(p))
  d <- diff(diag(p), differences = order)
  crossprod(d)
}
random_penalty <- function(p, kind) {
  switch(kind,
    difference = difference_penalty(p),
    psd = crossprod(matrix(rnorm(p * p), p, p)),
    asymmetric = matrix(rnorm(p * p), p, p) + diag(2 * p, p),
    ridge = diag(p),
    zero = matrix(0, p, p))
}
# Unsorted, with a duplicate, and now and then -Inf, NaN or an overflowing value.
random_grid <- function() {
  g <- round(runif(sample(1:6, 1), -8, 8), 1)
  g <- c(g, sample(g, 1))
  extra <- sample(list(NULL, -Inf, NaN, 1000, Inf), 1)[[1]]
  sample(c(g, extra))
}

test_that("fits match the plain reference bit for bit", {
  set.seed(20261217)
  kinds <- c("difference", "psd", "asymmetric", "ridge", "zero")
  for (case in seq_len(80)) {
    p <- sample(0:7, 1)
    # n < p and n close to p make edf reach n for small lambda.
    n <- max(0L, p + sample(c(-3:3, 10, 40), 1))
    x <- matrix(rnorm(n * p), n, p)
    if (p > 0 && runif(1) < 0.6) x[, 1] <- 1
    y <- rnorm(n) * 10^runif(1, -2, 2)
    s <- random_penalty(p, sample(kinds, 1))
    g <- random_grid()
    info <- sprintf("case %d: n = %d, p = %d, grid = %s", case, n, p, toString(g))
    expect_identical(pls_call(x, y, s, g), ref_pls(x, y, s, g), info = info)
  }
})

test_that("edge problems match the plain reference bit for bit", {
  set.seed(99)
  x <- cbind(1, matrix(rnorm(36), 12, 3))
  y <- rnorm(12)
  s <- difference_penalty(4)
  cases <- list(
    "lambda = 0 first" = list(x, y, s, c(-Inf, 0, 2)),
    "NaN and overflow" = list(x, y, s, c(NaN, 1000, 3, NaN)),
    "duplicates" = list(x, y, s, c(1, 1, -1, -1, 1)),
    "p = 0" = list(matrix(0, 5, 0), c(1, -2, 3, 0.5, 4), matrix(0, 0, 0), c(2, -1, NaN)),
    "n = 0" = list(matrix(0, 0, 3), numeric(0), diag(3), c(-2, 0, 2)),
    # X'X = I and S = -I: edf = 2 / (1 - lambda), which reaches n = 3 from lambda = 1/3.
    "edf >= n" = list(rbind(diag(2), 0), c(1, 2, 3), -diag(2), c(-0.5, -5, log(0.9), -3)),
    "n < p" = list(matrix(rnorm(15), 3, 5), rnorm(3), diag(5), c(-30, -20, 4))
  )
  for (name in names(cases)) {
    expect_identical(do.call(pls_call, cases[[name]]), do.call(ref_pls, cases[[name]]),
                     info = name)
  }
})

# B-spline bases are zero outside a band of each row, and with a difference
# penalty X'X + lambda S is banded: the fit leaves out their exact-zero terms
# wherever that cannot change a bit, and must still match the reference.
spline_design <- function(n, p, sorted = TRUE) {
  t <- runif(n)
  if (sorted) t <- sort(t)
  unname(matrix(as.vector(splines::bs(t, df = p, intercept = TRUE)), n))
}

test_that("banded designs match the plain reference bit for bit", {
  set.seed(1217)
  n <- 90
  x <- spline_design(n, 12)
  y <- sin(5 * seq_len(n) / n) + rnorm(n, sd = 0.2)
  s <- difference_penalty(12)
  g <- c(-6, -2, 0, 3, 9)
  band_row <- which(x[, 5] != 0 & x[, 4] != 0)[1]
  with_value <- function(m, i, j, v) { m[i, j] <- v; m }
  negative_zeros <- x
  negative_zeros[negative_zeros == 0 & row(x) %% 2 == 0] <- -0
  zero_rows <- x
  zero_rows[c(1, 40, n), ] <- 0
  cases <- list(
    "sorted" = list(x, y, s, g),
    "unsorted" = list(spline_design(n, 12, sorted = FALSE), y, s, g),
    "wider basis, ridge" = list(spline_design(140, 20), rnorm(140), diag(20), g),
    "dense penalty" = list(x, y, crossprod(matrix(rnorm(144), 12)), g),
    "non-finite grid" = list(x, y, s, c(NaN, Inf, -Inf, 2, 1000)),
    "NaN in a band" = list(with_value(x, band_row, 5, NaN), y, s, g),
    "Inf in a band" = list(with_value(x, band_row, 4, Inf), y, s, g),
    "Inf in y" = list(x, replace(y, 7, Inf), s, g),
    "-0 outside the bands" = list(negative_zeros, y, s, g),
    "rows of zeros" = list(zero_rows, y, s, g),
    "y = 0: zero coefficients" = list(x, numeric(n), s, g),
    "underflowing products" = list(x * 1e-160, y * 1e-170, s, g - 700),
    "overflowing X'X" = list(x * 1e160, y, s, g),
    "one nonzero coefficient" = list(x, x[, 3], s, c(-Inf, -30))
  )
  for (name in names(cases)) {
    expect_identical(do.call(pls_call, cases[[name]]), do.call(ref_pls, cases[[name]]),
                     info = name)
  }
})

test_that("the chosen fit agrees with direct matrix algebra", {
  set.seed(4)
  n <- 60
  t <- sort(runif(n))
  x <- splines::bs(t, df = 10, intercept = TRUE)
  x <- matrix(as.vector(x), n)
  y <- sin(6 * t) + rnorm(n, sd = 0.3)
  s <- difference_penalty(ncol(x))
  fit <- pls_call(x, y, s, seq(8, -8, by = -0.5))
  expect_true(fit$ok)
  a <- crossprod(x) + fit$lambda * s
  beta <- drop(solve(a, crossprod(x, y)))
  edf <- sum(diag(x %*% solve(a, t(x))))
  rss <- sum((y - x %*% beta)^2)
  expect_equal(fit$beta, beta, tolerance = 1e-9)
  expect_equal(fit$rss, rss, tolerance = 1e-10)
  expect_equal(fit$edf, edf, tolerance = 1e-10)
  expect_equal(fit$gcv, n * rss / (n - edf)^2, tolerance = 1e-10)
  # The penalty is active: strictly between a straight line and the free fit.
  expect_gt(fit$edf, 2)
  expect_lt(fit$edf, ncol(x))
  # The chosen value scores no worse than any other on the grid.
  scores <- vapply(seq(8, -8, by = -0.5), function(g) pls_call(x, y, s, g)$gcv, 0)
  expect_identical(fit$gcv, min(scores))
})

test_that("the result list has the documented shape", {
  x <- cbind(1, 1:6)
  fit <- pls_call(x, c(1, 3, 2, 5, 4, 6), diag(2), c(0, 1))
  expect_identical(names(fit), c("ok", "lambda", "gcv", "beta", "rss", "edf"))
  expect_identical(vapply(fit, typeof, ""),
                   c(ok = "logical", lambda = "double", gcv = "double", beta = "double",
                     rss = "double", edf = "double"))
  expect_identical(lengths(fit, use.names = FALSE), c(1L, 1L, 1L, 2L, 1L, 1L))
  expect_null(attributes(fit$beta))
  expect_true(fit$ok)
})

test_that("grid choices follow the documented rules", {
  set.seed(11)
  x <- cbind(1, rnorm(10), rnorm(10))
  y <- rnorm(10)
  s <- difference_penalty(3, 1)
  # Grid value 0 reports lambda exactly 1.
  expect_identical(pls_call(x, y, s, 0)$lambda, 1)
  # A zero penalty scores every finite lambda alike: the first wins, sorted or not.
  zero <- matrix(0, 3, 3)
  expect_identical(pls_call(x, y, zero, c(3, -2, 1))$lambda, exp(3))
  expect_identical(pls_call(x, y, zero, c(-2, 3, 1))$lambda, exp(-2))
  # -Inf is lambda = 0, the least-squares fit.
  ls <- pls_call(x, y, s, -Inf)
  expect_identical(ls$lambda, 0)
  expect_equal(ls$beta, unname(coef(lm(y ~ x - 1))), tolerance = 1e-10)
  expect_equal(ls$edf, 3, tolerance = 1e-12)
  # NaN and overflowing grid values are skipped when p >= 1.
  expect_identical(pls_call(x, y, s, c(NaN, 1000, 0.5)), pls_call(x, y, s, 0.5))
  # p = 0: an empty beta, rss = sum of squares, edf 0, first grid value chosen.
  empty <- pls_call(matrix(0, 4, 0), c(1, 2, 3, 4), matrix(0, 0, 0), c(2, -1))
  expect_identical(empty, list(ok = TRUE, lambda = exp(2), gcv = 4 * 30 / 16,
                               beta = numeric(0), rss = 30, edf = 0))
})

test_that("only the lower triangle and diagonal of the penalty take effect", {
  set.seed(5)
  x <- cbind(1, matrix(rnorm(40), 20, 2))
  y <- rnorm(20)
  s <- crossprod(matrix(rnorm(9), 3, 3))
  g <- c(-1, 0, 1, 2)
  changed <- s
  changed[upper.tri(changed)] <- c(1e6, -3, NaN)
  expect_identical(pls_call(x, y, changed, g), pls_call(x, y, s, g))
  lower_only <- s
  lower_only[upper.tri(lower_only)] <- 0
  expect_identical(pls_call(x, y, lower_only, g), pls_call(x, y, s, g))
})

test_that("problems that cannot be fitted give the status list silently", {
  x <- cbind(1, 1:6)
  y <- c(1, 3, 2, 5, 4, 6)
  s <- diag(2)
  cases <- list(
    "y longer than rows" = list(x, c(y, 7), s, 0),
    "y shorter than rows" = list(x, y[-1], s, 0),
    "S with too many rows" = list(x, y, matrix(0, 3, 2), 0),
    "S with too few columns" = list(x, y, matrix(0, 2, 1), 0),
    "empty grid" = list(x, y, s, numeric(0)),
    "NaN in X" = list(cbind(1, c(1:5, NaN)), y, s, c(-1, 0, 1)),
    "NaN in y" = list(x, c(1, 2, NaN, 4, 5, 6), s, c(-1, 0, 1)),
    "only NaN grid values" = list(x, y, s, c(NaN, NaN)),
    "no rows" = list(matrix(0, 0, 2), numeric(0), s, c(-1, 0, 1)),
    "edf >= n everywhere" = list(rbind(diag(2), 0), c(1, 2, 3), -diag(2), c(-0.5, log(0.9))),
    "lambda = 0 with collinear columns" = list(cbind(1, 1:6, 2 * (1:6)), y, diag(3), -Inf)
  )
  for (name in names(cases)) {
    expect_silent(result <- do.call(pls_call, cases[[name]]))
    expect_identical(result, status, info = name)
  }
})

test_that("argument conversions follow the documented rules", {
  x <- cbind(1, 1:6)
  y <- c(1, 3, 2, 5, 4, 6)
  s <- diag(2)
  g <- c(-1, 0, 1)
  reference <- pls_call(x, y, s, g)
  # A matrix as argument 2 or 4 is read as the vector of its elements.
  expect_identical(pls_call(x, matrix(y, 2), s, matrix(g, 1)), reference)
  expect_identical(pls_call(matrix(as.integer(x), 6), as.integer(y), diag(2) == 1, c(-1L, 0L, 1L)),
                   reference)

  errors <- list(
    list(list(1:6, y, s, g), "Not a matrix."),
    list(list(x, y, c(1, 0, 0, 1), g), "Not a matrix."),
    list(list(x, y, array(0, c(2, 2, 1)), g), "Not a matrix."),
    list(list(matrix("a", 6, 2), y, s, g), not_compatible("character", "double")),
    list(list(x, letters[1:6], s, g), not_compatible("character", "double")),
    list(list(x, y, data.frame(a = 1:2, b = 3:4), g), not_compatible("list", "double")),
    list(list(x, y, s, NULL), not_compatible("NULL", "double")),
    # Of several malformed arguments the last one raises its error.
    list(list(1:6, y, c(1, 0), "a"), not_compatible("character", "double")),
    list(list(1:6, "y", c(1, 0), g), "Not a matrix.")
  )
  for (e in errors) {
    expect_error(do.call(pls_call, e[[1]]), e[[2]], fixed = TRUE)
  }
})

test_that("arguments are read in place and never written", {
  x <- cbind(1, 1:6)
  y <- c(1, 3, 2, 5, 4, 6)
  s <- matrix(c(1, 2, 3, 4), 2)
  g <- c(-1, 0, 1)
  copies <- lapply(list(x, y, s, g), function(v) v + 0)
  pls_call(x, y, s, g)
  expect_identical(list(x, y, s, g), copies)
})

test_that("a formula's design filled from its bases is the dense construction's", {
  set.seed(4)
  n <- 1500
  d <- data.frame(x = runif(n, 0, 10), z = rnorm(n), y = rnorm(n))
  d$x[c(3, 70)] <- c(NA, Inf)
  formulas <- list(
    y ~ pspline_basis(x),
    y ~ pspline_basis(x, nseg = 37, intercept = TRUE) - 1,
    y ~ z + pspline_basis(x, degree = 2, nseg = 7, boundary = c(2, 8)),
    y ~ pspline_basis(x, diff_order = 3) + pspline_basis(z, degree = 1, nseg = 5))
  for (f in formulas) {
    fit <- suppressWarnings(pls_gcv(f, data = d, log_lambda = 0))
    # Outside pls_gcv() the basis is made dense in the frame.
    mf <- model.frame(f, d)
    ref <- model.matrix(attr(mf, "terms"), mf)
    dimnames(ref) <- list(NULL, colnames(ref))
    expect_identical(fit$x, ref, info = deparse(f))
    # The basis a fit gives back, its variable's values those of the rows
    # fitted.
    basis <- mf[[2]]
    attr(basis, "x") <- attr(basis, "x")[is.finite(attr(basis, "x"))]
    expect_identical(model.frame(fit)[[2]], basis, info = deparse(f))
  }
})
