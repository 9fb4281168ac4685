# Accuracy of the least-squares solve.
#
# The native kernels solve the normal equations X'X b = X'y by Cholesky.
# Three things can make that less accurate than lm()'s QR solve, and each
# has an exact remedy here:
#
#   * Scale. Products of columns near the ends of the double range underflow
#     (values below about 1e-154) or overflow (above about 1e154), and X'X
#     loses its digits while the factorization still succeeds. Columns and
#     response are multiplied by powers of two that bring them near 1 before
#     the native call; such scaling is exact, so a design that needs none
#     gets the same bits as without it, and the coefficients are mapped back
#     exactly.
#   * Condition. The normal equations lose accuracy as the square of the
#     condition number of the (column-equilibrated) design, where QR loses it
#     as the condition number. When the estimated condition is above 10 (so
#     that the single solve could be a digit short of lm()), or the design is
#     small, the solution is refined: the residual y - X b is computed from
#     the design itself, the correction solved natively for it and added,
#     until the correction stops shrinking. Its fixed point is the
#     least-squares solution to the accuracy of the computed residual, as
#     for a QR solve.
#   * Cancellation and convergence. The computed residual is only as
#     accurate as the terms x_ij b_j that cancel in it (an intercept of
#     -3482 against a year coefficient of 1.8 times 1954), and refinement
#     converges only while the normal equations of the correction keep some
#     digits (condition below about 1e7). A design with a constant column
#     whose terms cancel, or whose condition exceeds 1e6, is refined with
#     its other columns centred: an exact reparametrisation, mapped back
#     (the intercept with an error-free sum). If even that does not
#     converge, lm()'s own Householder QR solves it.
#
# The condition is estimated from the singular values of the design
# equilibrated to unit columns: all rows for small designs, otherwise the
# same spread sample of rows that the aliasing check uses (a few hundred
# rows, so the estimate costs next to nothing; it can miss rows far outside
# the sample, which only the refinement of small designs then covers).

# Refinement is taken above this estimated condition number, and for
# designs of at most `refine_always` values, where it costs a fraction of a
# millisecond (it also takes a coefficient that should be zero from the
# rounding of the normal equations to that of a QR solve).
refine_condition <- 10
refine_always <- 1e6
needs_refinement <- function(cond, size) cond > refine_condition || size <= refine_always
# Above this estimated condition the coefficients may keep fewer than about
# eight significant digits whatever the method (lm()'s included); the fit
# says so.
warn_condition <- 1e8
# Column and response magnitudes inside [2^-256, 2^256] are used as given.
scale_limit <- 256

# Rows used for the conditioning estimate: all rows of a small design, else
# `m` rows spread evenly over the data.
accuracy_rows <- function(n, p) {
  m <- max(4L * p, 500L)
  if (n <= 2L * m) return(NULL)
  as.integer(floor(seq(0, n - 1, length.out = m))) + 1L
}

# The power of two nearest the magnitude `a` (a maximum absolute value),
# inverted: the exact factor that brings it near 1. One for zero or
# non-finite magnitudes and for magnitudes within the limits.
inverse_pow2 <- function(a) {
  e <- rep(0, length(a))
  ok <- is.finite(a) & a > 0
  e[ok] <- floor(log2(a[ok]))
  e[abs(e) <= scale_limit] <- 0
  2^-e
}

col_maxabs <- function(x) {
  if (!nrow(x)) return(rep(0, ncol(x)))
  vapply(seq_len(ncol(x)), function(j) max(abs(range(x[, j], finite = TRUE))), 0)
}

# Scaling of design `x` and response `y`: `col` and `resp` are the exact
# factors (powers of two), `x` and `y` the scaled copies (the inputs
# themselves when no factor is needed). Magnitudes come from the sample
# rows, or from all rows when `full`.
ols_scaling <- function(x, y, rows = accuracy_rows(nrow(x), ncol(x)), full = FALSE) {
  xs <- if (full || is.null(rows)) x else x[rows, , drop = FALSE]
  col <- inverse_pow2(suppressWarnings(col_maxabs(xs)))
  ay <- if (length(y)) max(abs(c(max(y), min(y)))) else 0
  resp <- inverse_pow2(ay)
  list(col = col, resp = resp, rows = rows, full = full || is.null(rows),
       x = if (any(col != 1)) x * rep(col, each = nrow(x)) else x,
       y = if (resp != 1) y * resp else y)
}

