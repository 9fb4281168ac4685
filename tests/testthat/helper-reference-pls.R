# A plain-R penalized least-squares fit with the GCV search, performing every
# floating-point operation of the library in the same order (scalar loops
# only), so that its results must be identical bit for bit.

ref_pls_fit <- function(xtx, xty, s, lambda, x, y) {
  p <- ncol(x)
  a <- matrix(0, p, p)
  for (j in seq_len(p)) for (i in seq_len(p)) a[i, j] <- s[i, j] * lambda + xtx[i, j]
  l <- ref_cholesky_factor(a)
  if (is.null(l)) return(NULL)
  beta <- ref_cholesky_solve(l, xty)
  edf <- 0
  for (i in seq_len(p)) edf <- edf + ref_cholesky_solve(l, xtx[, i])[i]
  list(beta = beta, rss = ref_rss(x, beta, y), edf = edf)
}

ref_pls <- function(x, y, s, log_lambda) {
  storage.mode(x) <- "double"
  storage.mode(s) <- "double"
  y <- as.double(y)
  log_lambda <- as.double(log_lambda)
  n <- nrow(x)
  p <- ncol(x)
  if (length(y) != n || nrow(s) != p || ncol(s) != p) return(list(ok = FALSE))
  xtx <- ref_cross_product(x)
  xty <- ref_cross_product_vector(x, y)
  best <- NULL
  best_score <- Inf
  best_lambda <- 0
  for (g in log_lambda) {
    lambda <- exp(g)
    fit <- ref_pls_fit(xtx, xty, s, lambda, x, y)
    if (is.null(fit)) next
    if (!isTRUE(fit$edf >= -p && fit$edf <= p + p)) next
    d <- n - fit$edf
    if (!isTRUE(d > 0)) next
    score <- (n * fit$rss) / (d * d)
    if (isTRUE(score < best_score)) {
      best_score <- score
      best_lambda <- lambda
      best <- fit
    }
  }
  if (is.null(best)) return(list(ok = FALSE))
  list(ok = TRUE, lambda = best_lambda, gcv = best_score, beta = best$beta,
       rss = best$rss, edf = best$edf)
}

# The penalized fit at one lambda by direct algebra in R: coefficients,
# fitted values, RSS, the hat matrix's trace, GCV and the Bayesian posterior
# covariance sigma^2 (X'X + lambda S)^-1 with sigma^2 = RSS / (n - edf).
pls_direct <- function(x, y, s, lambda) {
  x <- unname(as.matrix(x))
  n <- nrow(x)
  a_inv <- solve(crossprod(x) + lambda * s)
  beta <- drop(a_inv %*% crossprod(x, y))
  fitted <- drop(x %*% beta)
  rss <- sum((y - fitted)^2)
  edf <- sum(diag(x %*% a_inv %*% t(x)))
  list(beta = beta, fitted = fitted, rss = rss, edf = edf, gcv = n * rss / (n - edf)^2,
       vp = a_inv * rss / (n - edf))
}

# The design and penalty that pls_gcv() builds for y ~ pspline_basis(v, ...),
# an intercept and the basis without its first B-spline.
pspline_design <- function(v, ...) {
  b <- pspline_basis(v, ...)
  x <- cbind(1, unclass(b))
  attributes(x) <- list(dim = dim(x))
  s <- matrix(0, ncol(x), ncol(x))
  s[-1, -1] <- attr(b, "penalty")
  list(x = x, s = s)
}

# The minimum of GCV over log lambda in [lower, upper], found by optimize()
# on the direct algebra.
gcv_minimum <- function(x, y, s, lower, upper) {
  opt <- optimize(function(g) pls_direct(x, y, s, exp(g))$gcv, c(lower, upper), tol = 1e-10)
  list(log_lambda = opt$minimum, gcv = opt$objective)
}
