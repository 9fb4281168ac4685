# The formula interfaces end to end against the function an R user would call
# on the same data frame, side by side in one process:
#
#   ols     ols_fit(y ~ .) vs lm(): n = 1e6, 19 numeric columns + intercept
#   lmm     lmm_profile(y ~ x + (1 | g)) vs lme4::lmer(REML = FALSE):
#           n = 1e6, 1,000 groups, p = 5
#   pls     pls_gcv(y ~ pspline_basis(x)) vs mgcv::bam(method = "GCV.Cp"):
#           n = 1e5, a 40-column P-spline
#   batch   ols_fit_batch(group = g) vs nlme::lmList(): n = 2e5,
#           20,000 groups, p = 3
#
#   Rscript bench/formula.R                        (from the package root)
#   VELQUOR_BENCH_ONLY=ols,pls Rscript bench/formula.R   (some workloads)
#   VELQUOR_BENCH_PROFILE=1 Rscript bench/formula.R      (and where the time goes)
#
# velquor runs 5 times and each peer once or twice (they are slow), in
# alternation, and the medians are compared. Beside them: the allocation
# floor (a fresh numeric(n * p) as big as the design: above 32 MB, every page
# of a new allocation is faulted in, so building the design costs at least
# that), and velquor's time split into model_data() (the frame, the design),
# the native routine on the prepared inputs, and the rest of the R layer. The
# load of the machine is printed before and after: on a shared machine,
# compare ratios from runs of similar load.

suppressPackageStartupMessages(library(velquor))
only <- strsplit(Sys.getenv("VELQUOR_BENCH_ONLY", "ols,lmm,pls,batch"), ",")[[1]]
profile <- nzchar(Sys.getenv("VELQUOR_BENCH_PROFILE"))
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
loadavg <- function() paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")

native <- function(name, ...) .Call(name, ..., PACKAGE = "velquor")
model_data <- velquor:::model_data