# Least-squares coefficients of a design of full column rank from the native
# Cholesky kernels (the penalized routine with a zero penalty at lambda = 0);
# NULL when the factorization fails or the result is not finite.
native_ls <- function(x, y) {
  k <- ncol(x)
  res <- native_pls_gcv(x, y, matrix(0, k, k), -Inf)
  if (!isTRUE(res$ok) || !all(is.finite(res$beta))) return(NULL)
  res$beta
}

# Condition number of the design `x` (rows `rows` of it, all when NULL) with
# every column scaled to unit length; Inf for a zero column.
condition_estimate <- function(x, rows) {
  xs <- if (is.null(rows)) x else x[rows, , drop = FALSE]
  if (!ncol(xs) || !all(is.finite(xs))) return(if (ncol(xs)) Inf else 1)
  nrm <- sqrt(colSums(xs^2))
  if (any(!(nrm > 0)) || any(!is.finite(nrm))) return(Inf)
  d <- svd(xs / rep(nrm, each = nrow(xs)), 0L, 0L)$d
  if (length(d) < ncol(xs)) return(Inf)
  d[1L] / d[length(d)]
}

# The position of a constant non-zero column of `x` (the intercept), 0 when
# there is none; the sample rows point at the candidate, all rows confirm it.
constant_column <- function(x, rows) {
  xs <- if (is.null(rows)) x else x[rows, , drop = FALSE]
  for (j in seq_len(ncol(x))) {
    v <- xs[1L, j]
    if (isTRUE(v != 0) && all(xs[, j] == v) && all(x[, j] == v)) return(j)
  }
  0L
}

# The design with its columns other than the constant column `j0` centred
# by their means over `rows`. Any shift is an exact reparametrisation, and
# the centred values are computed to within rounding of themselves (not of
# the far larger uncentred values), so the centred problem is the given one
# to the precision of its data, with far smaller condition and residuals
# free of the cancellation between the intercept and the other terms.
# Only columns whose mean exceeds their spread are centred (the others gain
# little), one at a time, so that a big design is not copied more than once.
# NULL when no column is worth centring.
centred_design <- function(x, rows, j0) {
  xs <- if (is.null(rows)) x else x[rows, , drop = FALSE]
  others <- seq_len(ncol(x))[-j0]
  m <- colMeans(xs[, others, drop = FALSE])
  spread <- sqrt(colMeans((xs[, others, drop = FALSE] - rep(m, each = nrow(xs)))^2))
  far <- abs(m) > spread
  if (!any(far)) return(NULL)
  others <- others[far]
  m <- m[far]
  xc <- x
  for (i in seq_along(others)) xc[, others[i]] <- x[, others[i]] - m[i]
  list(x = xc, m = m, others = others, j0 = j0, c0 = x[1L, j0])
}

# Coefficients of the design from those `b` of its centred form:
# x b = xc bc with b = bc except b[j0] = bc[j0] - sum(m * bc[others]) / c0.
# The sum is taken with error-free products and sums, since for a polynomial
# in calendar years its terms are far larger than the intercept.
uncentred_coef <- function(b, cen) {
  bo <- b[cen$others]
  shift <- accurate_sum(c(cen$m * bo, exact_product_error(cen$m, bo)))
  b[cen$j0] <- b[cen$j0] - shift / cen$c0
  b
}

# The rounding error of the products a * b (a * b exactly = fl(a * b) + err),
# by Dekker's splitting (no fused multiply-add).
exact_product_error <- function(a, b) {
  p <- a * b
  split <- function(v) {
    t <- 134217729 * v
    hi <- t - (t - v)
    list(hi, v - hi)
  }
  A <- split(a)
  B <- split(b)
  ((A[[1L]] * B[[1L]] - p) + A[[1L]] * B[[2L]] + A[[2L]] * B[[1L]]) + A[[2L]] * B[[2L]]
}

