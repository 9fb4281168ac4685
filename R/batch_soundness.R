# Soundness of a batch of least-squares fits: the routine forms sums of
# squares and cross-products in double precision. Models whose data lie
# near either end of the double range are fitted again scaled exactly by
# powers of two (batch_accuracy.R), which gives lm()'s answer wherever the
# statistics themselves are representable. What is left is a model whose
# statistics still overflowed (an RSS or TSS of Inf): it is reported as not
# fitted, with this reason, rather than as a fit with numbers that mean
# nothing.

batch_unsound_reason <- function() {
  "sums of squares overflow or underflow (values near the ends of the double range): rescale the data"
}

# Which fitted models are unsound: a non-finite statistic.
batch_unsound <- function(fits, x, y) {
  out <- logical(length(fits))
  fitted <- lengths(fits) == 8L
  stats <- native_batch_table(fits, fitted)
  if (!is.null(stats)) out[fitted] <- !is.finite(stats["rss", ]) | !is.finite(stats["tss", ])
  out
}
