# Many small models fitted together: the statistics of every small model
# of a formula batch computed at once, in vector arithmetic over the
# models, with each floating-point operation of the routine's least-squares
# core made in the same order (sums from 0.0 over the rows in order, the
# Cholesky factor by the reciprocal of each pivot, the two triangular
# solves by division, then the residual and total sums of squares), so that
# the statistics are those the routine gives, to the last bit. R's vector
# arithmetic rounds each operation to double (no fused multiply-add); sum()
# and friends are not used, as they accumulate in long double.
#
# Building thousands of small matrices for the routine, and its thousands of
# result lists, cost more than the fits themselves; here the models are
# read from the design in one reordering of its rows, with the r-th rows of
# all models side by side, so that each operation is one vector operation
# over the models. The same pass gives what the rest of the batch needs:
# the aliasing certificate and the conditioning test (batch_aliasing.R,
# batch_accuracy.R) from the full cross-products, and the coefficients as
# batch_betas_together() solves them. A model that is not certified, or
# whose statistics the single fit would refine, is left to the routine.

# The groups of the grouping values `g` (no missing values): the rows in
# group order (a stable radix order), each group's first position in it and
# size, and the level names, which are those of factor(g) (the levels that
# occur, in their order, for a factor; sorted values for whole numbers;
# group_factor() for the rest, as strings sort by the locale).
group_runs <- function(g) {
  if (length(dim(g)) == 2L) g <- g[, 1L]
  labels <- NULL
  if (is.factor(g)) {
    labels <- levels(g)
    key <- as.integer(g)
  } else if (!is.object(g) && (is.integer(g) || is.logical(g) ||
                               (is.double(g) && all(abs(g) < 1e15) && all(g == trunc(g))))) {
    key <- g
  } else {
    f <- group_factor(g)
    labels <- levels(f)
    key <- as.integer(f)
  }
  n <- length(key)
  o <- order(key, method = "radix")
  sorted <- key[o]
  first <- if (n) c(1L, which(sorted[-1L] != sorted[-n]) + 1L) else integer()
  size <- diff(c(first, n + 1L))
  at <- sorted[first]
  levels <- if (is.null(labels)) as.character(at) else labels[at]
  list(order = o, first = first, size = size, levels = levels)
}

# Positions in the design (rows in the order `o`) of the rows of groups `i`,
# group after group.
group_rows <- function(o, first, size, i) {
  o[rep.int(first[i] - 1L, size[i]) + sequence(size[i])]
}

# The Cholesky factor of each model's X'X (`xtx` over the upper triangle) as
# the routine computes it: each pivot less the squares of the row before
# it, one at a time, then the column below it times the pivot's reciprocal.
# A list over the positions (j - 1) q + i, and whether each pivot was
# positive.
cholesky_reciprocal <- function(xtx, q) {
  at <- function(i, j) (j - 1L) * q + i
  L <- vector("list", q * q)
  ok <- TRUE
  for (j in seq_len(q)) {
    d <- xtx[[upper_index(j, j)]]
    for (k in seq_len(j - 1L)) d <- d - L[[at(j, k)]] * L[[at(j, k)]]
    good <- d > 0
    good[is.na(good)] <- FALSE
    ok <- ok & good
    d[!good] <- 1
    ljj <- sqrt(d)
    L[[at(j, j)]] <- ljj
    r <- 1 / ljj
    for (i in seq_len(q)[-seq_len(j)]) {
      s <- xtx[[upper_index(j, i)]]
      for (k in seq_len(j - 1L)) s <- s - L[[at(i, k)]] * L[[at(j, k)]]
      L[[at(i, j)]] <- s * r
    }
  }
  list(L = L, ok = ok)
}