# A sum accurate as if computed in twice the precision (cascaded error-free
# sums), for a handful of terms.
accurate_sum <- function(v) {
  s <- 0
  e <- 0
  for (a in v) {
    t <- s + a
    z <- t - s
    e <- e + ((s - (t - z)) + (a - z))
    s <- t
  }
  s + e
}

# Least squares for (`x`, `y`) by the native solve refined until the
# correction stops shrinking; lm()'s Householder QR when the refinement does
# not converge (the normal equations keep no digits even for the
# correction). The residual is y - x beta as computed in the last step.
refine_core <- function(x, y, rows, beta = native_ls(x, y)) {
  n_max <- 30L
  # Corrections are measured against each coefficient, or for a coefficient
  # near zero against the size a coefficient of that column would need to
  # move the fit by 2^-40 of the response.
  xs <- if (is.null(rows)) x else x[rows, , drop = FALSE]
  ys <- if (is.null(rows)) y else y[rows]
  floor <- 2^-40 * sqrt(sum(ys^2) / colSums(xs * xs))
  floor[!is.finite(floor) | floor == 0] <- .Machine$double.xmin
  steps <- 0L
  converged <- FALSE
  if (!is.null(beta)) {
    r <- y - drop(x %*% beta)
    prev <- Inf
    while (steps < n_max) {
      d <- native_ls(x, r)
      if (is.null(d)) break
      size <- max(abs(d) / pmax(abs(beta), floor))
      if (!is.finite(size) || size >= prev) {
        converged <- prev < 1e-6
        break
      }
      beta <- beta + d
      r <- y - drop(x %*% beta)
      steps <- steps + 1L
      if (size <= .Machine$double.eps || size > prev / 2) {
        converged <- size < 1e-6
        break
      }
      prev <- size
    }
  }
  if (!converged) {
    q <- qr(x, tol = 0)
    beta <- qr.coef(q, y)
    r <- y - drop(x %*% beta)
    return(list(beta = beta, residuals = r, method = "qr"))
  }
  list(beta = beta, residuals = r, method = "refined")
}

# The refined solve of the scaled problem (`x`, `y`), in centred form when
# the design has a constant column and either the condition is too large
# for the plain refinement to converge quickly (above 1e6), or the terms of
# the fit cancel (on the sample rows, the sum of |x_ij b_j| exceeds the
# response tenfold: the residual then loses that many digits, and with them
# the fixed point). Centring copies the design, which a big design avoids
# when neither holds.
refined_ls <- function(x, y, rows, cond) {
  j0 <- if (ncol(x) >= 2L && cond > 100) constant_column(x, rows) else 0L
  beta <- native_ls(x, y)
  if (!j0) return(refine_core(x, y, rows, beta))
  if (!is.null(beta) && cond <= 1e6) {
    xs <- if (is.null(rows)) x else x[rows, , drop = FALSE]
    ys <- if (is.null(rows)) y else y[rows]
    cancel <- max(abs(xs) %*% abs(beta)) / max(abs(ys), .Machine$double.xmin)
    if (cancel <= 10) return(refine_core(x, y, rows, beta))
  }
  cen <- centred_design(x, rows, j0)
  if (is.null(cen)) return(refine_core(x, y, rows, beta))
  sol <- refine_core(cen$x, y, rows)
  sol$beta <- uncentred_coef(sol$beta, cen)
  sol
}

