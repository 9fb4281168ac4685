# Linearly dependent (aliased) columns of a design, decided as lm() decides
# them: lm() fits through qr(x, tol = 1e-7) (LINPACK, limited pivoting) and
# gives NA coefficients to the columns that the decomposition moves beyond
# its rank. A full QR costs more than the whole native fit on big data, so
# full rank is first proven on a sample of rows; only a sample that cannot
# prove it sends the design to the full QR.
#
# Why a sample proves full rank: for any subset of rows, the residual of
# column j after projection on the columns before it is no larger than on
# all rows. lm() calls column j aliased when that residual is below tol
# times the column's norm over all rows; the sample confirms full rank only
# when every column's residual on the sampled rows is at least 100 * tol
# times its norm over ALL rows, so on all rows it is larger still and lm()
# keeps every column (the factor 100 covers rounding). The norms over all
# rows cost one pass over the design; the sample never hides a dependency,
# it can only fail to confirm, and then the full QR decides. The sampled
# rows are spread evenly over the data, so data sorted by a factor do not
# defeat the sample.

# Indices of the columns of the numeric matrix `x` that lm() would drop
# (give NA coefficients), in increasing order; integer(0) when the design has
# full column rank. Usable for any design, one model at a time. A design with
# non-finite values (which qr() refuses) gives NA_integer_ when they are
# seen; the sample alone may prove full rank without seeing them.
aliased_columns <- function(x, tol = 1e-7) {
  n <- nrow(x)
  p <- ncol(x)
  if (p == 0L) return(integer(0))
  m <- max(4L * p, 500L)
  if (n > 2L * m) {
    rows <- as.integer(floor(seq(0, n - 1, length.out = m))) + 1L
    if (full_rank_on_rows(x, rows, tol * 100)) return(integer(0))
  }
  if (!all_finite(x)) return(NA_integer_)
  q <- qr(x, tol = tol)
  if (q$rank == p) return(integer(0))
  sort(q$pivot[seq.int(q$rank + 1L, p)])
}

# TRUE when the rows `rows` of `x` prove full column rank at tolerance `tau`:
# each column's residual on those rows, after projection on the columns
# before it, is at least `tau` times its norm over all rows. FALSE means
# "not proven". The norms over all rows are bounded first from the
# Frobenius norm of the design (one pass, no copy): a column's mass outside
# the sample is at most the whole design's; a column that this bound does
# not clear gets its own norm computed. A column that fails on the sample,
# as a dummy of a rare factor level does, gets a second chance with rows
# where it is not zero added. Magnitudes near the ends of the double range
# prove nothing.
full_rank_on_rows <- function(x, rows, tau) {
  p <- ncol(x)
  xs <- x[rows, , drop = FALSE]
  if (!all(is.finite(xs))) return(FALSE)
  big <- col_maxabs(xs)
  if (any(!(big > 2^-scale_limit & big < 2^scale_limit))) return(FALSE)
  sample_ss <- colSums(xs * xs)
  rest <- norm(x, "F")^2 * (1 + 1e-10) - sum(sample_ss)
  if (!is.finite(rest)) return(FALSE)
  norm_bound <- sqrt(sample_ss + max(rest, 0))
  exact <- rep(FALSE, p)
  repeat {
    short <- residual_short(xs, tau * norm_bound)
    if (anyNA(short)) return(FALSE)
    if (!length(short)) return(TRUE)
    if (all(exact[short])) break
    for (j in short[!exact[short]]) norm_bound[j] <- sqrt(sum(x[, j]^2))
    exact[short] <- TRUE
    if (!all(is.finite(norm_bound))) return(FALSE)
  }
  extra <- unlist(lapply(short, function(j) utils::head(which(x[, j] != 0), p)))
  extra <- setdiff(extra, rows)
  if (!length(extra)) return(FALSE)
  xs <- x[c(rows, extra), , drop = FALSE]
  if (!all(is.finite(xs))) return(FALSE)
  identical(residual_short(xs, tau * norm_bound), integer(0))
}

# The columns of `xs` whose residual after projection on the columns before
# them (|R[j, j]| of its QR decomposition, unpivoted) is below `bound`; NA
# when the decomposition pivoted (a column with no residual at all).
residual_short <- function(xs, bound) {
  q <- qr(xs, tol = 0)
  p <- ncol(xs)
  if (q$rank < p || any(q$pivot != seq_len(p))) return(NA_integer_)
  which(!(abs(diag(q$qr)[seq_len(p)]) >= bound))
}