# Seconds of one evaluation, after a garbage collection, so that each run
# allocates into the same state: c(elapsed, cpu). On a loaded machine the
# process waits for a core and the elapsed time grows; the CPU time (user +
# system) is what the work itself costs, so the ratios are given on both.
seconds <- function(f) {
  invisible(gc(FALSE))
  t0 <- proc.time()
  f()
  t <- proc.time() - t0
  c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
cpu <- function(f, reps = 3L) median(replicate(reps, seconds(f)[["cpu"]]))

# Alternating runs: `reps` of velquor, `peer_reps` of the peer, interleaved so
# that the load of other processes falls on both. Medians of each column.
alternate <- function(velquor, peer, reps = 5L, peer_reps = 1L) {
  v <- NULL
  p <- NULL
  for (i in seq_len(reps)) {
    v <- rbind(v, seconds(velquor))
    if (i <= peer_reps && !is.null(peer)) p <- rbind(p, seconds(peer))
  }
  list(velquor = apply(v, 2L, median),
       peer = if (is.null(p)) c(elapsed = NA, cpu = NA) else apply(p, 2L, median))
}

# Where the R layer's time goes: Rprof of `reps` calls, the functions with the
# largest total time (self time in brackets) below the top-level call.
where <- function(f, reps = 3L) {
  if (!profile) return(invisible())
  file <- tempfile()
  Rprof(file, interval = 0.005)
  for (i in seq_len(reps)) f()
  Rprof(NULL)
  s <- summaryRprof(file)
  tot <- s$by.total
  tot <- tot[!rownames(tot) %in% c("\"f\"", "\"for\"", "\"where\""), , drop = FALSE]
  self <- s$by.self
  top <- head(tot, 14L)
  cat("    profile (total s / self s over", reps, "calls):\n")
  for (nm in rownames(top)) {
    cat(sprintf("      %-34s %6.2f  [%5.2f]\n", gsub("\"", "", nm), top[nm, "total.time"],
                if (nm %in% rownames(self)) self[nm, "self.time"] else 0))
  }
}

rows <- list()
report <- function(workload, t, peer, floor_s, md_s, native_s) {
  rows[[length(rows) + 1L]] <<- data.frame(
    workload = workload, velquor_s = t$velquor[["elapsed"]], peer = peer,
    peer_s = t$peer[["elapsed"]], ratio = t$peer[["elapsed"]] / t$velquor[["elapsed"]],
    velquor_cpu = t$velquor[["cpu"]], peer_cpu = t$peer[["cpu"]],
    ratio_cpu = t$peer[["cpu"]] / t$velquor[["cpu"]], alloc_floor_s = floor_s,
    model_data_s = md_s, native_s = native_s, rest_s = t$velquor[["cpu"]] - md_s - native_s,
    stringsAsFactors = FALSE)
}

cat("load before:", loadavg(), "\n")
set.seed(1)

# ---- One OLS fit: y ~ . with 19 numeric columns and an intercept
if ("ols" %in% only) {
  n <- 1e6
  d <- as.data.frame(matrix(rnorm(n * 19), n))
  d$y <- drop(as.matrix(d) %*% seq(0.1, 1.9, by = 0.1)) + rnorm(n)
  run <- function() ols_fit(y ~ ., data = d)
  fit <- run()
  ref <- lm(y ~ ., data = d)
  stopifnot(abs(fit$rss / sum(residuals(ref)^2) - 1) < 1e-9)
  rm(ref)
  t <- alternate(run, function() lm(y ~ ., data = d), peer_reps = 2L)
  call <- quote(ols_fit(formula = y ~ ., data = d))
  md_s <- cpu(function() model_data(call, environment()))
  md <- model_data(call, environment())
  native_s <- cpu(function() native("_velquor_ols_fit_cpp", md$x, md$y))
  floor_s <- cpu(function() numeric(n * 20))
  rm(md)
  report("ols_fit, n = 1e6, p = 20, y ~ .", t, "lm()", floor_s, md_s, native_s)
  cat("ols done; load:", loadavg(), "\n")
  where(run)
  rm(d)
}

# ---- Random intercept: n = 1e6, 1,000 groups, p = 5
if ("lmm" %in% only) {
  n <- 1e6
  G <- 1000L
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), x4 = rnorm(n),
                  g = sample.int(G, n, replace = TRUE))
  d$y <- with(d, 1 + x1 - x2 + 0.5 * x3 + 0.2 * x4 + rnorm(G)[g] + rnorm(n))
  run <- function() lmm_profile(y ~ x1 + x2 + x3 + x4 + (1 | g), data = d)
  fit <- run()
  peer <- if (have("lme4")) {
    function() lme4::lmer(y ~ x1 + x2 + x3 + x4 + (1 | g), data = d, REML = FALSE)
  }
  t <- alternate(run, peer, peer_reps = 1L)
  call <- quote(lmm_profile(formula = y ~ x1 + x2 + x3 + x4 + (1 | g), data = d))
  md_s <- cpu(function() {
    model_data(call, environment(), formula = y ~ x1 + x2 + x3 + x4, group = quote(g))
  })
  md <- model_data(call, environment(), formula = y ~ x1 + x2 + x3 + x4, group = quote(g))
  codes <- as.integer(md$group_factor) - 1L
  grid <- seq(-8, 6, by = 0.1)
  native_s <- cpu(function() {
    native("_velquor_lmm_profile_cpp", md$x, md$y, codes, nlevels(md$group_factor), grid)
  })
  floor_s <- cpu(function() numeric(n * 5))
  rm(md)
  report("lmm_profile, n = 1e6, 1,000 groups, p = 5", t, "lmer(REML = FALSE)", floor_s, md_s, native_s)
  cat("lmm done; load:", loadavg(), "\n")
  where(run)
  rm(d)
}

