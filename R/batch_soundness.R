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
# xmin / eps (its squares are subnormal and have lost digits). `look`, when
# given, marks the models whose sums of squares may be that small (see
# batch_tiny_sums()); the others are sound unless a statistic is not finite.
batch_unsound <- function(fits, x, y, look = NULL) {
  out <- logical(length(fits))
  tiny <- .Machine$double.xmin / .Machine$double.eps
  lost <- function(v) {
    s <- colSums(v * v)
    any(s < tiny & colSums(v != 0) > 0)
  }
  fitted <- which(lengths(fits) == 8L)
  if (!length(fitted)) return(out)
  stat <- function(name) unlist(lapply(fits[fitted], `[[`, name), use.names = FALSE)
  out[fitted] <- !is.finite(stat("rss")) | !is.finite(stat("tss"))
  check <- fitted[!out[fitted]]
  if (!is.null(look)) check <- check[look[check]]
  for (i in check) out[i] <- lost(as.matrix(y[[i]])) || (length(x[[i]]) && lost(x[[i]]))
  out
}

# The groups of rows in group order (order_groups()) in which a column of
# the design or the response has a sum of squares small enough to be
# looked at by batch_unsound(). The sums here are rowsum()'s, in double;
# colSums() there sums the same non-negative squares in long double, and
# the two differ by far less than the factor of two allowed.
batch_tiny_sums <- function(og) {
  tiny <- .Machine$double.xmin / .Machine$double.eps
  p <- ncol(og$x)
  y <- og$y
  dim(y) <- c(length(y), 1L)
  ss <- c(ordered_crossprods(og$x, og$codes, og$size, og$first, cbind(seq_len(p), seq_len(p))),
          ordered_crossprods(y, og$codes, og$size, og$first, cbind(1L, 1L)))
  look <- logical(length(og$size))
  for (s in ss) look <- look | s < 2 * tiny
  look
}
