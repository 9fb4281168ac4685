# Unpenalized columns that add nothing to the model: a parametric term that
# the smooths already span unpenalized (`y ~ x + pspline_basis(x)`, whose
# straight line in x the smooth leaves free), or that repeats another
# unpenalized column. X'X + lambda S is then singular at every lambda, yet
# the fitted values are determined: they are those of the model without
# that column. The column is dropped, as lm() drops an aliased column, and
# its coefficient is NA. Penalized columns are never dropped: that would
# change the smooth.
#
# The directions no lambda penalizes are the unpenalized columns and, within
# the penalized columns, the null space of their penalty (a smooth's
# straight line for a second-order difference penalty). The intercept
# comes first, the design's columns along that null space next and the
# other unpenalized columns after them, in their order, and lm's pivoted QR
# (aliased_columns(), with its proof of full rank on a sample of rows)
# decides which unpenalized columns lie in the span of those before them.

# The design, penalty and penalized blocks without the unpenalized columns
# that are aliased, and `aliased`: one flag per column of the design given,
# named as its coefficients.
pls_drop_free_aliased <- function(x, penalty, blocks = NULL) {
  nm <- coef_names(x)
  aliased <- stats::setNames(logical(ncol(x)), nm)
  same <- list(x = x, penalty = penalty, blocks = blocks, aliased = aliased)
  dropped <- pls_free_aliased(x, penalty)
  if (!length(dropped)) return(same)
  aliased[dropped] <- TRUE
  kept <- which(!aliased)
  xk <- x[, kept, drop = FALSE]
  colnames(xk) <- nm[kept]
  for (a in c("assign", "contrasts")) {
    v <- attr(x, a)
    if (!is.null(v)) attr(xk, a) <- if (a == "assign") v[kept] else v
  }
  pk <- penalty[kept, kept, drop = FALSE]
  for (j in seq_along(blocks)) blocks[[j]]$cols <- match(blocks[[j]]$cols, kept)
  list(x = xk, penalty = pk, blocks = blocks, aliased = aliased)
}

# The unpenalized columns of `x` that lie in the span of the unpenalized
# directions before them, in increasing order (integer(0) when none).
pls_free_aliased <- function(x, penalty) {
  penalized <- rowSums(penalty != 0) > 0
  free <- which(!penalized)
  # Without a penalty there is no smooth to span anything: a design of
  # dependent columns then fails with its reason.
  if (!length(free) || !any(penalized)) return(integer(0))
  e <- eigen(penalty[penalized, penalized, drop = FALSE], symmetric = TRUE)
  zero <- abs(e$values) <= 1e-10 * max(abs(e$values))
  m <- sum(zero)
  # The intercept (a column constant on rows spread over the data) comes
  # first, so that it is kept and the smooths' free directions are judged
  # beside it. The order only decides which of dependent columns is
  # dropped, so a sample of rows is enough to choose it.
  rows <- unique(as.integer(round(seq(1, nrow(x), length.out = min(nrow(x), 1000L)))))
  constant <- vapply(free, function(j) {
    v <- x[rows, j]
    length(v) > 0L && isTRUE(v[1L] != 0) && all(v == v[1L])
  }, NA)
  first <- free[constant]
  rest <- free[!constant]
  k <- length(first)
  # A lone intercept comes first and is kept: nothing to decide.
  if (!length(rest) && k <= 1L) return(integer(0))
  # The columns in that order in one pass over the design; a unit vector
  # picks a column exactly (the design is finite).
  pick <- matrix(0, ncol(x), m + length(free))
  pick[cbind(first, seq_len(k))] <- 1
  pick[penalized, k + seq_len(m)] <- e$vectors[, zero, drop = FALSE]
  pick[cbind(rest, k + m + seq_along(rest))] <- 1
  dropped <- aliased_columns(x %*% pick)
  # Non-finite values, or a smooth's own free directions aliased (among
  # themselves or with the intercept): no unpenalized column to blame, and
  # the fit says why.
  if (anyNA(dropped) || any(dropped > k & dropped <= k + m)) return(integer(0))
  sort(c(first, rest)[ifelse(dropped <= k, dropped, dropped - m)])
}
