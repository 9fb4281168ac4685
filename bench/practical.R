# velquor against what a practised R user writes instead, end to end, side by
# side in one process:
#
#   batch   ols_fit_batch(y ~ x1 + x2, group = g) (statistics, and coef())
#           vs dt[, as.list(.lm.fit(cbind(1, x1, x2), y)$coefficients), by = g]
#           at G = 2e4 groups (2e5 rows) and G = 2e5 (2e6 rows)
#   pls     pls_gcv(y ~ pspline_basis(x, nseg = 37)) (40 columns, default
#           refinement) vs mgcv::bam(s(x, bs = "ps", k = 40), method = "GCV.Cp")
#           at n = 1e5 and n = 1e6
#   ols     ols_fit(y ~ .) vs fixest::feols() (default threads) and lm(),
#           n = 1e6, p = 20
#   lmm     lmm_profile(x, y, g) vs lme4::lmer(REML = FALSE), n = 1e6,
#           1,000 groups, p = 5 (the workload of bench/lmm.R)
#
#   Rscript bench/practical.R                      (from the package root)
#   VELQUOR_BENCH_ONLY=pls,ols Rscript bench/practical.R
#
# data.table and fixest are used here only (neither is a dependency). Runs
# alternate velquor and the peer round after round, so that the load of other
# processes falls on both; the table gives medians of elapsed and CPU time
# (user + system) and the ratios peer / velquor on each. Beside them, the
# floors: a fresh block as big as the dense design, written once (every page
# of a new block above 32 MB is faulted in: `alloc` is rep.int(1, n * p), the
# cost as R's own allocator pays it, which building the design must pay
# once), the number of native calls of the smooth and the time of those
# calls alone on its design, and for the batch its
# model frame and design alone and the reading of every row in group order
# (the floors of the path that fits the small models together), beside the
# old path's: building the per-group matrices alone and the bare native call
# on them. The machine's load average is printed before and after each
# workload; CPU times suffer less from the load than elapsed ones.

suppressPackageStartupMessages(library(velquor))
only <- strsplit(Sys.getenv("VELQUOR_BENCH_ONLY", "batch,pls,ols,lmm"), ",")[[1]]
reps <- as.integer(Sys.getenv("VELQUOR_BENCH_REPS", "5"))
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
loadavg <- function() paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")

