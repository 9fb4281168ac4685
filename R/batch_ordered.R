# Per-group sums over data whose rows are in group order (a stable radix
# order of the group codes: each group's rows follow one another, in their
# original order). Each sum is accumulated in double precision row by row,
# starting from zero, exactly as rowsum() accumulates it, so the values are
# rowsum()'s to the last bit; but no hashing of the codes is needed, and
# for the many small groups of a batch the work is a few vector operations
# per row position instead of one pass per product.

# Groups in order: the rows reordered once, with each group's first row and
# size. `codes` are 1..n_groups, each present.
order_groups <- function(x, y, codes, n_groups) {
  n <- nrow(x)
  if (is.unsorted(codes)) {
    o <- order(codes, method = "radix")
    x <- x[o + rep(seq.int(0, by = n, length.out = ncol(x)), each = n)]
    dim(x) <- c(n, length(x) %/% max(n, 1L))
    y <- as.vector(y)[o]
    codes <- codes[o]
  }
  size <- tabulate(codes, n_groups)
  list(x = x, y = y, codes = codes, size = size, first = cumsum(c(1, size))[seq_len(n_groups)])
}

# The longest stretch of row positions worth walking position by position;
# longer groups are summed by rowsum(), which gives the same values.
ordered_walk_max <- function() 64L

# Sums within each group of products of columns of `x` (n x p, in group
# order), over each group's first `upto` rows: a list over `pairs` (rows
# j, k of a two-column matrix) of vectors with one entry per group.
ordered_crossprods <- function(x, codes, size, first, pairs, upto = max(size)) {
  m <- length(size)
  n <- as.double(nrow(x))
  upto <- min(upto, max(c(size, 0L)))
  if (upto > ordered_walk_max()) {
    head <- if (upto >= max(size)) NULL else (seq_along(codes) - first[codes] + 1) <= upto
    out <- vector("list", nrow(pairs))
    for (q in seq_len(nrow(pairs))) {
      v <- x[, pairs[q, 1L]] * x[, pairs[q, 2L]]
      if (!is.null(head)) v <- v[head]
      out[[q]] <- as.vector(rowsum(v, if (is.null(head)) codes else codes[head], reorder = TRUE))
    }
    return(out)
  }
  out <- rep(list(numeric(m)), nrow(pairs))
  cols <- sort(unique(as.vector(pairs)))
  at <- first
  live <- seq_len(m)
  whole <- TRUE
  for (r in seq_len(upto)) {
    if (r > 1L && !all(keep <- size[live] >= r)) {
      live <- live[keep]
      at <- at[keep]
      whole <- FALSE
    }
    v <- vector("list", ncol(x))
    for (j in cols) v[[j]] <- x[at + (j - 1) * n]
    for (q in seq_len(nrow(pairs))) {
      prod <- v[[pairs[q, 1L]]] * v[[pairs[q, 2L]]]
      if (whole) {
        out[[q]] <- out[[q]] + prod
      } else {
        out[[q]][live] <- out[[q]][live] + prod
      }
    }
    at <- at + 1
  }
  out
}

# The pairs of the upper triangle of p columns, column by column, in the
# order of upper_index().
upper_pairs <- function(p) cbind(sequence(seq_len(p)), rep(seq_len(p), seq_len(p)))
