# The statistics of each model of a batch made as accurate as the single
# fit's (accurate_fit()): the native batch routine solves each model's
# normal equations once, which is as accurate as lm() only for
# well-conditioned designs of moderate magnitude. Those are recognised for
# all models of a width at once: a Cholesky factorisation of the
# cross-product scaled to unit diagonal, shifted down by p / 100, succeeds
# only when the smallest eigenvalue exceeds p / 100, and as the largest is
# at most p, the condition number is then at most 10 (the threshold of the
# single fit's refinement). Columns whose sums of squares approach either
# end of the double range are not certified either. Every other fitted model is fitted again as a single fit, scaled and
# refined as needed.
#
# Returns the fits and, for the models that now fail, the reason why (NA
# elsewhere).
batch_accuracy <- function(fits, x, y) {
  reason <- rep(NA_character_, length(fits))
  fitted <- which(lengths(fits) == 8L)
  if (!length(fitted)) return(list(fits = fits, reason = reason))
  p <- vapply(x[fitted], ncol, 1L)
  ay <- vapply(y[fitted], function(v) max(abs(range(v))), 0)
  check <- !(ay > 2^-scale_limit & ay < 2^scale_limit)
  for (k in unique(p)) {
    i <- which(p == k & !check)
    if (!length(i) || k == 0L) next
    upper <- upper.tri(diag(k), diag = TRUE)
    gram <- vapply(x[fitted[i]], function(e) crossprod(e)[upper], numeric(sum(upper)))
    gram <- lapply(seq_len(sum(upper)), function(r) gram[(seq_along(i) - 1L) * sum(upper) + r])
    ss <- lapply(seq_len(k), function(j) gram[[upper_index(j, j)]])
    n_g <- vapply(x[fitted[i]], nrow, 1L)
    zero <- matrix(FALSE, length(i), k)
    # Sums of squares far from both ends of the range: no product lost its
    # digits to underflow, nor overflowed.
    moderate <- Reduce(`&`, lapply(ss, function(v) v > 2^(-2 * scale_limit) &
                                                   v < 2^(2 * scale_limit)))
    check[i] <- !(moderate & certify_full_rank(gram, ss, zero, n_g, k, margin = k / 100))
  }
  worst <- 0
  for (g in fitted[check]) {
    res <- accurate_fit(x[[g]], y[[g]], solve = FALSE, warn = FALSE)
    if (isTRUE(res$fit$ok)) {
      fits[[g]] <- res$fit[names(fits[[g]])]
      if (isTRUE(res$condition > warn_condition)) worst <- max(worst, res$condition)
    } else {
      fits[[g]] <- list(ok = FALSE)
      reason[g] <- res$fit$reason
    }
  }
  if (worst > 0) {
    warning(sprintf(paste("some designs are ill-conditioned (largest estimated condition number",
                          "%.2g): their coefficients may have fewer correct digits than usual"), worst),
            call. = FALSE)
  }
  list(fits = fits, reason = reason)
}

# Square roots of the diagonal of (X'X)^-1 for a design of full column rank,
# from the R factor of its QR decomposition as summary.lm() takes them (the
# normal equations would square the condition number), with columns of
# extreme magnitude scaled exactly first so that the inverse cannot
# overflow.
unscaled_se <- function(x) {
  k <- ncol(x)
  s <- inverse_pow2(col_maxabs(x))
  q <- qr(x * rep(s, each = nrow(x)), tol = 0)
  if (q$rank < k) return(rep(NA_real_, k))
  sqrt(diag(chol2inv(q$qr[seq_len(k), seq_len(k), drop = FALSE]))) * s
}