seconds <- function(f) {
  invisible(gc(FALSE))
  t0 <- proc.time()
  f()
  t <- proc.time() - t0
  c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
# `fs`: named functions, run in turn in each of `reps` rounds; medians.
alternate <- function(fs, reps) {
  out <- lapply(fs, function(f) NULL)
  for (r in seq_len(reps)) for (k in names(fs)) out[[k]] <- rbind(out[[k]], seconds(fs[[k]]))
  lapply(out, function(m) apply(m, 2L, median))
}
floor_cpu <- function(f, reps = 3L) median(replicate(reps, seconds(f)[["cpu"]]))

rows <- list()
add <- function(workload, t, ours, peer, floors = "") {
  rows[[length(rows) + 1L]] <<- data.frame(
    workload = workload, velquor = ours, peer = peer,
    velquor_s = t[[ours]][["elapsed"]], peer_s = t[[peer]][["elapsed"]],
    ratio = t[[peer]][["elapsed"]] / t[[ours]][["elapsed"]],
    velquor_cpu = t[[ours]][["cpu"]], peer_cpu = t[[peer]][["cpu"]],
    ratio_cpu = t[[peer]][["cpu"]] / t[[ours]][["cpu"]], floors = floors,
    stringsAsFactors = FALSE)
}
cat("load before:", loadavg(), "\n")

# ---- One model per group against data.table's by-group .lm.fit
if ("batch" %in% only && have("data.table")) {
  for (G in c(2e4L, 2e5L)) {
    set.seed(1)
    n <- 10L * G
    d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = sample(rep(seq_len(G), length.out = n)))
    d$y <- 1 + d$x1 - d$x2 + rnorm(n)
    dt <- data.table::as.data.table(d)
    stats <- function() ols_fit_batch(y ~ x1 + x2, data = d, group = g)
    with_coef <- function() coef(ols_fit_batch(y ~ x1 + x2, data = d, group = g))
    idiom <- function() dt[, as.list(.lm.fit(cbind(1, x1, x2), y)$coefficients), by = g]
    b <- with_coef()
    p <- idiom()
    p <- p[order(p$g), ]
    stopifnot(max(abs(unname(as.matrix(b)) - as.matrix(p[, -1L]))) < 1e-8)
    t <- alternate(list(stats = stats, coef = with_coef, idiom = idiom), reps)
    # The floors, measured after the timings so that their objects (2G
    # small matrices) do not weigh on the collector during them. The
    # formula's model frame and design alone (the part before the models'
    # own work), and the new path's unavoidable reading of every row in
    # group order; then the old path's: the per-group matrices built (one
    # ordering of the rows) and the bare native call on them.
    frame <- function() {
      velquor:::model_data(quote(ols_fit_batch(formula = y ~ x1 + x2, data = d, group = g)),
                           environment(), group = quote(g), factor_group = FALSE)
    }
    read <- function() {
      o <- order(d$g, method = "radix")
      list(d$x1[o], d$x2[o], d$y[o])
    }
    x <- cbind(1, d$x1, d$x2)
    build <- function() {
      o <- order(d$g)
      ends <- cumsum(tabulate(d$g, G))
      starts <- c(1L, ends[-G] + 1L)
      xo <- x[o, ]
      yo <- d$y[o]
      list(lapply(seq_len(G), function(k) xo[starts[k]:ends[k], , drop = FALSE]),
           lapply(seq_len(G), function(k) yo[starts[k]:ends[k]]))
    }
    fl_new <- sprintf("frame + design %.3f s, rows read in group order %.3f s",
                      floor_cpu(frame), floor_cpu(read))
    lists <- build()
    native <- function() .Call("_velquor_ols_fit_batch_cpp", lists[[1L]], lists[[2L]],
                               PACKAGE = "velquor")
    fl <- sprintf("%s; old path: lists %.3f s, native %.3f s (CPU)", fl_new, floor_cpu(build),
                  floor_cpu(native))
    add(sprintf("batch, G = %g, %g rows, y ~ x1 + x2", G, n), t, "stats", "idiom", fl)
    add(sprintf("batch + coef(), G = %g", G), t, "coef", "idiom", fl)
    cat("batch G =", G, "done; load:", loadavg(), "\n")
    rm(d, dt, lists, x)
  }
}

# ---- One P-spline smooth against bam(method = "GCV.Cp")
if ("pls" %in% only && have("mgcv")) {
  for (n in c(1e5, 1e6)) {
    set.seed(1)
    d <- data.frame(x = runif(n))
    d$y <- sin(2 * pi * d$x) + rnorm(n, sd = 0.3)
    ours <- function() pls_gcv(y ~ pspline_basis(x, nseg = 37), data = d)
    peer <- function() mgcv::bam(y ~ s(x, bs = "ps", k = 40), data = d, method = "GCV.Cp")
    fit <- ours()
    ref <- peer()
    stopifnot(abs(fit$gcv / ref$gcv.ubre - 1) < 1e-6)
    rm(ref)
    t <- alternate(list(pls_gcv = ours, bam = peer), if (n > 1e5) max(3L, reps - 2L) else reps)
    # The native calls alone, on the fit's design: the grid search, and the
    # fit at the refined lambda.
    x <- unclass(fit$x)
    attributes(x) <- list(dim = dim(x))
    s <- unclass(fit$penalty)
    attributes(s) <- list(dim = dim(s))
    grid_call <- function() .Call("_velquor_pls_gcv_cpp", x, d$y, s, fit$log_lambda,
                                  PACKAGE = "velquor")
    final_call <- function() .Call("_velquor_pls_gcv_cpp", x, d$y, s, log(fit$lambda),
                                   PACKAGE = "velquor")
    fl <- sprintf("%d native calls (grid %.3f s, final fit %.3f s); alloc %.3f s (n x 40, CPU)",
                  fit$calls, floor_cpu(grid_call), floor_cpu(final_call),
                  floor_cpu(function() rep.int(1, n * 40)))
    rm(x)
    add(sprintf("pls_gcv, n = %g, 40 columns", n), t, "pls_gcv", "bam", fl)
    cat("pls n =", n, "done; load:", loadavg(), "\n")
    rm(d)
  }
}

