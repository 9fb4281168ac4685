# Least-squares fits with fewer than two residual degrees of freedom. The
# native routine needs p + 2 rows (its statistics are defined with two
# residual degrees of freedom); the coefficients, the residual sum of
# squares and what follows from them are defined with fewer, and lm() and
# lmList() give them: with one residual degree of freedom every statistic,
# with none (p rows: an exact fit) the estimates, a residual sum of squares
# of 0 and NaN or NA for what divides by the residual degrees of freedom.
# These fits' statistics are computed here by the routine's own rules.

# The routine's list of statistics for a design `x` of full column rank (its
# kept columns) and response `y` with p <= n <= p + 1 rows; NULL for any
# other shape, which the routine decides.
small_ols_fit <- function(x, y) {
  n <- nrow(x)
  p <- ncol(x)
  if (n < max(p, 1L) || n >= p + 2L) return(NULL)
  # With as many rows as columns the fit is exact: no residual at all (a QR
  # solve would leave rounding residuals of 1e-16 that look like a fit).
  rss <- if (n == p) 0 else if (p) sum(qr.resid(qr(x, tol = 0), y)^2) else sum(y^2)
  tss <- sum((y - mean(y))^2)
  r2 <- if (tss > 0) 1 - rss / tss else 0
  p_value <- NA_real_
  if (tss > 0 && rss > 0) {
    df1 <- max(p, 2L) - 1
    f <- ((tss - rss) / df1) / (rss / (n - p))
    if (is.finite(f) && f > 0) p_value <- stats::pf(f, df1, n - p, lower.tail = FALSE)
  }
  list(ok = TRUE, n = as.integer(n), p = as.integer(p), rss = rss, tss = tss,
       r_squared = if (isTRUE(r2 > 0)) r2 else 0,
       aic = if (rss > 0) n * (log(rss / n) + log(2 * pi) + 1) + 2 * p else NA_real_,
       p_value = p_value)
}

# The batch's models that the routine left unfitted for want of rows, fitted
# here when they have p or p + 1 of them.
fit_small_models <- function(fits, x, y, n, p, present) {
  small <- which(present & !is.na(n) & n >= pmax(p, 1L) & n < p + 2L & !native_batch_fitted(fits))
  for (i in small) {
    f <- small_ols_fit(x[[i]], as.double(y[[i]]))
    if (!is.null(f)) fits[[i]] <- f
  }
  fits
}
