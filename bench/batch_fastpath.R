# Experiment (not part of the package): a fast path for ols_fit_batch()'s
# formula method, timed against the data.table idiom and against the
# current ols_fit_batch(), with identical statistics and aliasing decisions.
#
#   Rscript bench/batch_fastpath.R        (from the package root, velquor installed)
#
# The steps, each timed:
#   1. codes   group codes by counting (velquor:::group_factor() on whole
#              numbers over a short range): no unique() over the data
#   2. order   one radix ordering of the rows by group; the per-group designs
#              and responses are split from the reordered columns
#              (velquor:::split_groups(), given that ordering)
#   3. fit     the native batch on every group with all its columns
#   4. screen  the full-rank certificate of batch_aliased() (Cholesky of each
#              group's column-scaled X'X, shifted down by a margin), with the
#              groups' cross-products taken from cumulative sums over the
#              ordered rows (differences at the group ends), their rounding
#              bounded and added to the margin: no rowsum(), no hashing
#   5. refit   only the groups not certified (or whose fit failed) are decided
#              by lm()'s QR (velquor:::lm_aliased()) and, when a column is
#              dropped, fitted again on their kept columns
# The result is checked against ols_fit_batch(): identical statistics and
# identical kept columns.

suppressPackageStartupMessages(library(velquor))
loadavg <- function() paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")
native_batch <- function(x, y) .Call("_velquor_ols_fit_batch_cpp", x, y, PACKAGE = "velquor")

# The vectorised Cholesky certificate of velquor:::certify_full_rank(), with
# a per-group addition to its margin for the error of the cross-products.
certify <- function(gram, d, n_g, p, extra) {
  eps <- .Machine$double.eps
  mu <- 1e-10 + 4 * p * (n_g + p + 2) * eps + extra
  scale <- lapply(seq_len(p), function(j) 1 / sqrt(d[[j]]))
  ok <- d[[1L]] > 0
  for (j in seq_len(p)) ok <- ok & d[[j]] > 0
  L <- vector("list", p * p)
  at <- function(i, j) (j - 1L) * p + i
  ui <- function(j, k) (k - 1L) * k / 2L + j
  for (j in seq_len(p)) {
    s <- gram[[ui(j, j)]] * scale[[j]]^2 - mu
    for (k in seq_len(j - 1L)) s <- s - L[[at(j, k)]]^2
    good <- s > 0
    good[is.na(good)] <- FALSE
    ok <- ok & good
    s[!good] <- 1
    ljj <- sqrt(s)
    L[[at(j, j)]] <- ljj
    for (i in seq_len(p)[-seq_len(j)]) {
      c_ij <- gram[[ui(j, i)]] * scale[[j]] * scale[[i]]
      for (k in seq_len(j - 1L)) c_ij <- c_ij - L[[at(i, k)]] * L[[at(j, k)]]
      L[[at(i, j)]] <- c_ij / ljj
    }
  }
  ok
}

