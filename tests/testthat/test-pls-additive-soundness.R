# Several smooths over a wide grid: the lambdas chosen keep
# X'X + sum_j lambda_j S_j numerically meaningful (by the single smooth's
# criterion), and the fit reported is what an orthogonal evaluation gives
# at those lambdas. Newton's method may stop a term at the very end of the
# meaningful range, where edf is right to about 1e-5 (2e-5 allowed); GCV =
# n RSS / (n - edf)^2 magnifies that by 2 / (n - edf), which its tolerance
# allows for where edf comes close to n (0.23 from it on mtcars).

# The fit at its lambdas without normal equations (the stacked least
# squares of [X; (sum_j lambda_j S_j)^(1/2)], the root taken term by term,
# for the terms' lambdas differ by many orders of magnitude), and the ranks
# that bound edf.
additive_stable <- function(fit) {
  x <- model.matrix(fit)
  assign <- attr(x, "assign")
  attributes(x) <- list(dim = dim(x))
  y <- fit$y
  s <- unclass(fit$penalty)
  n <- nrow(x)
  p <- ncol(x)
  root <- matrix(0, 0, p)
  free <- diag(p)[, !(seq_len(p) %in% which(rowSums(s != 0) > 0)), drop = FALSE]
  for (a in unique(assign)) {
    cols <- which(assign == a)
    sj <- s[cols, cols, drop = FALSE]
    if (!any(sj != 0)) next
    e <- eigen(sj, symmetric = TRUE)
    pos <- e$values > 1e-10 * max(e$values)
    r <- matrix(0, sum(pos), p)
    r[, cols] <- sqrt(e$values[pos]) * t(e$vectors[, pos, drop = FALSE])
    root <- rbind(root, r)
    f <- matrix(0, p, sum(!pos))
    f[cols, ] <- e$vectors[, !pos, drop = FALSE]
    free <- cbind(free, f)
  }
  m <- rbind(x, root)
  d <- svd(m)
  keep <- d$d > max(dim(m)) * .Machine$double.eps * d$d[1L]
  u1 <- d$u[seq_len(n), keep, drop = FALSE]
  edf <- sum(u1^2)
  rss <- sum((y - u1 %*% crossprod(u1, y))^2)
  list(x = x, s = s, edf = edf, rss = rss, gcv = n * rss / (n - edf)^2,
       bounds = c(if (ncol(free)) qr(x %*% free)$rank else 0L, qr(x)$rank))
}

test_that("additive fits over wide grids choose meaningful lambdas and sound fits", {
  cases <- list(
    list(mpg ~ pspline_basis(wt) + pspline_basis(hp), mtcars, TRUE),
    list(mpg ~ pspline_basis(wt) + pspline_basis(hp), mtcars, FALSE),
    list(mpg ~ pspline_basis(wt) + pspline_basis(hp) + pspline_basis(qsec), mtcars, TRUE),
    list(mpg ~ pspline_basis(wt) + pspline_basis(hp) + pspline_basis(qsec), mtcars, FALSE),
    list(mpg ~ factor(am) + pspline_basis(disp) + pspline_basis(drat) + pspline_basis(hp),
         mtcars, TRUE),
    list(Volume ~ pspline_basis(Girth) + pspline_basis(Height), trees, TRUE))
  for (cs in cases) {
    w <- character()
    fit <- withCallingHandlers(
      pls_gcv(cs[[1]], data = cs[[2]], log_lambda = seq(-50, 50, 1), refine = cs[[3]]),
      warning = function(e) {
        w <<- c(w, conditionMessage(e))
        invokeRestart("muffleWarning")
      })
    expect_true(fit$ok)
    ref <- additive_stable(fit)
    expect_lte(velquor:::pls_condition(crossprod(ref$x), ref$s, 0), velquor:::pls_condition_limit())
    expect_gte(fit$edf, ref$bounds[1L] - 1e-5)
    expect_lte(fit$edf, ref$bounds[2L] + 1e-5)
    expect_lte(abs(fit$edf - ref$edf), 2e-5)
    expect_equal(fit$rss, ref$rss, tolerance = 1e-6)
    expect_equal(fit$gcv, ref$gcv, tolerance = 1e-6 + 4e-5 / (nobs(fit) - fit$edf))
    # Values beyond the meaningful range are said to be left out, and a term
    # held at that range's end is warned about as such, never sent to a
    # wider grid that could only reach it.
    expect_match(w[1L], "log_lambda values left out")
    ends <- fit$lambda_end[fit$lambda_end %in% c("lower", "upper")]
    if (length(ends)) {
      expect_length(w, 2L)
      expect_match(w[2L], names(ends)[1L], fixed = TRUE)
      expect_no_match(w[2L], "pass a wider")
    }
  }
})

test_that("a term GCV wants straight is still reported linear over a wide grid", {
  set.seed(7)
  d <- data.frame(x1 = runif(300), x2 = runif(300))
  d$y <- sin(2 * pi * d$x1) + 0.5 * d$x2 + rnorm(300, sd = 0.3)
  fit <- suppressWarnings(pls_gcv(y ~ pspline_basis(x1) + pspline_basis(x2), data = d,
                                  log_lambda = seq(-50, 50, 1)))
  expect_identical(unname(fit$lambda_end), c(NA, "linear"))
  ref <- additive_stable(fit)
  expect_lte(velquor:::pls_condition(crossprod(ref$x), ref$s, 0), velquor:::pls_condition_limit())
  expect_lte(abs(fit$edf - ref$edf), 2e-5)
  expect_equal(fit$gcv, ref$gcv, tolerance = 1e-6)
})
