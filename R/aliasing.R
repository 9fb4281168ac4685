# Linearly dependent (aliased) columns of a design, decided as lm() decides
# them: lm() fits through qr(x, tol = 1e-7) (LINPACK, limited pivoting) and
# gives NA coefficients to the columns that the decomposition moves beyond
# its rank. A full QR costs more than the whole native fit on big data, so
# full rank is first proven on a sample of rows; only a sample that cannot
# prove it sends the design to the full QR.
#
# Why a sample proves full rank: for any subset of rows, the residual of
# column j after projection on the columns before it is no larger than on
# all rows, so a subset of full rank means a full design of full rank. lm()
# calls column j aliased when that residual is below tol times the column's
# norm over all rows; the sample must show a residual above tol * 100 *
# sqrt(n / m) times the column's norm over the m sampled rows, so lm() could
# only disagree if the column's mean square over all rows exceeded its mean
# square over the sample by a factor of 10^4. The sampled rows are spread
# evenly over the data, so data sorted by a factor do not defeat the sample.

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
    if (full_rank_on_rows(x, rows, tol * 100 * sqrt(n / m))) return(integer(0))
  }
  if (!all_finite(x)) return(NA_integer_)
  q <- qr(x, tol = tol)
  if (q$rank == p) return(integer(0))
  sort(q$pivot[seq.int(q$rank + 1L, p)])
}

# TRUE when the rows `rows` of `x` prove full column rank at tolerance `tau`;
# FALSE means "not proven". A column that fails on the sample, as a dummy of a
# rare factor level does, gets a second chance with rows where it is not
# zero added.
full_rank_on_rows <- function(x, rows, tau) {
  p <- ncol(x)
  xs <- x[rows, , drop = FALSE]
  if (!all(is.finite(xs))) return(FALSE)
  q <- qr(xs, tol = tau)
  if (q$rank == p) return(TRUE)
  failed <- q$pivot[seq.int(q$rank + 1L, p)]
  extra <- unlist(lapply(failed, function(j) utils::head(which(x[, j] != 0), p)))
  extra <- setdiff(extra, rows)
  if (!length(extra)) return(FALSE)
  xs <- x[c(rows, extra), , drop = FALSE]
  if (!all(is.finite(xs))) return(FALSE)
  qr(xs, tol = tau)$rank == p
}
