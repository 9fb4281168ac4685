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
    key <- if (is.logical(g)) as.integer(g) else g
  } else {
    f <- group_factor(g)
    labels <- levels(f)
    key <- as.integer(f)
  }
  n <- length(key)
  if (!n) return(list(order = integer(), first = integer(), size = integer(),
                      levels = if (is.null(labels)) character() else labels[0L]))
  low <- min(key)
  span <- as.double(max(key)) - low + 1
  if (span <= 2 * n + 1024) {
    # Whole numbers over a short range: the groups and their sizes by
    # counting, the rows in order by a radix sort of small integers.
    k <- if (low == 1) as.integer(key) else as.integer(key - (low - 1))
    counts <- tabulate(k, span)
    used <- which(counts > 0L)
    size <- counts[used]
    at <- low - 1 + used
    o <- order(k, method = "radix")
  } else {
    o <- order(key, method = "radix")
    sorted <- key[o]
    first <- c(1L, which(sorted[-1L] != sorted[-n]) + 1L)
    size <- diff(c(first, n + 1L))
    at <- sorted[first]
  }
  first <- cumsum(c(1L, size))[seq_along(size)]
  levels <- if (!is.null(labels)) labels[at] else if (is.logical(g)) {
    as.character(as.logical(at))
  } else as.character(if (is.integer(g)) as.integer(at) else as.double(at))
  list(order = o, first = first, size = size, levels = levels)
}

# Positions in the design (rows in the order `o`) of the rows of groups `i`,
# group after group.
group_rows <- function(o, first, size, i) {
  o[rep.int(first[i] - 1L, size[i]) + sequence(size[i])]
}