# ---- P-spline: n = 1e5, 40 columns (39 B-splines and the intercept)
if ("pls" %in% only) {
  n <- 1e5
  d <- data.frame(x = runif(n))
  d$y <- sin(2 * pi * d$x) + rnorm(n, sd = 0.3)
  run <- function() pls_gcv(y ~ pspline_basis(x, nseg = 37), data = d)
  fit <- run()
  stopifnot(length(fit$beta) == 40L)
  peer <- if (have("mgcv")) {
    function() mgcv::bam(y ~ s(x, bs = "ps", k = 40), data = d, method = "GCV.Cp")
  }
  t <- alternate(run, peer, peer_reps = 3L)
  call <- quote(pls_gcv(formula = y ~ pspline_basis(x, nseg = 37), data = d))
  md_s <- cpu(function() model_data(call, environment()))
  md <- model_data(call, environment())
  pen <- velquor:::formula_penalty(md$terms, md$model, md$x)
  grid <- velquor:::default_log_lambda(md$x, pen)
  native_s <- cpu(function() {
    native("_velquor_pls_gcv_cpp", md$x, md$y, pen, grid)
  })
  floor_s <- cpu(function() numeric(n * 40))
  rm(md)
  report("pls_gcv, n = 1e5, 40-column P-spline", t, "bam(GCV.Cp)", floor_s, md_s, native_s)
  cat("pls done; load:", loadavg(), "\n")
  where(run, reps = 10L)
  rm(d)
}

# ---- One model per group: n = 2e5, 20,000 groups, p = 3
if ("batch" %in% only) {
  n <- 2e5
  G <- 20000L
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = rep(seq_len(G), length.out = n))
  d$y <- 1 + d$x1 - d$x2 + rnorm(n)
  run <- function() ols_fit_batch(y ~ x1 + x2, data = d, group = g)
  fit <- run()
  peer <- if (have("nlme")) function() nlme::lmList(y ~ x1 + x2 | g, data = d)
  t <- alternate(run, peer, peer_reps = 1L)
  call <- quote(ols_fit_batch(formula = y ~ x1 + x2, data = d, group = g))
  md_s <- cpu(function() model_data(call, environment(), group = quote(g)))
  md <- model_data(call, environment(), group = quote(g))
  rows_of <- split(seq_len(nrow(md$x)), md$group_factor)
  xs <- lapply(rows_of, function(i) md$x[i, , drop = FALSE])
  ys <- lapply(rows_of, function(i) md$y[i])
  native_s <- cpu(function() native("_velquor_ols_fit_batch_cpp", xs, ys))
  floor_s <- cpu(function() numeric(n * 3))
  rm(md, xs, ys)
  report("ols_fit_batch, n = 2e5, 20,000 groups, p = 3", t, "nlme::lmList()", floor_s, md_s, native_s)
  cat("batch done; load:", loadavg(), "\n")
  where(run)
  rm(d)
}

cat("load after:", loadavg(), "\n\n")
out <- do.call(rbind, rows)
num <- vapply(out, is.numeric, NA)
out[num] <- lapply(out[num], function(v) signif(v, 3))
cat("Times in seconds, medians. Ratios: peer / velquor, on elapsed and on CPU time;",
    "the split of velquor's CPU time: model_data(), the native routine, the rest.\n\n")
cat("| workload | velquor | peer | peer | ratio | velquor CPU | peer CPU | ratio CPU |",
    "allocation floor | model_data | native | rest |\n",
    "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n", sep = "")
for (i in seq_len(nrow(out))) {
  r <- out[i, ]
  cat("|", paste(c(r$workload, r$velquor_s, r$peer, r$peer_s, r$ratio, r$velquor_cpu,
                   r$peer_cpu, r$ratio_cpu, r$alloc_floor_s, r$model_data_s, r$native_s,
                   r$rest_s), collapse = " | "), "|\n")
}
