# Which columns of each group's design lm() would find aliased, for many
# groups at once. lm() drops a column when, after removing the part that the
# columns kept before it explain, less than 1e-7 of its norm is left (the
# pivoting QR of LINPACK's dqrdc2, tolerance 1e-7); a column of zeros is
# always dropped.
#
# Thousands of small groups make a per-group qr() the cost of the whole
# batch, so every group is first looked at through cross-products computed
# for all groups at once with rowsum():
#   - a column whose entries are all zero within the group is dropped;
#   - the rest is certified to have full rank with a margin when a Cholesky
#     factorisation of its scaled cross-product, shifted down by mu, succeeds
#     (vectorised over the groups). Success proves that the exact scaled
#     matrix has no eigenvalue below mu less the rounding of the products and
#     of the factorisation (bounded by the shift's second term), so every
#     column keeps more than sqrt(1e-10) = 1e-5 of its norm, a hundred times
#     lm()'s threshold: lm() keeps them all.
#   - The cross-product is taken over the group's first rows only (at most
#     head_rows(p)), scaled by the norms of the whole columns: adding rows
#     only adds a positive semi-definite matrix, so a certificate from the
#     first rows holds for all of them, and a large group costs little more
#     than its column norms. A group whose first rows are not enough is
#     looked at again with all its rows.
# A group that is still not certified (near or exactly rank-deficient,
# fewer rows than columns, overflowing products) is decided by qr() itself
# with lm()'s tolerance, which makes lm()'s own decision. The screen can
# thus only send a group to the exact test; it never declares full rank a
# design that is not.
#
#   x       the design of all groups (n x p), finite
#   codes   integer group codes 1..n_groups, one per row, each code present
#   rows    the per-group designs (a list of matrices with the columns of x),
#           used for the groups that need a closer look
# Returns an n_groups x p logical matrix, TRUE where the column is aliased.
batch_aliased <- function(x, codes, n_groups, rows) {
  p <- ncol(x)
  if (p == 0L || n_groups == 0L) return(matrix(FALSE, n_groups, p))
  n_g <- tabulate(codes, n_groups)
  k <- head_rows(p)
  if (!is.unsorted(codes)) {
    # Rows in group order: the same sums, walked position by position.
    first <- cumsum(c(1, n_g))[seq_len(n_groups)]
    whole <- all(n_g <= 4L * k)
    gram <- ordered_crossprods(x, codes, n_g, first, upper_pairs(p),
                               upto = if (whole) max(n_g) else k)
    ss <- if (!whole) ordered_crossprods(x, codes, n_g, first, cbind(seq_len(p), seq_len(p)))
    return(screen_aliased(gram, ss, n_g, n_g <= k, rows))
  }
  # The first rows pay only when some group is much longer than them.
  if (all(n_g <= 4L * k)) {
    gram <- group_crossprods(x, codes, n_groups)
    ss <- NULL
  } else {
    # Position of each row within its group, in the order of the rows.
    o <- order(codes, method = "radix")
    start <- cumsum(c(1L, n_g))[codes[o]]
    pos <- integer(length(codes))
    pos[o] <- seq_along(codes) - start + 1L
    head <- pos <= k
    gram <- group_crossprods(x[head, , drop = FALSE], codes[head], n_groups)
    ss <- rowsum(x * x, codes, reorder = TRUE)
    ss <- lapply(seq_len(p), function(j) ss[, j])
  }
  screen_aliased(gram, ss, n_g, n_g <= k, rows)
}

# How many first rows of a group the screen looks at.
head_rows <- function(p) 4L * p + 16L

