# The random-intercept model from its sufficient statistics, in R: the
# cross-products X'X, X'y, y'y and the per-group sizes and sums of X and y,
# formed once. At a variance ratio theta the group blocks of
# H^-1 = (I + theta ZZ')^-1 are I - w_g 11' with w_g = theta / (1 + theta n_g),
# so X'H^-1 X, X'H^-1 y and y'H^-1 y cost G p^2 whatever n is. The REML fit
# and the methods that need X'H^-1 X (vcov, summary, anova) use this; the ML
# search itself runs in the native library on the same statistics.

lmm_suff_stats <- function(x, y, codes, n_groups) {
  p <- ncol(x)
  sizes <- tabulate(codes + 1L, n_groups)
  # Every code 0..G-1 occurs (group_codes() keeps only levels that occur),
  # so rowsum() gives one row per group in order.
  sx <- if (p) unname(rowsum(x, codes, reorder = TRUE)) else matrix(0, n_groups, 0L)
  sy <- as.vector(rowsum(y, codes, reorder = TRUE))
  list(n = nrow(x), p = p, sizes = sizes, sx = sx, sy = sy,
       xtx = unname(crossprod(x)), xty = as.vector(crossprod(x, y)), yty = sum(y * y))
}

# The profiled fit at one theta: ML (sigma^2 = Q / n) or REML
# (sigma^2 = Q / (n - p), with log|X'H^-1 X| in the criterion, as lme4 has it).
# `chol` is the upper Cholesky factor of X'H^-1 X, kept for the methods.
lmm_eval <- function(s, theta, reml) {
  w <- theta / (1 + theta * s$sizes)
  if (s$p) {
    a <- s$xtx - crossprod(s$sx * sqrt(w))
    b <- s$xty - as.vector(crossprod(s$sx, w * s$sy))
    r <- tryCatch(chol(a), error = function(e) NULL)
    if (is.null(r) || anyNA(r)) return(list(ok = FALSE))
    u <- backsolve(r, b, transpose = TRUE)
    beta <- backsolve(r, u)
  } else {
    r <- matrix(0, 0L, 0L)
    u <- beta <- numeric(0)
  }
  q <- s$yty - sum(w * s$sy * s$sy)
  Q <- q - sum(u * u)
  if (!isTRUE(Q > 0)) Q <- 1e-12
  logdet_h <- sum(log1p(theta * s$sizes))
  if (reml) {
    d <- s$n - s$p
    sigma_e2 <- Q / d
    crit <- logdet_h + 2 * sum(log(diag(r))) + d * (1 + log(2 * pi * sigma_e2))
    loglik <- -crit / 2
  } else {
    sigma_e2 <- Q / s$n
    loglik <- -s$n / 2 * (log(2 * pi) + log(sigma_e2) + 1) - logdet_h / 2
  }
  list(ok = is.finite(loglik), theta = theta, sigma_e2 = sigma_e2,
       sigma_b2 = sigma_e2 * theta, beta = beta, loglik = loglik, chol = r)
}

# The REML criterion at many values of theta at once: the G group terms
# enter X'H^-1 X, X'H^-1 y and y'H^-1 y linearly in the weights w_g, so one
# matrix product gives them for every theta, and the p x p Cholesky
# factorizations run side by side, one vector operation over all the thetas
# per element. Returns the REML log-likelihoods (NA where the fit fails).
lmm_reml_many <- function(s, thetas) {
  p <- s$p
  K <- length(thetas)
  W <- outer(s$sizes, thetas, function(n, t) t / (1 + t * n))
  q <- s$yty - as.vector(crossprod(W, s$sy * s$sy))
  logdet_h <- colSums(log1p(outer(s$sizes, thetas)))
  logdet_x <- numeric(K)
  uu <- numeric(K)
  if (p) {
    idx <- function(r, c) r + (c - 1L) * p
    sx2 <- s$sx[, rep(seq_len(p), p), drop = FALSE] * s$sx[, rep(seq_len(p), each = p), drop = FALSE]
    A <- rep(as.vector(s$xtx), each = K) - crossprod(W, sx2)
    b <- rep(s$xty, each = K) - crossprod(W, s$sx * s$sy)
    L <- matrix(0, K, p * p)
    u <- matrix(0, K, p)
    for (j in seq_len(p)) {
      prev <- seq_len(j - 1L)
      d <- A[, idx(j, j)] - rowSums(L[, idx(j, prev), drop = FALSE]^2)
      d[!(d > 0)] <- NA
      L[, idx(j, j)] <- sqrt(d)
      for (i in seq_len(p - j) + j) {
        L[, idx(i, j)] <- (A[, idx(i, j)] - rowSums(L[, idx(i, prev), drop = FALSE] *
                                                      L[, idx(j, prev), drop = FALSE])) / L[, idx(j, j)]
      }
      u[, j] <- (b[, j] - rowSums(L[, idx(j, prev), drop = FALSE] * u[, prev, drop = FALSE])) /
        L[, idx(j, j)]
    }
    logdet_x <- 2 * rowSums(log(L[, idx(seq_len(p), seq_len(p)), drop = FALSE]))
    uu <- rowSums(u * u)
  }
  Q <- q - uu
  Q[!(Q > 0) & !is.na(Q)] <- 1e-12
  d <- s$n - p
  -(logdet_h + logdet_x + d * (1 + log(2 * pi * Q / d))) / 2
}

# The REML search over theta = 0 and a grid, with the conventions of the
# native ML search (theta = 0 first, strict improvement, failed points
# skipped), so that the grid search and its refinement serve both.
lmm_reml_search <- function(x, y, codes, n_groups) {
  s <- lmm_suff_stats(x, y, codes, n_groups)
  if (s$n <= s$p) return(structure(function(grid) list(ok = FALSE), seconds_per_item = 1e-5))
  structure(function(grid) {
    ll <- lmm_reml_many(s, c(0, exp(grid)))
    if (is.na(ll[1L])) return(list(ok = FALSE))
    best <- 1L
    for (k in seq_along(ll)[-1L]) if (isTRUE(ll[k] > ll[best])) best <- k
    fit <- lmm_eval(s, c(0, exp(grid))[best], TRUE)
    fit$chol <- NULL
    fit
  }, seconds_per_item = 1e-5 + 2e-9 * n_groups * (s$p + 1)^2, points = 50L)
}
