# Every reported smooth is a meaningful fit: its edf lies between the rank of
# the unpenalized part and the rank of the design, and its edf, RSS and GCV
# are those of an orthogonal (SVD) evaluation at the chosen lambda, to the
# tolerances stated here, whatever grid is given.

# The penalized fit at lambda without normal equations: the least-squares
# solution of [X; sqrt(lambda) S^(1/2)] b ~ [y; 0], whose hat matrix is
# U1 U1' (U1 the first n rows of the stacked matrix's left singular
# vectors, over its non-zero singular values).
stable_pls <- function(x, y, s, lambda) {
  n <- nrow(x)
  e <- eigen(s, symmetric = TRUE)
  pos <- e$values > 1e-10 * max(e$values)
  root <- sqrt(e$values[pos]) * t(e$vectors[, pos, drop = FALSE])
  m <- rbind(x, sqrt(lambda) * root)
  d <- svd(m)
  keep <- d$d > max(dim(m)) * .Machine$double.eps * d$d[1L]
  u1 <- d$u[seq_len(n), keep, drop = FALSE]
  edf <- sum(u1^2)
  rss <- sum((y - u1 %*% crossprod(u1, y))^2)
  list(edf = edf, rss = rss, gcv = n * rss / (n - edf)^2)
}

# The ranks that bound edf: the design's, and that of its columns the
# penalty leaves free.
edf_bounds <- function(x, s) {
  e <- eigen(s, symmetric = TRUE)
  free <- abs(e$values) <= 1e-10 * max(abs(e$values))
  c(lower = if (any(free)) qr(x %*% e$vectors[, free, drop = FALSE])$rank else 0L,
    upper = qr(x)$rank)
}

expect_sound_pls <- function(fit, x, y, s) {
  expect_true(fit$ok)
  ref <- stable_pls(x, y, s, fit$lambda)
  b <- edf_bounds(x, s)
  expect_gte(fit$edf, b[["lower"]] - 1e-5)
  expect_lte(fit$edf, b[["upper"]] + 1e-5)
  expect_lte(abs(fit$edf - ref$edf), 1e-5)
  expect_equal(fit$rss, ref$rss, tolerance = 1e-6)
  expect_equal(fit$gcv, ref$gcv, tolerance = 1e-6)
}

smooth_problem <- function(formula, data) {
  fit <- suppressWarnings(pls_gcv(formula, data = data))
  list(x = model.matrix(fit), y = fit$y, s = unclass(fit$penalty))
}

test_that("a fit whose edf is off [0, p] by more than p is passed over by the routine", {
  # hp has 22 distinct values for 23 columns: X'X + lambda S is numerically
  # singular at lambda = exp(-39.5), where the Cholesky trace is -105.6.
  pr <- smooth_problem(mpg ~ pspline_basis(hp), mtcars)
  bad <- .Call(velquor:::`_velquor_pls_gcv_cpp`, pr$x, pr$y, pr$s, -39.5)
  expect_false(bad$ok)
  expect_identical(bad, ref_pls(pr$x, pr$y, pr$s, -39.5))
  # With a zero penalty at lambda = 0 the trace is p only up to rounding,
  # and 0.03 from it near lm's aliasing limit: such fits are kept.
  set.seed(1)
  z <- rnorm(100)
  cases <- list(cbind(1, z, z + 1e-7 * rnorm(100)), cbind(1, 1e8 + 10 * rnorm(100)),
                model.matrix(Employed ~ ., longley), cbind(1, outer(0:20, 1:5, `^`)))
  for (x in cases) {
    y <- rnorm(nrow(x))
    fit <- .Call(velquor:::`_velquor_pls_gcv_cpp`, x, y, matrix(0, ncol(x), ncol(x)), -Inf)
    expect_true(fit$ok)
    expect_identical(lapply(fit, unname),
                     lapply(ref_pls(x, y, matrix(0, ncol(x), ncol(x)), -Inf), unname))
  }
})

test_that("the numerically singular ends of a wide grid are left out, with the reason", {
  cases <- list(list(mpg ~ pspline_basis(hp), mtcars),
                list(Volume ~ pspline_basis(Height), trees),
                list(Volume ~ pspline_basis(Girth), trees))
  for (cs in cases) {
    pr <- smooth_problem(cs[[1]], cs[[2]])
    expect_warning(fit <- pls_gcv(cs[[1]], data = cs[[2]], log_lambda = seq(-50, 50, 1)),
                   "left out .*numerically singular")
    expect_sound_pls(fit, pr$x, pr$y, pr$s)
    expect_no_error(summary(fit))
    expect_no_error(capture.output(print(fit)))
  }
  # mtcars: today's choice was lambda = 7e-18 with edf -105.6; now an
  # interior optimum with edf near 17.
  fit <- suppressWarnings(pls_gcv(mpg ~ pspline_basis(hp), data = mtcars,
                                  log_lambda = seq(-50, 50, 1)))
  expect_gt(fit$edf, 16)
  expect_lt(fit$edf, 18)
  expect_true(all(fit$soundness$left_out < -28 | fit$soundness$left_out > 22))
})