fast_batch <- function(x, y, g, times) {
  t <- function(label, expr) {
    t0 <- proc.time()[["elapsed"]]
    v <- expr
    times[[label]] <<- times[[label]] + proc.time()[["elapsed"]] - t0
    v
  }
  p <- ncol(x)
  n <- nrow(x)
  f <- t("codes", velquor:::group_factor(g))
  codes <- as.integer(f)
  G <- nlevels(f)
  parts <- t("order", {
    o <- order(codes, method = "radix")
    velquor:::split_groups(x, y, codes, G, o)
  })
  fits <- t("fit", native_batch(parts$x, parts$y))
  kept <- t("screen", {
    n_g <- parts$n
    ends <- cumsum(n_g)
    starts <- ends - n_g
    xo <- x[o, , drop = FALSE]
    eps <- .Machine$double.eps
    gram <- list()
    bound <- list()
    total <- numeric(p)
    ui <- function(j, k) (k - 1L) * k / 2L + j
    for (k in seq_len(p)) for (j in rev(seq_len(k))) {
      cs <- cumsum(xo[, j] * xo[, k])
      at <- cs[ends]
      s <- at - c(0, at[-G])
      # Each cumulative sum is the long-double sum rounded to double: the
      # differences are off by at most 2 eps times the sum of magnitudes,
      # plus the accumulation (n 2^-63 of it). The sum of magnitudes of
      # x_j x_k is at most sqrt(ss_j ss_k) (Cauchy-Schwarz), from the
      # diagonal's totals, which come first.
      if (j == k) total[j] <- cs[n]
      a <- (1 + 4 * eps) * sqrt(total[j] * total[k])
      gram[[ui(j, k)]] <- s
      bound[[ui(j, k)]] <- (2 * eps + n * 2^-63) * a + eps * abs(s)
    }
    d <- lapply(seq_len(p), function(j) gram[[ui(j, j)]])
    # The error of the scaled matrix, in the 2-norm (at most p times its
    # largest scaled entry), and of the scaling itself (relative).
    extra <- 0
    for (k in seq_len(p)) for (j in seq_len(k)) {
      e <- bound[[ui(j, k)]] / sqrt(pmax(d[[j]], 0) * pmax(d[[k]], 0))
      extra <- pmax(extra, p * e)
    }
    rel <- 0
    for (j in seq_len(p)) rel <- pmax(rel, bound[[ui(j, j)]] / d[[j]])
    extra <- extra + 3 * rel
    extra[!is.finite(extra)] <- Inf
    certified <- certify(gram, d, n_g, p, extra) & n_g >= p
    certified
  })
  t("refit", {
    ok <- lengths(fits) > 1L
    look <- which(!kept | !ok)
    keep <- matrix(TRUE, G, p)
    for (i in look) keep[i, ] <- !velquor:::lm_aliased(parts$x[[i]])
    redo <- look[rowSums(!keep[look, , drop = FALSE]) > 0L]
    if (length(redo)) {
      xs <- lapply(redo, function(i) parts$x[[i]][, keep[i, ], drop = FALSE])
      fits[redo] <- native_batch(xs, parts$y[redo])
    }
  })
  list(fits = fits, kept = keep, levels = levels(f), times = times)
}

cat("load before:", loadavg(), "\n")
reps <- 5L
for (G in c(2e4L, 2e5L)) {
  set.seed(1)
  n <- 10L * G
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = sample(rep(seq_len(G), length.out = n)))
  d$y <- 1 + d$x1 - d$x2 + rnorm(n)
  # A few groups made rank-deficient, so that the slow path is exercised.
  bad <- d$g %in% 1:5
  d$x2[bad] <- 2 * d$x1[bad]
  dt <- data.table::as.data.table(d)
  x <- cbind(1, d$x1, d$x2)
  ref <- ols_fit_batch(y ~ x1 + x2, data = d, group = g)
  fb <- fast_batch(x, d$y, d$g, list(codes = 0, order = 0, fit = 0, screen = 0, refit = 0))
  stopifnot(identical(unname(ref$kept), fb$kept), identical(ref$fits, fb$fits),
            identical(ref$group, fb$levels))
  # Elapsed and CPU (user + system) seconds of one run.
  el <- function(f) {
    gc(FALSE)
    t0 <- proc.time()
    f()
    t <- proc.time() - t0
    c(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]])
  }
  nm <- c("fast", "ols_fit_batch", "data.table")
  res <- array(NA_real_, c(reps, 3, 2), list(NULL, nm, c("elapsed", "cpu")))
  times <- list(codes = 0, order = 0, fit = 0, screen = 0, refit = 0)
  for (r in seq_len(reps)) {
    res[r, 1, ] <- el(function() fb <<- fast_batch(x, d$y, d$g, times))
    times <- fb$times
    res[r, 2, ] <- el(function() ols_fit_batch(y ~ x1 + x2, data = d, group = g))
    res[r, 3, ] <- el(function() dt[, as.list(.lm.fit(cbind(1, x1, x2), y)$coefficients), by = g])
  }
  med <- apply(res, c(2, 3), median)
  cat(sprintf("\nG = %g, %g rows, p = 3; medians of %d alternating runs (s)\n", G, n, reps))
  print(round(med, 3))
  cat(sprintf(paste("data.table / fast path: %.2f (CPU %.2f); data.table / ols_fit_batch:",
                    "%.2f (CPU %.2f)\n"),
              med["data.table", 1] / med["fast", 1], med["data.table", 2] / med["fast", 2],
              med["data.table", 1] / med["ols_fit_batch", 1],
              med["data.table", 2] / med["ols_fit_batch", 2]))
  cat("fast path steps (mean elapsed s per run):\n")
  print(round(unlist(fb$times) / reps, 3))
  cat("load:", loadavg(), "\n")
}