# Least-squares coefficients of a design of full column rank, from the
# native Cholesky kernels, as accurate as lm()'s QR solve (see
# R/ols_accuracy.R): columns and response scaled exactly by powers of two
# when their magnitudes are extreme, and the solution refined when the
# estimated condition of the design says that one solve of the normal
# equations could be a digit short, or when the design is small enough for
# refinement to cost next to nothing (for designs of at most `refine_max`
# values). `scaling` is ols_scaling()'s result when the caller has it.
# With `details`, a list: `beta`, the residuals `residuals` of the response
# (NULL when the solve was not refined: the native fit's are then those of
# `beta`), the estimated condition `condition`, and `method` ("cholesky",
# "refined" or "qr").
ols_solve <- function(x, y, refine_max = Inf, details = FALSE, scaling = NULL) {
  k <- ncol(x)
  if (is.null(scaling)) scaling <- ols_scaling(x, y)
  cond <- scaling$condition
  if (is.null(cond)) cond <- condition_estimate(scaling$x, scaling$rows)
  beta <- if (k) native_ls(scaling$x, scaling$y) else numeric(0)
  if (is.null(beta) && !scaling$full) {
    # Magnitudes from the sample missed rows whose squares overflow.
    scaling <- ols_scaling(x, y, scaling$rows, full = TRUE)
    beta <- native_ls(scaling$x, scaling$y)
  }
  out <- list(beta = beta, residuals = NULL, condition = cond, method = "cholesky")
  if (k && (is.null(beta) || needs_refinement(cond, length(x))) && length(x) <= refine_max) {
    if (!all_finite(scaling$x)) {
      out$beta <- rep(NA_real_, k)
      return(if (details) out else out$beta)
    }
    ref <- refined_ls(scaling$x, scaling$y, scaling$rows, cond)
    out$beta <- ref$beta
    out$residuals <- ref$residuals / scaling$resp
    out$method <- ref$method
  }
  if (is.null(out$beta)) out$beta <- rep(NA_real_, k)
  out$beta <- out$beta * scaling$col / scaling$resp
  if (details) out else out$beta
}

# The native fit's statistics made those of the accurate solve: sums of
# squares mapped back from a scaled response, and the residual sum of
# squares of the refined residuals (so that deviance() is
# sum(residuals()^2)), with R-squared, the F-test and `aic` recomputed by the
# native routine's rules. A fit whose sums of squares leave the double
# range, or (with an intercept) whose RSS exceeds the TSS, has lost its
# digits: it fails with a reason instead (`intercept` is a function saying
# whether the model has one). Warns when the estimated condition is beyond
# what double precision holds.
accurate_statistics <- function(fit, scaling, acc, intercept, warn = TRUE) {
  s2 <- scaling$resp^2
  changed <- s2 != 1
  # A total sum of squares that the scaled response has and the response
  # itself cannot hold (it underflows to zero) has lost its digits too.
  lost_tss <- FALSE
  if (s2 != 1) {
    lost_tss <- isTRUE(fit$tss > 0 && fit$tss / s2 == 0)
    fit$rss <- fit$rss / s2
    fit$tss <- fit$tss / s2
  }
  # The refined RSS replaces the native one unless they agree to rounding:
  # within 64 ulps, or both below the floor that rounding the residuals to
  # the precision of the response gives (an exact fit). A well-conditioned
  # design thus keeps the native statistics to the bit.
  if (!is.null(acc$residuals)) {
    r <- acc$residuals
    rss <- sum(r^2)
    eps64 <- 64 * .Machine$double.eps
    noise <- length(r) * (eps64 * max(abs(range(scaling$y))) / scaling$resp)^2
    same <- abs(fit$rss - rss) <= eps64 * rss || max(fit$rss, rss) <= noise
    if (!isTRUE(same)) {
      fit$rss <- rss
      changed <- TRUE
    }
  }
  fail <- function(reason) list(ok = FALSE, reason = reason)
  if (changed) {
    if (!is.finite(fit$rss) || !is.finite(fit$tss) || lost_tss ||
        (fit$tss > 0 && fit$tss < .Machine$double.xmin)) {
      return(fail("sums of squares outside the double range (response too large or too small)"))
    }
    rss <- fit$rss
    tss <- fit$tss
    n <- fit$n
    p <- fit$p
    r2 <- if (tss > 0) 1 - rss / tss else 0
    fit$r_squared <- if (isTRUE(r2 > 0)) r2 else 0
    fit$p_value <- NA_real_
    if (tss > 0 && rss > 0) {
      df1 <- max(p, 2L) - 1
      f <- ((tss - rss) / df1) / (rss / (n - p))
      if (is.finite(f) && f > 0) fit$p_value <- stats::pf(f, df1, n - p, lower.tail = FALSE)
    }
    fit$aic <- if (rss > 0) n * (log(rss / n) + log(2 * pi) + 1) + 2 * p else NA_real_
  }
  if (isTRUE(fit$rss > fit$tss * (1 + 1e-7) && fit$tss > 0) && intercept()) {
    return(fail("residual sum of squares above the total sum of squares (precision lost)"))
  }
  cond <- scaling$condition
  if (warn && isTRUE(cond > warn_condition)) {
    warning(sprintf(paste("the design is ill-conditioned (estimated condition number %.2g):",
                          "its coefficients may have only about %d correct significant digits"),
                    cond, max(0L, floor(-log10(cond * .Machine$double.eps)))), call. = FALSE)
  }
  fit
}

