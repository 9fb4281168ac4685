# Soundness of a batch of least-squares fits: the routine forms sums of
# squares and cross-products in double precision, so a model whose data lie
# near either end of the double range gets statistics that overflowed (an
# RSS or TSS of Inf, reported with an R-squared of 0) or that were formed
# from squares below the normal range, which keep few or none of their
# digits (predictors of size 1e-162 gave an RSS of 78.9 where lm() gives
# 20.7). Such a model is reported as not fitted, with this reason, rather
# than as a fit with numbers that mean nothing.

batch_unsound_reason <- function() {
  "sums of squares overflow or underflow (values near the ends of the double range): rescale the data"
}

# Which fitted models are unsound: a non-finite statistic, or a non-zero
# column of the design or the response whose sum of squares lies below
# xmin / eps (its squares are subnormal and have lost digits).
batch_unsound <- function(fits, x, y) {
  out <- logical(length(fits))
  tiny <- .Machine$double.xmin / .Machine$double.eps
  lost <- function(v) {
    s <- colSums(v * v)
    any(s < tiny & colSums(v != 0) > 0)
  }
  for (i in which(lengths(fits) == 8L)) {
    f <- fits[[i]]
    if (!is.finite(f$rss) || !is.finite(f$tss)) {
      out[i] <- TRUE
    } else {
      out[i] <- lost(as.matrix(y[[i]])) || (length(x[[i]]) && lost(x[[i]]))
    }
  }
  out
}
