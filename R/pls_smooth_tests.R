# The approximate test of each penalized term that summary() reports, as
# mgcv's summary.gam() tests a smooth (Wood, 2013, Biometrika 100, 221-228):
# the term's fitted values tested against zero with a rank-truncated
# pseudo-inverse of their covariance, the rank being the term's edf by the
# count 2 tr(F) - tr(FF), its fractional part handled by a mixture of
# chi-squared variables. The term is taken in the centred parametrization
# of term_edf(), the one of mgcv's constrained smooths, so that edf, Ref.df
# and F are mgcv's for the same fit.

# One row per penalized term: edf, Ref.df, F and p-value, named by label.
pls_smooth_table <- function(object, info = pls_term_info(object)) {
  penalized <- vapply(info, `[[`, NA, "penalized")
  cn <- c("edf", "Ref.df", "F", "p-value")
  if (!any(penalized)) return(matrix(numeric(0), 0L, 4L, dimnames = list(NULL, cn)))
  x <- pls_centred_design(object, info)
  xtx <- crossprod(x)
  a <- xtx + object$lambda * object$penalty
  f <- solve(a, xtx)
  edf <- diag(f)
  edf1 <- 2 * edf - rowSums(t(f) * f)
  # The covariance of a penalized term's coefficients is the same whether
  # the terms are centred or not.
  v <- pls_scale(object) * tryCatch(chol2inv(chol(a)), error = function(e) solve(a))
  rdf <- object$nobs - object$edf
  rows <- lapply(info[penalized], function(t) {
    cols <- t$cols
    res <- smooth_test(object$beta[cols], block_root(x, xtx, cols), v[cols, cols, drop = FALSE],
                       min(length(cols), sum(edf1[cols])), rdf)
    c(sum(edf[cols]), res$rank, res$stat / res$rank, res$p_value)
  })
  out <- do.call(rbind, rows)
  dimnames(out) <- list(vapply(info[penalized], `[[`, "", "label"), cn)
  out
}

# A square root R of the cross-product of columns `cols` of `x` (R'R =
# X'X, R upper triangular, columns in the order `pivot`): the Cholesky
# factor of the block of `xtx`, which the R factor of the block's QR
# decomposition (mgcv's) equals up to the signs of its rows, which leave
# the statistic unchanged; the QR decomposition itself for a block the
# factorization refuses (a column with no data).
block_root <- function(x, xtx, cols) {
  r <- tryCatch(chol(xtx[cols, cols, drop = FALSE]), error = function(e) NULL)
  if (!is.null(r)) return(list(r = r, pivot = seq_along(cols)))
  q <- qr(x[, cols, drop = FALSE], tol = 0)
  list(r = qr.R(q), pivot = q$pivot)
}

# The statistic of coefficients `p` of a design block with square root
# `root` (block_root()) and covariance `v`, at the edf `rank`, and its
# p-value with the scale estimated on `rdf` residual degrees of freedom; as
# mgcv's testStat(), type 0.
smooth_test <- function(p, root, v, rank, rdf) {
  r <- root$r
  v <- r %*% v[root$pivot, root$pivot, drop = FALSE] %*% t(r)
  v <- (v + t(v)) / 2
  ed <- eigen(v, symmetric = TRUE)
  # Eigenvectors of a fixed sign, so that the statistic is determined.
  s <- sign(ed$vectors[1L, ])
  s[s == 0] <- 1
  ed$vectors <- sweep(ed$vectors, 2L, s, "*")
  k <- max(0, floor(rank))
  nu <- abs(rank - k)
  k1 <- if (nu > 0) k + 1 else k
  r_est <- sum(ed$values > max(ed$values) * .Machine$double.eps^0.9)
  if (r_est < k1) {
    k1 <- k <- r_est
    nu <- 0
    rank <- r_est
  }
  vec <- ed$vectors
  if (k1 < ncol(vec)) vec <- vec[, seq_len(k1), drop = FALSE]
  if (nu > 0 && k > 0) {
    # The fractional part of the rank: the last two directions weighted to
    # make the pseudo-inverse's rank k + nu, taken both ways round.
    if (k > 1) vec[, 1:(k - 1)] <- t(t(vec[, 1:(k - 1)]) / sqrt(ed$values[1:(k - 1)]))
    b12 <- sqrt(max(0.5 * nu * (1 - nu), 0))
    ev <- diag(ed$values[k:k1]^-0.5, nrow = k1 - k + 1)
    b <- ev %*% matrix(c(1, b12, b12, nu), 2L, 2L) %*% ev
    eb <- eigen(b, symmetric = TRUE)
    rb <- eb$vectors %*% diag(sqrt(eb$values)) %*% t(eb$vectors)
    vec1 <- vec
    vec1[, k:k1] <- t(rb %*% diag(c(-1, 1)) %*% t(vec[, k:k1]))
    vec[, k:k1] <- t(rb %*% t(vec[, k:k1]))
  } else {
    vec1 <- vec <- if (k == 0) t(t(vec) * sqrt(1 / ed$values[1L])) else
      t(t(vec) / sqrt(ed$values[seq_len(k)]))
    if (k == 1) rank <- 1
  }
  rp <- r %*% p[root$pivot]
  d <- sum((t(vec) %*% rp)^2)
  d1 <- sum((t(vec1) %*% rp)^2)
  rank1 <- rank
  p_value <- NA_real_
  if (nu > 0) {
    if (k1 == 1) {
      rank1 <- val <- 1
    } else {
      val <- rep(1, k1)
      val[k] <- (nu + 1 + sqrt((nu + 1) * (1 - nu))) / 2
      val[k1] <- nu + 1 - val[k]
    }
    k0 <- max(1, round(rdf))
    upper <- function(d) {
      chisq_mixture_upper(c(val, -d / k0), c(rep(1, length(val)), k0))
    }
    p_value <- (upper(d) + upper(d1)) / 2
  }
  if (is.na(p_value) || p_value > 1) {
    p_value <- (stats::pf(d / rank1, rank1, rdf, lower.tail = FALSE) +
                  stats::pf(d1 / rank1, rank1, rdf, lower.tail = FALSE)) / 2
  }
  list(stat = d, p_value = min(1, max(0, p_value)), rank = rank)
}

# P(sum_j lb_j X_j > 0) for independent X_j ~ chi-squared on h_j degrees of
# freedom, by Imhof's (1961) integral, to about 1e-10; NA when the
# integration fails (the F approximation is then used).
chisq_mixture_upper <- function(lb, h) {
  integrand <- function(u) {
    theta <- 0.5 * colSums(h * atan(outer(lb, u)))
    log_rho <- colSums(h * log1p(outer(lb^2, u^2))) / 4
    sin(theta) / (u * exp(log_rho))
  }
  i <- tryCatch(stats::integrate(integrand, 0, Inf, rel.tol = 1e-10, subdivisions = 1000L),
                error = function(e) NULL)
  if (is.null(i)) return(NA_real_)
  0.5 + i$value / pi
}