# The native fit of the design `x` (full column rank) and response `y` made
# accurate: columns and response of extreme magnitude scaled exactly (powers
# of two) for the native call, and an ill-conditioned design solved
# (refined) with the fit, whose statistics then come from the refined
# residuals. The coefficients are solved when `solve` or when refinement is
# needed, else left to ols_solve() when asked for (it makes the same
# decision). `on_fail` is called with the design when the native fit fails
# or is not finite (it looks for non-finite values). A list: `fit` (the
# native list, or a failure with its `reason`), `beta` (or NULL), and
# `condition` (the estimate).
accurate_fit <- function(x, y, solve, on_fail = function(x) NULL, warn = TRUE) {
  scaling <- ols_scaling(x, y)
  fit <- native_ols_fit(scaling$x, scaling$y)
  # One residual degree of freedom or none: fitted in R as lm() fits them,
  # whose numbers these are already (ols_small.R).
  if (!isTRUE(fit$ok) && !is.null(small <- small_ols_fit(x, y))) {
    if (!is.finite(small$rss)) on_fail(x)
    return(list(fit = small, beta = if (solve) ols_solve(x, y), condition = NA_real_))
  }
  if (!isTRUE(fit$ok && is.finite(fit$rss))) on_fail(x)
  beta <- NULL
  if (isTRUE(fit$ok)) {
    scaling$condition <- condition_estimate(scaling$x, scaling$rows)
    acc <- NULL
    if (solve || scaling$condition > refine_condition) {
      acc <- ols_solve(x, y, details = TRUE, scaling = scaling)
      beta <- acc$beta
    }
    # Whether the design has an intercept is looked at (a pass over a
    # column) only when the RSS exceeds the TSS.
    fit <- accurate_statistics(fit, scaling, acc, function() constant_column(x, scaling$rows) > 0L,
                               warn = warn)
  }
  list(fit = fit, beta = beta, condition = scaling$condition)
}

# The exact scaling of the columns a penalty leaves alone (zero row and
# column of `penalty`) whose magnitudes are extreme, for the penalized fit:
# with D the powers of two, (XD)'(XD) + lambda S = D (X'X + lambda S) D
# entry for entry, so the native fit of XD gives the same RSS, edf and GCV
# and the coefficients D^-1 b, mapped back exactly. A list: the factors
# `col` (all 1 when nothing needs scaling) and the design `x` to fit.
pls_column_scaling <- function(x, penalty) {
  p <- ncol(x)
  col <- rep(1, p)
  if (p) {
    free <- rowSums(penalty != 0) == 0 & colSums(penalty != 0) == 0
    if (any(free)) {
      rows <- accuracy_rows(nrow(x), p)
      xs <- if (is.null(rows)) x else x[rows, , drop = FALSE]
      col[free] <- inverse_pow2(suppressWarnings(col_maxabs(xs[, free, drop = FALSE])))
    }
  }
  list(col = col, x = if (any(col != 1)) x * rep(col, each = nrow(x)) else x)
}
