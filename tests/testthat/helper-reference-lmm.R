# A plain-R random-intercept profile that performs every floating-point
# operation of the library in the same order, over all G groups one by one
# (empty groups included), so its results must be identical bit for bit.
# Scalar loops only; reuses the Cholesky and cross-product references.

ref_lmm_core <- function(n, p, G, xtx, xty, yty, sizes, sum_y, sum_x, theta) {
  w <- numeric(G)
  L <- 0
  for (g in seq_len(G)) {
    d <- sizes[g] * theta + 1
    w[g] <- theta / d
    L <- L + log(d)
  }
  # A weight that is NaN is not zero, so its group is applied.
  active <- which(!vapply(w, function(v) isTRUE(v == 0), NA))
  a <- xtx
  for (g in active) for (cc in seq_len(p)) for (r in seq_len(p)) {
    a[r, cc] <- a[r, cc] - (sum_x[g, r] * w[g]) * sum_x[g, cc]
  }
  b <- xty
  for (g in active) for (r in seq_len(p)) b[r] <- b[r] - (sum_x[g, r] * w[g]) * sum_y[g]
  q <- yty
  for (g in active) q <- q - (w[g] * sum_y[g]) * sum_y[g]

  l <- ref_cholesky_factor(a)
  if (is.null(l)) return(list(ok = FALSE, beta = numeric(p)))
  u <- ref_cholesky_solve(l, b)
  Q <- q
  for (k in seq_len(p)) Q <- Q - u[k] * b[k]
  if (!isTRUE(Q > 0)) Q <- 1e-12
  sigma_e2 <- Q / n
  S <- -0.5 * n
  loglik <- 1.8378770664093453 * S + log(sigma_e2) * S - 0.5 * L + S
  list(ok = TRUE, beta = u, sigma_e2 = sigma_e2, loglik = loglik)
}

# The statistics of one call: cross-products and per-group sums over all G.
ref_lmm_stats <- function(x, y, group, G) {
  n <- nrow(x)
  p <- ncol(x)
  yty <- 0
  for (i in seq_len(n)) yty <- yty + y[i] * y[i]
  sizes <- numeric(G)
  sum_y <- numeric(G)
  sum_x <- matrix(0, G, p)
  for (i in seq_len(n)) {
    g <- group[i]
    if (!is.na(g) && g >= 0L && g < G) {
      sizes[g + 1L] <- sizes[g + 1L] + 1
      sum_y[g + 1L] <- sum_y[g + 1L] + y[i]
      for (j in seq_len(p)) sum_x[g + 1L, j] <- sum_x[g + 1L, j] + x[i, j]
    }
  }
  list(n = n, p = p, G = G, xtx = ref_cross_product(x),
       xty = ref_cross_product_vector(x, y), yty = yty,
       sizes = sizes, sum_y = sum_y, sum_x = sum_x)
}

ref_lmm_at <- function(stats, theta) {
  with(stats, ref_lmm_core(n, p, G, xtx, xty, yty, sizes, sum_y, sum_x, theta))
}

ref_lmm <- function(x, y, group, n_groups, log_theta) {
  storage.mode(x) <- "double"
  y <- as.double(y)
  group <- as.integer(group)
  G <- as.integer(n_groups)
  if (length(y) != nrow(x) || length(group) != nrow(x) || is.na(G) || G < 2L) {
    return(list(ok = FALSE))
  }
  stats <- ref_lmm_stats(x, y, group, G)
  best <- ref_lmm_at(stats, 0)
  if (!best$ok) return(list(ok = FALSE))
  best_theta <- 0
  for (v in as.double(log_theta)) {
    theta <- exp(v)
    cand <- ref_lmm_at(stats, theta)
    if (cand$ok && isTRUE(cand$loglik > best$loglik)) {
      best <- cand
      best_theta <- theta
    }
  }
  list(ok = TRUE, theta = best_theta, sigma_e2 = best$sigma_e2,
       sigma_b2 = best$sigma_e2 * best_theta, beta = best$beta, loglik = best$loglik)
}