# Sums over the row positions of models stored position after position:
# the rows at position r of the `len[r]` models still that long are
# contiguous, and the models are in decreasing order of size, so that the
# models still summing are always the first ones. `step(r, acc, per)`
# returns the accumulators `acc` with position r added, `per` being
# per-model values cut to the models still summing. A model's sums are put
# aside when its rows end, so that every step works on whole vectors.
walk_positions <- function(len, acc, per, step) {
  ended <- list()
  cur <- len[1L]
  for (r in seq_along(len)) {
    l <- len[r]
    if (l < cur) {
      ended[[length(ended) + 1L]] <- lapply(acc, `[`, (l + 1L):cur)
      acc <- lapply(acc, `[`, seq_len(l))
      per <- lapply(per, `[`, seq_len(l))
      cur <- l
    }
    acc <- step(r, acc, per)
  }
  # The models that ended first are the last ones.
  for (e in rev(ended)) acc <- .mapply(c, list(acc, e), NULL)
  acc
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
# coefficients `beta` (a groups x columns matrix) as batch_betas_together()
# solves them.
fit_together <- function(x, y, runs, chunk = NULL) {
  m <- length(runs$size)
  p <- ncol(x)
  size <- runs$size
  out <- list(done = logical(m))
  use <- which(size <= ordered_walk_max() & size >= p + 2L)
  if (p == 0L || p > 8L || !length(use) || !is.double(x)) return(out)
  # The models longest first, in pieces of `chunk` models, whose vectors
  # stay in the cache.
  w <- use[order(size[use], decreasing = TRUE, method = "radix")]
  if (is.null(chunk)) chunk <- together_chunk(length(w))
  k <- ceiling(length(w) / chunk)
  ends <- round(seq_len(k) * (length(w) / k))
  pieces <- lapply(seq_len(k), function(i) w[seq.int(if (i > 1L) ends[i - 1L] + 1 else 1, ends[i])])
  # The intercept of model.matrix() is a column of ones: products with it
  # are the other factor, exactly, and it need not be read.
  ones <- which(attr(x, "assign") == 0L & colnames(x) == "(Intercept)")
  fits <- lapply(pieces, fit_together_piece, x = x, y = y, runs = runs, ones = ones)
  keep <- unlist(lapply(fits, `[[`, "keep"), use.names = FALSE)
  idx <- w[keep]
  done <- logical(m)
  done[idx] <- TRUE
  stat <- function(name, na = NA_real_) {
    s <- rep(na, m)
    s[idx] <- unlist(lapply(fits, function(f) f[[name]][f$keep]), use.names = FALSE)
    s
  }
  beta <- matrix(NA_real_, m, p)
  beta[idx, ] <- do.call(rbind, lapply(fits, function(f) f$beta[f$keep, , drop = FALSE]))
  list(done = done,
       stats = batch_stats_frame(ok = done | NA, n = stat("n", NA_integer_),
                                 p = ifelse(done, p, NA_integer_), rss = stat("rss"),
                                 tss = stat("tss"), r_squared = stat("r_squared"),
                                 aic = stat("aic"), p_value = stat("p_value")),
       beta = beta)
}

# How many models are fitted together in one piece: at most 16384, whose
# vectors stay in the cache, and for fewer models about a sixteenth of them
# (at least 1024). Every vector operation allocates; vectors of a few
# thousand doubles are reused by the allocator from one garbage collection
# to the next, where large ones go back to the system and are faulted in
# again (20,000 models of 10 rows: 0.04-0.06 s in pieces of 1250, 0.12 s in
# one piece of 16384 and one of 3616).
together_chunk <- function(m) as.integer(min(16384, max(1024, ceiling(m / 16))))

# The models `w` (groups in decreasing order of size) fitted together; see
# fit_together(). Returns their statistics, coefficients and whether each is
# kept (`keep`).
fit_together_piece <- function(w, x, y, runs, ones) {
  p <- ncol(x)
  n_w <- runs$size[w]
  count <- length(w)
  # `len[r]` models have an r-th row: the r-th rows of the models side by
  # side, read once for both passes. A column of ones is left NULL.
  len <- rev(cumsum(rev(tabulate(n_w, n_w[1L]))))
  first <- runs$first[w]
  read <- setdiff(seq_len(p), ones)
  xs <- vector("list", length(len))
  ys <- vector("list", length(len))
  for (r in seq_along(len)) {
    rows <- runs$order[first[seq_len(len[r])] + (r - 1L)]
    v <- vector("list", p)
    for (j in read) v[[j]] <- x[rows, j]
    xs[[r]] <- v
    ys[[r]] <- y[rows]
  }
  # A product with a column of ones is the other factor. Each vector
  # operation allocates its result, and these allocations are most of the
  # cost: a product made only to be added is made by an expression whose
  # intermediate results R reuses in place.
  times <- function(a, b) if (is.null(a)) b else a * b
  fitted_sum <- function(v, b) {
    f <- times(v[[1L]], b[[1L]])
    for (j in seq_len(p)[-1L]) f <- f + times(v[[j]], b[[j]])
    f
  }

  # X'X, X'y and the sum of y, each from 0.0 row after row. The sums of a
  # column of ones are the rows counted (exact) and the sum of y.
  pairs <- upper_pairs(p)
  np <- nrow(pairs)
  both <- pairs[, 1L] %in% ones & pairs[, 2L] %in% ones
  walked <- which(!both)
  zeros <- numeric(count)
  sums <- walk_positions(len, rep(list(zeros), np + p + 1L), list(), function(r, acc, per) {
    v <- xs[[r]]
    yr <- ys[[r]]
    for (k in walked) acc[[k]] <- acc[[k]] + times(v[[pairs[k, 1L]]], v[[pairs[k, 2L]]])
    for (j in read) acc[[np + j]] <- acc[[np + j]] + v[[j]] * yr
    acc[[np + p + 1L]] <- acc[[np + p + 1L]] + yr
    acc
  })
  nd <- as.double(n_w)
  sum_y <- sums[[np + p + 1L]]
  sums[which(both)] <- list(nd)
  sums[np + ones] <- list(sum_y)
  xtx <- sums[seq_len(np)]
  xty <- sums[np + seq_len(p)]

  # The certificate, from the full cross-products: no column of zeros and a
  # condition number of at most 10 (which proves full rank with a margin far
  # wider than the screen's, certify_full_rank()).
  ss <- lapply(seq_len(p), function(j) xtx[[upper_index(j, j)]])
  good <- well_conditioned(xtx, ss, NULL, n_w, p)

  # The routine's solve, and batch_betas_together()'s.
  fac <- cholesky_together(xtx, p, reciprocal = TRUE)
  beta <- solve_together(fac$L, xty, p)
  div <- cholesky_together(xtx, p)
  beta2 <- solve_together(div$L, xty, p)
  mean_y <- sum_y / nd

  # The residual and total sums of squares, and X'(y - X beta2) for the
  # refinement of beta2, row after row.
  res <- walk_positions(len, rep(list(zeros), 2L + p), c(beta, beta2, list(mean_y)),
                        function(r, acc, per) {
    v <- xs[[r]]
    yr <- ys[[r]]
    # (e)^2 is e * e in R's arithmetic.
    acc[[1L]] <- acc[[1L]] + (yr - fitted_sum(v, per[seq_len(p)]))^2
    acc[[2L]] <- acc[[2L]] + (yr - per[[2L * p + 1L]])^2
    e2 <- yr - fitted_sum(v, per[p + seq_len(p)])
    for (j in seq_len(p)) acc[[2L + j]] <- acc[[2L + j]] + times(v[[j]], e2)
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
  list(keep = keep, n = n_w, rss = rss, tss = tss, r_squared = r2, aic = aic,
       p_value = p_value, beta = coefs)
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