# The screen and its fall-backs, from the cross-products of each group's
# first rows (`gram`, over the upper triangle), the sums of squares of its
# whole columns (`ss`, a list over the columns; NULL when `gram` covers all
# rows), whether `gram` covers all rows (`full`) and the group designs.
screen_aliased <- function(gram, ss, n_g, full, rows) {
  p <- (sqrt(8 * length(gram) + 1) - 1) / 2
  m <- length(n_g)
  if (is.null(ss)) ss <- lapply(seq_len(p), function(j) gram[[upper_index(j, j)]])
  zero <- matrix(unlist(lapply(ss, function(v) v == 0), use.names = FALSE), m, p)
  # A zero sum of squares means zero entries unless their squares
  # underflowed; such groups are left to the exact test.
  underflow <- rep(FALSE, m)
  for (g in which(.rowSums(zero, m, p) > 0)) {
    if (any(rows[[g]][, zero[g, ]] != 0)) underflow[g] <- TRUE
  }
  certified <- certify_full_rank(gram, ss, zero, n_g, p) & !underflow & n_g >= p
  out <- zero
  out[!certified, ] <- FALSE
  for (g in which(!certified)) {
    x <- rows[[g]]
    again <- !full[g] && !underflow[g] && n_g[g] >= p
    if (again) {
      cp <- crossprod(x)
      again <- certify_full_rank(as.list(cp[upper.tri(cp, diag = TRUE)]), as.list(diag(cp)),
                                 matrix(zero[g, ], 1L), n_g[g], p)
    }
    out[g, ] <- if (again) zero[g, ] else lm_aliased(x)
  }
  # The same cross-products also show which groups are well-conditioned
  # enough for the native statistics to be as accurate as lm()'s (see
  # batch_accuracy()): attribute "well_conditioned".
  attr(out, "well_conditioned") <- certified & well_conditioned(gram, ss, zero, n_g, p)
  out
}

# Position of entry (j, k), j <= k, of a p x p symmetric matrix stored by
# its upper triangle column by column.
upper_index <- function(j, k) (k - 1L) * k / 2L + j

# The cross-products of the columns of x within each group: a list over the
# upper triangle (j <= k, column by column) of vectors with one entry per
# group. The products go to rowsum() in blocks of about two million values (16
# MB: larger fresh allocations cost their page faults), so that wide
# designs do not need n x p(p+1)/2 values at once.
group_crossprods <- function(x, codes, n_groups) {
  p <- ncol(x)
  n <- nrow(x)
  pairs <- cbind(j = sequence(seq_len(p)), k = rep(seq_len(p), seq_len(p)))
  per_block <- max(1L, floor(2e6 / max(n, 1L)))
  out <- vector("list", nrow(pairs))
  for (start in seq.int(1L, nrow(pairs), by = per_block)) {
    idx <- start:min(nrow(pairs), start + per_block - 1L)
    prods <- x[, pairs[idx, "j"], drop = FALSE] * x[, pairs[idx, "k"], drop = FALSE]
    sums <- rowsum(prods, codes, reorder = TRUE)
    if (nrow(sums) != n_groups) stop("internal error: a group without rows")
    for (i in seq_along(idx)) out[[idx[i]]] <- sums[, i]
  }
  out
}

# TRUE for the groups whose cross-product matrix `gram`, without its zero
# columns, is proven positive definite with its smallest eigenvalue above
# `margin` after scaling by the column sums of squares `d` (those of all rows,
# which may be more than `gram` covers).
certify_full_rank <- function(gram, d, zero, n_g, p, margin = 1e-10) {
  eps <- .Machine$double.eps
  # The margin of the certificate, plus a bound on the rounding of the
  # products summed over n_g rows and of a Cholesky factorisation of order p.
  mu <- margin + 4 * p * (n_g + p + 2) * eps
  # Zero columns are replaced by unit columns orthogonal to the rest. With
  # `zero` NULL there are none, and the masks (a vector operation each) are
  # left out: the same values.
  none <- is.null(zero)
  scale <- lapply(seq_len(p), function(j) 1 / sqrt(if (none) d[[j]] else d[[j]] + zero[, j]))
  shifted <- vector("list", p * (p + 1L) / 2L)
  for (j in seq_len(p)) {
    v <- gram[[upper_index(j, j)]] * scale[[j]]^2 - mu
    shifted[[upper_index(j, j)]] <- if (none) v else v * !zero[, j] + zero[, j]
    for (i in seq_len(p)[-seq_len(j)]) {
      v <- gram[[upper_index(j, i)]] * scale[[j]] * scale[[i]]
      shifted[[upper_index(j, i)]] <- if (none) v else v * !(zero[, j] | zero[, i])
    }
  }
  rep_len(TRUE, length(n_g)) & cholesky_together(shifted, p)$ok
}

# lm()'s own decision for one design: the columns that the pivoting QR with
# lm()'s tolerance puts beyond the rank. A design that qr() cannot take
# (non-finite values) is left whole; the fit then fails and says why.
lm_aliased <- function(x) {
  out <- rep(FALSE, ncol(x))
  if (nrow(x) == 0L) return(out)
  dropped <- aliased_columns(x)
  if (!anyNA(dropped)) out[dropped] <- TRUE
  out
}