test_that("the grid-end warning names what lies beyond the end", {
  # A grid that ends short of the limit says how far a wider one can go.
  pr <- smooth_problem(mpg ~ pspline_basis(hp), mtcars)
  w <- character()
  withCallingHandlers(pls_gcv(pr$x, pr$y, penalty = pr$s, log_lambda = -(15:40), refine = FALSE),
                      warning = function(cnd) {
                        w <<- c(w, conditionMessage(cnd))
                        invokeRestart("muffleWarning")
                      })
  expect_match(w[1L], "12 of the 26 log_lambda values left out \\(log lambda below -28")
  expect_match(w[2L], "as far as log lambda = 22(\\.[0-9]+)?, where X'X \\+ lambda S becomes numerically singular")
  # At the limit itself, or with values beyond it left out, no wider grid
  # is asked for; without a limit, the wider grid is.
  sound <- list(left_out = c(-50, -40), lower = -28.03, upper = NA_real_)
  cases <- list(list("lower", -28, sound, "log lambda = -28.03, X'X \\+ lambda S is numerically singular, so no wider grid can go further"),
                list("lower", -20, list(left_out = numeric(), lower = -28.03, upper = NA),
                     "can go below it as far as log lambda = -28.03"),
                list("upper", 10, sound, "pass a wider `log_lambda`$"),
                list("lower", -28, NULL, "pass a wider `log_lambda`$"))
  for (cs in cases) expect_match(velquor:::grid_end_message(cs[[1]], cs[[2]], cs[[3]]), cs[[4]])
  fit <- structure(list(at_end = "lower", lambda = exp(-28), soundness = sound),
                   class = "velquor_pls")
  expect_match(velquor:::grid_end_note(fit), "end of the numerically meaningful range")
})

test_that("a grid with no meaningful value fails with the reason", {
  pr <- smooth_problem(mpg ~ pspline_basis(hp), mtcars)
  fit <- pls_gcv(pr$x, pr$y, penalty = pr$s, log_lambda = c(-34, 28, 30))
  expect_false(fit$ok)
  expect_match(fit$reason, "no grid value of lambda is numerically meaningful: there X'X \\+ lambda S is numerically singular")
  # Where no factorization succeeds at all, that reason stands.
  fit <- pls_gcv(pr$x, pr$y, penalty = pr$s, log_lambda = c(-60, -50, 45))
  expect_identical(fit$reason, "no grid value gave a fit (X'X + lambda S not positive definite at any)")
})

test_that("a penalty that is not positive semi-definite is refused", {
  b <- pspline_basis(MASS::mcycle$times, nseg = 10, intercept = TRUE)
  p <- attr(b, "penalty")
  y <- MASS::mcycle$accel
  expect_error(pls_gcv(b, y, penalty = -p), "must be positive semi-definite: its smallest eigenvalue is -15")
  expect_error(pls_gcv(b, y, penalty = p - diag(1e-3, ncol(p))), "positive semi-definite")
  expect_error(pls_gcv(rbind(diag(2), 0), c(1, 2, 3), penalty = -diag(2), log_lambda = -0.5),
               "smallest eigenvalue is -1 against a largest absolute eigenvalue of 1")
  # Rounding of a semi-definite penalty is not refused.
  set.seed(3)
  wobble <- 1e-14 * (crossprod(matrix(rnorm(169), 13)) - 3 * diag(13))
  expect_true(suppressWarnings(pls_gcv(b, y, penalty = p + wobble, log_lambda = 0:2))$ok)
})

test_that("random grids over rank-deficient smooths only ever choose sound fits", {
  set.seed(22)
  grid_pool <- c(-Inf, Inf, NaN, -800, -300, 300, 800)
  for (k in 1:16) {
    n <- sample(12:40, 1)
    t <- round(runif(n, 0, 10), sample(0:1, 1))  # ties: fewer values than columns
    b <- pspline_basis(t, nseg = sample(8:25, 1), diff_order = sample(1:3, 1), intercept = TRUE)
    s <- attr(b, "penalty")
    x <- unclass(b)
    attributes(x) <- list(dim = dim(b))
    y <- sin(t) + rnorm(n, sd = 0.3)
    grid <- c(runif(sample(3:30, 1), -80, 80), sample(grid_pool, sample(0:3, 1)))
    if (anyNA(grid)) {
      expect_error(pls_gcv(x, y, penalty = s, log_lambda = grid), "must not contain missing")
      grid <- grid[!is.nan(grid)]
    }
    fit <- suppressWarnings(pls_gcv(x, y, penalty = s, log_lambda = grid,
                                    refine = k %% 2 == 0))
    if (!fit$ok) {
      expect_match(fit$reason, ".")
      next
    }
    expect_sound_pls(fit, x, y, s)
  }
})

test_that("well-conditioned fits are untouched", {
  mcycle <- MASS::mcycle
  f <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle, refine = FALSE)
  x <- model.matrix(f)
  expect_length(f$soundness$left_out, 0L)
  expect_identical(f[c("lambda", "gcv", "beta", "rss", "edf")],
                   ref_pls(x, mcycle$accel, unclass(f$penalty), f$log_lambda)[
                     c("lambda", "gcv", "beta", "rss", "edf")])
})

test_that("a fit that interpolates the data fails: its GCV is 0 / 0", {
  set.seed(2)
  for (n in c(3L, 6L)) {
    d <- data.frame(x = sort(runif(n)))
    d$y <- sin(3 * d$x) + rnorm(n, sd = 0.1)
    fit <- suppressWarnings(pls_gcv(y ~ pspline_basis(x, nseg = 10), data = d))
    if (n == 3L) {
      expect_false(fit$ok)
      expect_match(fit$reason, "interpolates the data")
      expect_output(print(fit), "interpolates")
    } else {
      # Fewer rows than columns, yet the chosen fit keeps residual freedom.
      expect_true(fit$ok)
      expect_gt(n - fit$edf, 0.01)
    }
  }
})
