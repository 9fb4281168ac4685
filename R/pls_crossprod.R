# X'X of a smooth's design from the non-zeros of its B-spline bases. A
# B-spline basis has degree + 1 non-zeros per row, in consecutive columns
# that its knots give: the rows whose windows start at the same columns
# (in every basis) share one small set of columns, and X'X is the sum of
# the small cross-products of those row groups, a few passes over the
# rows instead of the n p^2 / 2 multiply-adds of a dense crossprod(),
# which on big data costs as much as a native fit. Only the numbers that
# decide (which grid values are numerically meaningful) and those that
# search (the joint search of several smooths) come from it; the fit
# reported is the library's own.

# Where each row's non-zeros of a pspline_basis() term lie: the first
# column of a window one wider than the degree + 1 non-zeros (so that
# rounding at a knot cannot put one outside it), from the knot interval of
# the row's x; NULL for any other penalized variable, or when the basis's
# x does not match the rows.
basis_windows <- function(b, n) {
  if (!is_pspline_term(b)) return(NULL)
  x <- attr(b, "x")
  knots <- attr(b, "knots")
  degree <- attr(b, "degree")
  k <- column_width(b)
  if (length(x) != n || !is.numeric(knots) || length(degree) != 1L || anyNA(x)) return(NULL)
  width <- min(degree + 2L, k)
  inner <- if (isTRUE(attr(b, "intercept"))) knots else knots[-1L]
  start <- findInterval(x, inner) - degree - 1L
  list(start = pmin(pmax(start, 1L), k - width + 1L), width = width)
}

# X'X from row groups (`blocks`: one per penalized term, `cols` its
# columns and `where` from basis_windows()): each term's window with the
# unpenalized columns over the rows grouped by that window, and each pair
# of terms' windows over the rows grouped by both. Checked by one weighted
# pass over the design: the weighted column sums over the windows must be
# those of the whole design, to rounding, or some non-zero lay outside the
# windows and X'X is crossprod(x); so it is when a term is no such basis or
# the groups would be small.
design_crossprod <- function(x, blocks) {
  n <- nrow(x)
  p <- ncol(x)
  where <- lapply(blocks, `[[`, "where")
  if (!length(blocks) || n < 1000L || any(vapply(where, is.null, NA))) return(crossprod(x))
  sizes <- vapply(seq_along(blocks), function(j) {
    length(blocks[[j]]$cols) - where[[j]]$width + 1
  }, 0)
  if (max(sizes)^min(length(sizes), 2L) > n / 50) return(crossprod(x))
  window <- function(j, i) blocks[[j]]$cols[where[[j]]$start[i] + seq_len(where[[j]]$width) - 1L]
  free <- setdiff(seq_len(p), unlist(lapply(blocks, `[[`, "cols")))
  nf <- length(free)
  w <- 1 + ((seq_len(n) * 7919) %% 1009) / 1009
  xtx <- matrix(0, p, p)
  seen <- scale <- numeric(p)
  for (j in seq_along(blocks)) {
    for (rows in split(seq_len(n), where[[j]]$start)) {
      cols <- c(free, window(j, rows[1L]))
      sub <- x[rows, cols, drop = FALSE]
      cp <- crossprod(sub)
      # The unpenalized columns' own share once, from the first term.
      if (j > 1L && nf) cp[seq_len(nf), seq_len(nf)] <- 0
      xtx[cols, cols] <- xtx[cols, cols] + cp
      wr <- w[rows]
      own <- nf + seq_len(length(cols) - nf)
      seen[cols[own]] <- seen[cols[own]] + drop(crossprod(sub[, own, drop = FALSE], wr))
      scale[cols[own]] <- scale[cols[own]] + drop(crossprod(abs(sub[, own, drop = FALSE]), wr))
    }
    for (k in seq_len(j - 1L)) {
      key <- (where[[j]]$start - 1L) * as.integer(sizes[k]) + where[[k]]$start
      for (rows in split(seq_len(n), key)) {
        a <- window(j, rows[1L])
        b <- window(k, rows[1L])
        cp <- crossprod(x[rows, a, drop = FALSE], x[rows, b, drop = FALSE])
        xtx[a, b] <- xtx[a, b] + cp
        xtx[b, a] <- xtx[b, a] + t(cp)
      }
    }
  }
  if (nf) {
    whole <- drop(crossprod(x, w))
    seen[free] <- whole[free]
    scale[free] <- abs(whole[free])
  } else {
    whole <- drop(crossprod(x, w))
  }
  if (!all(abs(whole - seen) <= 1e-12 * scale)) return(crossprod(x))
  dimnames(xtx) <- list(colnames(x), colnames(x))
  attr(xtx, "windows") <- TRUE
  xtx
}

# sum(x[, j]^2) for each column, as that gives it: a column of a basis
# whose windows (checked by design_crossprod()) hold its non-zeros is summed
# over those rows alone, in row order. sum() adds in long double, where the
# zeros left out change nothing, so the sums are the same to the bit, and
# no column of a big design is copied whole. Other columns are copied one at
# a time: x * x would be a second copy of the design.
column_squares <- function(x, blocks = NULL) {
  p <- ncol(x)
  out <- numeric(p)
  done <- logical(p)
  for (b in blocks) {
    start <- b$where$start
    width <- b$where$width
    k <- length(b$cols)
    order_rows <- order(start, method = "radix")
    ends <- cumsum(tabulate(start, k))
    for (q in seq_len(k)) {
      first <- max(q - width + 1L, 1L)
      from <- if (first > 1L) ends[first - 1L] + 1L else 1L
      rows <- if (ends[q] >= from) sort(order_rows[from:ends[q]], method = "radix") else integer()
      out[b$cols[q]] <- sum(x[rows, b$cols[q]]^2)
      done[b$cols[q]] <- TRUE
    }
  }
  for (j in which(!done)) out[j] <- sum(x[, j]^2)
  out
}
