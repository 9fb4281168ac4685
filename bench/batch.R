# One model per group: the costs of ols_fit_batch() side by side with its
# peers, in one process, alternating rounds so that the machine's load falls
# on both. Run after installing the package, from the package root:
#   Rscript bench/batch.R                 (all parts)
#   VELQUOR_BENCH_ONLY=coef,workers,lmlist Rscript bench/batch.R
#
#   coef     10,000 models of n = 50, p = 4: the statistics alone, the
#            coefficients (per-model native solves, as coef() computes them,
#            against one vectorised computation in R), coef(lmList())
#   workers  the batch on two local future workers against one process, over
#            growing sizes: where two workers first win, and the speed-up at
#            ten times that size
#   lmlist   n = 2e5, 20,000 groups, p = 3: the formula call end to end
#            against nlme::lmList()
suppressPackageStartupMessages(library(velquor))
only <- strsplit(Sys.getenv("VELQUOR_BENCH_ONLY", "coef,workers,lmlist"), ",")[[1]]
load_average <- function() {
  if (!file.exists("/proc/loadavg")) return("unknown")
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}
cat(sprintf("cores: %d, load average: %s\n", parallel::detectCores(), load_average()))

# Median seconds of `reps` evaluations of each expression, in alternating
# rounds.
race <- function(exprs, reps = 5L, env = parent.frame()) {
  times <- matrix(NA_real_, reps, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(reps)) {
    for (k in seq_along(exprs)) {
      times[r, k] <- system.time(eval(exprs[[k]], env))[["elapsed"]]
    }
  }
  apply(times, 2, median)
}

# The coefficients of many small models in one vectorised computation: the
# cross-products of all models by rowsum(), then a Cholesky solve over all
# models at once. The alternative to one native solve per model.
vectorised_coef <- function(xs, ys) {
  p <- ncol(xs[[1]])
  codes <- rep.int(seq_along(xs), vapply(xs, nrow, 1L))
  x <- do.call(rbind, xs)
  y <- unlist(ys, use.names = FALSE)
  m <- length(xs)
  g <- velquor:::group_crossprods(x, codes, m)
  b <- rowsum(x * y, codes, reorder = TRUE)
  at <- function(i, j) velquor:::upper_index(min(i, j), max(i, j))
  L <- vector("list", p * p)
  for (j in seq_len(p)) {
    s <- g[[at(j, j)]]
    for (k in seq_len(j - 1L)) s <- s - L[[(k - 1L) * p + j]]^2
    L[[(j - 1L) * p + j]] <- sqrt(s)
    for (i in seq_len(p)[-seq_len(j)]) {
      v <- g[[at(i, j)]]
      for (k in seq_len(j - 1L)) v <- v - L[[(k - 1L) * p + i]] * L[[(k - 1L) * p + j]]
      L[[(j - 1L) * p + i]] <- v / L[[(j - 1L) * p + j]]
    }
  }
  z <- vector("list", p)
  for (i in seq_len(p)) {
    v <- b[, i]
    for (k in seq_len(i - 1L)) v <- v - L[[(k - 1L) * p + i]] * z[[k]]
    z[[i]] <- v / L[[(i - 1L) * p + i]]
  }
  beta <- vector("list", p)
  for (i in rev(seq_len(p))) {
    v <- z[[i]]
    for (k in seq_len(p)[-seq_len(i)]) v <- v - L[[(i - 1L) * p + k]] * beta[[k]]
    beta[[i]] <- v / L[[(i - 1L) * p + i]]
  }
  do.call(cbind, beta)
}

if ("coef" %in% only) {
  cat("\n## Coefficients: 10,000 models, n = 50, p = 4\n\n")
  set.seed(1)
  m <- 10000L
  xs <- replicate(m, cbind(1, matrix(rnorm(50 * 3), 50)), simplify = FALSE)
  ys <- replicate(m, rnorm(50), simplify = FALSE)
  fit <- ols_fit_batch(xs, ys)
  d <- data.frame(g = rep(seq_len(m), each = 50), do.call(rbind, xs)[, -1], y = unlist(ys))
  names(d)[2:4] <- c("a", "b", "c")
  ref <- nlme::lmList(y ~ a + b + c | g, data = d)
  b_native <- coef(fit)
  b_vec <- vectorised_coef(xs, ys)
  stopifnot(max(abs(b_native - as.matrix(coef(ref)))) < 1e-10,
            max(abs(b_native - b_vec)) < 1e-10)
  t1 <- race(list(
    statistics_native_call = quote(.Call("_velquor_ols_fit_batch_cpp", xs, ys, PACKAGE = "velquor")),
    ols_fit_batch = quote(ols_fit_batch(xs, ys)),
    coef_native_per_model = quote(coef(fit)),
    coef_vectorised_R = quote(vectorised_coef(xs, ys))), reps = 7L)
  t2 <- race(list(coef_lmList = quote(coef(nlme::lmList(y ~ a + b + c | g, data = d)))), reps = 3L)
  tab <- c(t1, t2)
  print(data.frame(seconds = signif(tab, 3),
                   vs_statistics = signif(tab / tab[["ols_fit_batch"]], 3)))
}

