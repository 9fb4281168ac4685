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
batch_accuracy <- function(fits, x, y, well = NULL) {
  reason <- rep(NA_character_, length(fits))
  fitted <- which(lengths(fits) == 8L)
  if (!length(fitted)) return(list(fits = fits, reason = reason))
  # A response of extreme magnitude shows in the native sums of squares:
  # infinite, or far below the normal range (or zero: a constant response,
  # rare and cheap to fit again).
  stats <- matrix(unlist(fits[fitted], use.names = FALSE), nrow = 8L)
  check <- !(is.finite(stats[4L, ]) & is.finite(stats[5L, ]) & stats[5L, ] > 2^(-2 * scale_limit))
  if (is.null(well)) {
    p <- vapply(x[fitted], ncol, 1L)
    for (k in unique(p)) {
      i <- which(p == k & !check)
      if (!length(i) || k == 0L) next
      n_g <- vapply(x[fitted[i]], nrow, 1L)
      gram <- group_crossprods(stack_designs(x[fitted[i]], n_g, k), rep.int(seq_along(i), n_g),
                               length(i))
      ss <- lapply(seq_len(k), function(j) gram[[upper_index(j, j)]])
      check[i] <- !well_conditioned(gram, ss, matrix(FALSE, length(i), k), n_g, k)
    }
  } else {
    check <- check | !well[fitted]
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

# The designs of a list (all of `k` columns, `n_g` rows each) stacked into
# one matrix, group after group, by index arithmetic on their values (no
# per-design call, which would dominate for thousands of small designs).
stack_designs <- function(xs, n_g, k) {
  values <- unlist(xs, use.names = FALSE)
  if (!is.double(values)) storage.mode(values) <- "double"
  offset <- cumsum(c(0, as.numeric(n_g) * k))[seq_along(n_g)]
  within <- sequence(n_g)
  start <- rep.int(offset, n_g)
  reps <- rep.int(n_g, n_g)
  out <- matrix(0, sum(n_g), k)
  for (j in seq_len(k)) out[, j] <- values[start + (j - 1) * reps + within]
  out
}

# TRUE for the groups whose cross-products (`gram` over the upper triangle,
# `ss` the columns' sums of squares over all rows, `zero` the columns of
# zeros, NULL when there are none)
# prove a condition number of at most 10, with every sum of squares
# far from both ends of the double range (no product lost its digits to
# underflow, none overflowed).
well_conditioned <- function(gram, ss, zero, n_g, p) {
  if (p == 0L) return(rep(TRUE, length(n_g)))
  moderate <- Reduce(`&`, lapply(seq_len(p), function(j) {
    normal <- ss[[j]] > 2^(-2 * scale_limit) & ss[[j]] < 2^(2 * scale_limit)
    if (is.null(zero)) normal else zero[, j] | normal
  }))
  moderate & certify_full_rank(gram, ss, zero, n_g, p, margin = p / 100)
}