# ---- One OLS fit against feols() and lm()
if ("ols" %in% only) {
  set.seed(1)
  n <- 1e6
  d <- as.data.frame(matrix(rnorm(n * 19), n))
  d$y <- drop(as.matrix(d) %*% seq(0.1, 1.9, by = 0.1)) + rnorm(n)
  fs <- list(ols_fit = function() ols_fit(y ~ ., data = d),
             lm = function() lm(y ~ ., data = d))
  if (have("fixest")) {
    f <- stats::reformulate(setdiff(names(d), "y"), "y")
    fs$feols <- function() fixest::feols(f, data = d)
    stopifnot(max(abs(coef(fs$ols_fit()) - coef(fs$feols()))) < 1e-8)
  }
  t <- alternate(fs, reps)
  fl <- sprintf("alloc %.3f s (n x 20, CPU)", floor_cpu(function() rep.int(1, n * 20)))
  if (have("fixest")) add("ols_fit, n = 1e6, p = 20, y ~ .", t, "ols_fit", "feols", fl)
  add("ols_fit, n = 1e6, p = 20, y ~ .", t, "ols_fit", "lm", fl)
  cat("ols done; load:", loadavg(), "\n")
  rm(d)
}

# ---- Random intercept against lmer(REML = FALSE)
if ("lmm" %in% only && have("lme4")) {
  set.seed(1)
  n <- 1e6
  G <- 1000L
  g <- sample.int(G, n, replace = TRUE)
  x <- cbind(1, matrix(rnorm(n * 4), n, 4))
  y <- drop(x %*% c(1, 0.5, -0.5, 0.25, 0)) + rnorm(G)[g] + rnorm(n)
  d <- data.frame(y = y, x2 = x[, 2], x3 = x[, 3], x4 = x[, 4], x5 = x[, 5], g = factor(g))
  ours <- function() lmm_profile(x, y, g)
  peer <- function() lme4::lmer(y ~ x2 + x3 + x4 + x5 + (1 | g), data = d, REML = FALSE)
  fit <- ours()
  stopifnot(abs(fit$loglik - as.numeric(logLik(peer()))) < 1e-4)
  t <- alternate(list(lmm_profile = ours, lmer = peer), max(2L, reps - 2L))
  one <- function() .Call("_velquor_lmm_profile_cpp", x, y, g - 1L, G, seq(-8, 6, by = 0.1),
                          PACKAGE = "velquor")
  add("lmm_profile, n = 1e6, 1,000 groups, p = 5", t, "lmm_profile", "lmer",
      sprintf("one native call %.3f s (CPU); %d values evaluated", floor_cpu(one), fit$evaluations))
  cat("lmm done; load:", loadavg(), "\n")
}

cat("load after:", loadavg(), "\n\n")
out <- do.call(rbind, rows)
num <- vapply(out, is.numeric, NA)
out[num] <- lapply(out[num], function(v) signif(v, 3))
cat("| workload | velquor | peer | velquor s | peer s | ratio | velquor CPU | peer CPU |",
    "ratio CPU | floors |\n|---|---|---|---:|---:|---:|---:|---:|---:|---|\n", sep = "")
for (i in seq_len(nrow(out))) cat("|", paste(unlist(out[i, ]), collapse = " | "), "|\n")