if ("workers" %in% only && requireNamespace("future.apply", quietly = TRUE)) {
  # The fits read each value of a design about (p + 1) / 2 times at several
  # GB/s; the workers must first receive it. So the gain, if any, grows with
  # the width of the designs: about 40 MB of designs of n = 2p rows at each
  # width, then ten times as many models at the first width where two
  # workers win.
  cat("\n## Two local multisession workers against one process\n\n")
  old <- options(velquor.parallel_min_seconds = 0)
  oplan <- future::plan(future::multisession, workers = 2)
  invisible(future.apply::future_lapply(1:2, function(i) library(velquor)))
  set.seed(2)
  one_size <- function(p, m) {
    n <- 2L * p
    x1 <- matrix(rnorm(n * p), n)
    xs <- lapply(seq_len(m), function(i) x1 + i)
    ys <- rep(list(rnorm(n)), m)
    est <- sum(velquor:::batch_cost(rep(n, m), rep(p, m)))
    t <- race(list(
      one = quote(velquor:::run_batch_serial(xs, ys, est)),
      two = quote(velquor:::run_batch_future(xs, ys, est))), reps = 3L)
    # What ols_fit_batch() would choose, with the default threshold.
    op <- options(velquor.parallel_min_seconds = NULL)
    chooses <- if (velquor:::batch_worth_workers(xs, est, 2L)) "two" else "one"
    options(op)
    row <- data.frame(p = p, n = n, models = m, MB = round(8e-6 * n * p * m),
                      one_s = t[["one"]], two_s = t[["two"]],
                      speedup = signif(t[["one"]] / t[["two"]], 3), chooses = chooses)
    print(row, row.names = FALSE)
    row
  }
  rows <- list()
  first <- NULL
  for (p in c(4L, 50L, 200L, 400L, 800L)) {
    m <- max(2L, round(4e7 / 8 / (2 * p * p)))
    rows[[length(rows) + 1L]] <- one_size(p, m)
    if (is.null(first) && rows[[length(rows)]]$speedup > 1) first <- c(p, m)
  }
  if (!is.null(first)) {
    cat(sprintf("\nfirst win at p = %d, %d models; ten times as many models:\n",
                first[1], first[2]))
    rows[[length(rows) + 1L]] <- one_size(first[1], 10L * first[2])
  } else {
    cat("\ntwo workers never won at these sizes\n")
  }
  future::plan(oplan)
  options(old)
  cat("\n")
  print(do.call(rbind, rows), row.names = FALSE)
}

if ("lmlist" %in% only) {
  cat("\n## n = 2e5, 20,000 groups, p = 3: formula call end to end\n\n")
  set.seed(3)
  n <- 2e5
  d <- data.frame(g = sample(rep(seq_len(20000), each = n / 20000)), x1 = rnorm(n), x2 = rnorm(n))
  d$y <- 1 + d$x1 - d$x2 + rnorm(n)
  fit <- ols_fit_batch(y ~ x1 + x2 | g, data = d)
  ref <- nlme::lmList(y ~ x1 + x2 | g, data = d)
  stopifnot(max(abs(coef(fit) - as.matrix(coef(ref)))) < 1e-8)
  t <- race(list(velquor = quote(ols_fit_batch(y ~ x1 + x2 | g, data = d)),
                 lmList = quote(nlme::lmList(y ~ x1 + x2 | g, data = d))), reps = 3L)
  tv <- race(list(velquor = quote(ols_fit_batch(y ~ x1 + x2 | g, data = d)),
                  velquor_coef = quote(coef(ols_fit_batch(y ~ x1 + x2 | g, data = d))),
                  velquor_glance = quote(glance(ols_fit_batch(y ~ x1 + x2 | g, data = d)))),
             reps = 9L)
  print(data.frame(seconds = signif(c(t, tv[-1]), 3)))
  cat(sprintf("lmList / ols_fit_batch: %.0fx (velquor median of 9 runs: %.3f s)\n",
              t[["lmList"]] / tv[["velquor"]], tv[["velquor"]]))
}
cat(sprintf("\nload average at the end: %s\n", load_average()))