# Sums over the row positions of models stored position after position:
# the rows at position r of the `len[r]` models still that long are
# contiguous, and the models are in decreasing order of size, so that the
# models still summing are always the first ones. `step(r, acc, per)`
# returns the accumulators `acc` with position r added, `per` being
# per-model values cut to the models still summing. A model's sums are put
# aside when its rows end, so that every step works on whole vectors.
walk_positions <- function(len, acc, per, step) {
  out <- acc
  cur <- len[1L]
  for (r in seq_along(len)) {
    l <- len[r]
    if (l < cur) {
      ended <- (l + 1L):cur
      for (a in seq_along(acc)) {
        out[[a]][ended] <- acc[[a]][ended]
        acc[[a]] <- acc[[a]][seq_len(l)]
      }
      per <- lapply(per, `[`, seq_len(l))
      cur <- l
    }
    acc <- step(r, acc, per)
  }
  for (a in seq_along(acc)) out[[a]][seq_len(cur)] <- acc[[a]]
  out
}

# The models of a formula batch fitted together, where that is possible: the
# groups with at most ordered_walk_max() rows and at least p + 2, designs of
# at most 8 columns, certified of full rank and well-conditioned (as the
# screen and batch_accuracy() certify them, here from all their rows), and
# with sums of squares that batch_accuracy() leaves as the routine gives
# them.
#   x, y    the design and response in the order of the data
#   runs    from group_runs()
# Returns `done` (the groups fitted here), their statistics `stats` (columns
# as the routine names them, one row per group, NA elsewhere) and their
# coefficients `beta` (a groups x columns matrix) when they are solved
# together (see batch_betas_together()).
fit_together <- function(x, y, runs) {
  m <- length(runs$size)
  p <- ncol(x)
  size <- runs$size
  out <- list(done = logical(m))
  use <- which(size <= ordered_walk_max() & size >= p + 2L)
  if (p == 0L || p > 8L || !length(use) || !is.double(x)) return(out)
  # The models longest first; `len[r]` of them have an r-th row.
  w <- use[order(size[use], decreasing = TRUE, method = "radix")]
  n_w <- size[w]
  count <- length(w)
  len <- rev(cumsum(rev(tabulate(n_w, n_w[1L]))))
  start <- c(0, cumsum(as.double(len)))
  first <- runs$first[w]
  # The rows position after position, as one reordering of the data.
  at <- unlist(lapply(seq_along(len), function(r) first[seq_len(len[r])] + (r - 1L)),
               use.names = FALSE)
  rows <- runs$order[at]
  xw <- x[rows, , drop = FALSE]
  yw <- as.vector(y)[rows]
  N <- as.double(length(rows))
  slice <- function(r, j) {
    o <- (j - 1) * N + start[r]
    xw[(o + 1):(o + len[r])]
  }
  yslice <- function(r) yw[(start[r] + 1):(start[r] + len[r])]

  # X'X, X'y and the sum of y, each from 0.0 row after row.
  pairs <- upper_pairs(p)
  np <- nrow(pairs)
  zeros <- numeric(count)
  sums <- walk_positions(len, rep(list(zeros), np + p + 1L), list(), function(r, acc, per) {
    v <- lapply(seq_len(p), function(j) slice(r, j))
    yr <- yslice(r)
    for (k in seq_len(np)) acc[[k]] <- acc[[k]] + v[[pairs[k, 1L]]] * v[[pairs[k, 2L]]]
    for (j in seq_len(p)) acc[[np + j]] <- acc[[np + j]] + v[[j]] * yr
    acc[[np + p + 1L]] <- acc[[np + p + 1L]] + yr
    acc
  })
  xtx <- sums[seq_len(np)]
  xty <- sums[np + seq_len(p)]
  sum_y <- sums[[np + p + 1L]]

  # The certificates, from the full cross-products: no column of zeros,
  # full rank with lm()'s margin and more, condition number at most 10.
  ss <- lapply(seq_len(p), function(j) xtx[[upper_index(j, j)]])
  zero <- matrix(unlist(lapply(ss, function(v) v == 0), use.names = FALSE), count, p)
  none <- matrix(FALSE, count, p)
  good <- .rowSums(zero, count, p) == 0 &
    certify_full_rank(xtx, ss, zero, n_w, p) & well_conditioned(xtx, ss, none, n_w, p)
  good[is.na(good)] <- FALSE

  # The routine's solve, and batch_betas_together()'s.
  fac <- cholesky_reciprocal(xtx, p)
  beta <- solve_together(fac$L, xty, p)
  div <- cholesky_together(xtx, p)
  beta2 <- solve_together(div$L, xty, p)
  nd <- as.double(n_w)
  mean_y <- sum_y / nd

  # The residual and total sums of squares, and X'(y - X beta2) for the
  # refinement of beta2, row after row.
  res <- walk_positions(len, rep(list(zeros), 2L + p), c(beta, beta2, list(mean_y)),
                        function(r, acc, per) {
    v <- lapply(seq_len(p), function(j) slice(r, j))
    yr <- yslice(r)
    f <- v[[1L]] * per[[1L]]
    g <- v[[1L]] * per[[p + 1L]]
    for (j in seq_len(p)[-1L]) {
      f <- f + v[[j]] * per[[j]]
      g <- g + v[[j]] * per[[p + j]]
    }
    e <- yr - f
    acc[[1L]] <- acc[[1L]] + e * e
    d <- yr - per[[2L * p + 1L]]
    acc[[2L]] <- acc[[2L]] + d * d
    e2 <- yr - g
    for (j in seq_len(p)) acc[[2L + j]] <- acc[[2L + j]] + v[[j]] * e2
    acc
  })
  rss <- res[[1L]]
  tss <- res[[2L]]
  step <- solve_together(div$L, res[2L + seq_len(p)], p)
  coefs <- matrix(0, count, p)
  finite <- TRUE
  for (j in seq_len(p)) {
    coefs[, j] <- beta2[[j]] + step[[j]]
    finite <- finite & is.finite(coefs[, j])
  }

  # The routine's statistics from its sums.
  pd <- as.double(p)
  r2 <- numeric(count)
  pos <- tss > 0
  r2[pos] <- 1 - rss[pos] / tss[pos]
  r2[!(r2 > 0) | is.na(r2)] <- 0
  p_value <- rep(NA_real_, count)
  df1 <- max(pd, 2) - 1
  df2 <- nd - pd
  f <- ((tss - rss) / df1) / (rss / df2)
  test <- pos & rss > 0 & is.finite(f) & f > 0
  test[is.na(test)] <- FALSE
  p_value[test] <- stats::pf(f[test], df1, df2[test], lower.tail = FALSE)
  aic <- rep(NA_real_, count)
  has <- rss > 0
  has[is.na(has)] <- FALSE
  aic[has] <- nd[has] * (log(rss[has] / nd[has]) + 1.8378770664093453 + 1) + (pd + pd)

  # batch_accuracy() fits again a model whose sums of squares are not
  # finite or whose total is tiny; those and the uncertified go the
  # routine's way.
  keep <- good & fac$ok & div$ok & finite &
    is.finite(rss) & is.finite(tss) & tss > 2^(-2 * scale_limit)
  keep[is.na(keep)] <- FALSE
  idx <- w[keep]
  done <- logical(m)
  done[idx] <- TRUE
  stat <- function(v, na = NA_real_) {
    s <- rep(na, m)
    s[idx] <- v[keep]
    s
  }
  beta_out <- matrix(NA_real_, m, p)
  beta_out[idx, ] <- coefs[keep, , drop = FALSE]
  list(done = done,
       stats = batch_stats_frame(ok = stat(rep(TRUE, count), NA), n = stat(n_w, NA_integer_),
                                 p = stat(rep(p, count), NA_integer_), rss = stat(rss),
                                 tss = stat(tss), r_squared = stat(r2), aic = stat(aic),
                                 p_value = stat(p_value)),
       beta = beta_out)
}

# The statistics of a batch as a data frame with the routine's names, one
# row per model.
batch_stats_frame <- function(ok, n, p, rss, tss, r_squared, aic, p_value) {
  out <- list(ok = ok, n = as.integer(n), p = as.integer(p), rss = rss, tss = tss,
              r_squared = r_squared, aic = aic, p_value = p_value)
  attr(out, "row.names") <- .set_row_names(length(ok))
  class(out) <- "data.frame"
  out
}
