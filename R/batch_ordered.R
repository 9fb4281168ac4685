# Per-group sums over data whose rows are in group order (a stable radix
# order of the group codes: each group's rows follow one another, in their
# original order). Each sum is accumulated in double precision row by row,
# starting from zero, exactly as rowsum() accumulates it, so the values are
# rowsum()'s to the last bit; but no hashing of the codes is needed, and
# for the many small groups of a batch the work is a few vector operations
# per row position instead of one pass per product.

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

# ---- Coefficients of many small models at once
#
# The least-squares coefficients of many small designs of q columns, solved
# for all of them together: the normal equations summed row position by row
# position across the models, a Cholesky factorisation and solve in vector
# arithmetic over the models, then one step of iterative refinement on the
# residuals. A model is solved here only when its cross-products prove it
# well-conditioned, with columns of moderate magnitude (well_conditioned():
# a condition number of at most 10), the models that ols_solve() solves by
# one Cholesky solve without refinement; the refinement step makes these
# at least as accurate. Every other model (and every model longer than the
# walk pays for) is left NULL, for ols_solve(); so is every model when fewer
# than 64 of them (with `also` solved elsewhere) would be solved here.
batch_betas_together <- function(x, y, n, q, also = 0L) {
  m <- length(x)
  out <- vector("list", m)
  use <- which(n <= ordered_walk_max() & n >= q & lengths(y) == n)
  if (q == 0L || q > 8L || length(use) + also < 64L || !length(use)) return(out)
  x <- x[use]
  y <- y[use]
  n <- n[use]
  xv <- unlist(x, use.names = FALSE)
  yv <- unlist(y, use.names = FALSE)
  if (!is.double(xv) || !is.double(yv)) return(out)
  yb <- cumsum(c(0, n))[seq_along(n)]
  xb <- yb * q
  pairs <- upper_pairs(q)
  sums <- normal_sums(xv, yv, xb, yb, n, q, pairs)
  ss <- lapply(seq_len(q), function(j) sums$xtx[[upper_index(j, j)]])
  well <- well_conditioned(sums$xtx, ss, matrix(FALSE, length(n), q), n, q)
  fac <- cholesky_together(sums$xtx, q)
  beta <- solve_together(fac$L, sums$xty, q)
  step <- normal_sums(xv, yv, xb, yb, n, q, pairs, beta)$xty
  step <- solve_together(fac$L, step, q)
  ok <- fac$ok & well
  for (j in seq_len(q)) {
    beta[[j]] <- beta[[j]] + step[[j]]
    ok <- ok & is.finite(beta[[j]])
  }
  coefs <- matrix(unlist(beta, use.names = FALSE), q, byrow = TRUE)
  good <- which(ok)
  out[use[good]] <- split.default(coefs[, good], rep(seq_along(good), each = q))
  names(out) <- NULL
  out
}

# X'X (over `pairs`) and X'y of each model, or X'(y - X beta) when `beta`
# is given, summed in double row by row from the first row.
normal_sums <- function(xv, yv, xb, yb, n, q, pairs, beta = NULL) {
  m <- length(n)
  xtx <- if (is.null(beta)) rep(list(numeric(m)), nrow(pairs))
  xty <- rep(list(numeric(m)), q)
  live <- seq_len(m)
  whole <- TRUE
  nl <- n
  v <- vector("list", q)
  for (r in seq_len(max(n))) {
    if (r > 1L && !all(keep <- nl >= r)) {
      live <- live[keep]
      nl <- nl[keep]
      whole <- FALSE
      if (!is.null(beta)) beta <- lapply(beta, `[`, keep)
    }
    at <- (if (whole) xb else xb[live]) + r
    for (j in seq_len(q)) v[[j]] <- xv[at + (j - 1) * nl]
    w <- yv[(if (whole) yb else yb[live]) + r]
    if (!is.null(beta)) {
      fit <- v[[1L]] * beta[[1L]]
      for (j in seq_len(q)[-1L]) fit <- fit + v[[j]] * beta[[j]]
      w <- w - fit
    }
    if (whole) {
      for (j in seq_len(q)) xty[[j]] <- xty[[j]] + v[[j]] * w
      if (is.null(beta)) {
        for (k in seq_len(nrow(pairs))) {
          xtx[[k]] <- xtx[[k]] + v[[pairs[k, 1L]]] * v[[pairs[k, 2L]]]
        }
      }
    } else {
      for (j in seq_len(q)) xty[[j]][live] <- xty[[j]][live] + v[[j]] * w
      if (is.null(beta)) {
        for (k in seq_len(nrow(pairs))) {
          xtx[[k]][live] <- xtx[[k]][live] + v[[pairs[k, 1L]]] * v[[pairs[k, 2L]]]
        }
      }
    }
  }
  list(xtx = xtx, xty = xty)
}

# The Cholesky factor L (lower triangle, a list over the positions
# (j - 1) q + i of a q x q matrix) of each model's X'X, and whether every
# pivot was positive (and finite). With `reciprocal = TRUE` the factor is
# made as the native routine makes it, to the bit: each column below the
# pivot times the pivot's reciprocal rather than divided by it, and an
# infinite pivot let through, as the routine lets it.
cholesky_together <- function(xtx, q, reciprocal = FALSE) {
  at <- function(i, j) (j - 1L) * q + i
  L <- vector("list", q * q)
  ok <- TRUE
  for (j in seq_len(q)) {
    s <- xtx[[upper_index(j, j)]]
    for (k in seq_len(j - 1L)) s <- s - L[[at(j, k)]] * L[[at(j, k)]]
    good <- if (reciprocal) s > 0 else s > 0 & is.finite(s)
    good[is.na(good)] <- FALSE
    ok <- ok & good
    s[!good] <- 1
    ljj <- sqrt(s)
    L[[at(j, j)]] <- ljj
    r <- 1 / ljj
    for (i in seq_len(q)[-seq_len(j)]) {
      c_ij <- xtx[[upper_index(j, i)]]
      for (k in seq_len(j - 1L)) c_ij <- c_ij - L[[at(i, k)]] * L[[at(j, k)]]
      L[[at(i, j)]] <- if (reciprocal) c_ij * r else c_ij / ljj
    }
  }
  list(L = L, ok = ok)
}

# Solves L L' beta = b for each model.
solve_together <- function(L, b, q) {
  at <- function(i, j) (j - 1L) * q + i
  z <- vector("list", q)
  for (j in seq_len(q)) {
    s <- b[[j]]
    for (k in seq_len(j - 1L)) s <- s - L[[at(j, k)]] * z[[k]]
    z[[j]] <- s / L[[at(j, j)]]
  }
  beta <- vector("list", q)
  for (j in rev(seq_len(q))) {
    s <- z[[j]]
    for (i in seq_len(q)[-seq_len(j)]) s <- s - L[[at(i, j)]] * beta[[i]]
    beta[[j]] <- s / L[[at(j, j)]]
  }
  beta
}
