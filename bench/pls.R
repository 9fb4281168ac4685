# pls_gcv() end to end: the grid search alone (refine = FALSE) and with the
# refinement of the optimum (the default), next to mgcv on the same data,
# and a long grid searched in calls of about a quarter second against one
# native call.
#
#   Rscript bench/pls.R            (from the package root, velquor installed)
#   VELQUOR_BENCH_QUICK=1 Rscript bench/pls.R   (fewer repetitions)
#
# Runs alternate velquor and its peer within each repetition, so that a
# change of the machine's load hits both; medians in milliseconds.

suppressPackageStartupMessages(library(velquor))
quick <- nzchar(Sys.getenv("VELQUOR_BENCH_QUICK"))
have_mgcv <- requireNamespace("mgcv", quietly = TRUE)

# Median wall times (ms) of several expressions, evaluated in turn in each
# repetition.
alternate <- function(exprs, reps) {
  times <- matrix(NA_real_, reps, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(reps)) {
    for (k in seq_along(exprs)) {
      t0 <- proc.time()[["elapsed"]]
      eval(exprs[[k]], parent.frame(2))
      times[r, k] <- 1000 * (proc.time()[["elapsed"]] - t0)
    }
  }
  apply(times, 2, median)
}

cat(sprintf("pls_gcv() benchmark, %s; load average %s\n", format(Sys.time()),
            paste(tryCatch(readLines("/proc/loadavg"), error = function(e) "?"))))

workloads <- list(
  list(name = "mcycle (n = 133, 23 columns)", data = MASS::mcycle,
       ours = accel ~ pspline_basis(times, nseg = 20),
       theirs = accel ~ s(times, bs = "ps", k = 23), reps = if (quick) 11 else 51),
  list(name = "n = 1e4, 40 columns", n = 1e4, nseg = 37, reps = if (quick) 5 else 21),
  list(name = "n = 1e5, 40 columns", n = 1e5, nseg = 37, reps = if (quick) 3 else 9)
)

rows <- list()
for (w in workloads) {
  if (is.null(w$data)) {
    set.seed(17)
    w$data <- data.frame(t = runif(w$n))
    w$data$y <- sin(6 * w$data$t) + rnorm(w$n, sd = 0.3)
    w$ours <- as.formula(sprintf("y ~ pspline_basis(t, nseg = %d)", w$nseg))
    w$theirs <- as.formula(sprintf("y ~ s(t, bs = \"ps\", k = %d)", w$nseg + 3))
  }
  data <- w$data
  exprs <- list(grid = bquote(pls_gcv(.(w$ours), data = data, refine = FALSE)),
                refined = bquote(pls_gcv(.(w$ours), data = data)))
  if (have_mgcv) {
    exprs$gam <- bquote(mgcv::gam(.(w$theirs), data = data, method = "GCV.Cp"))
    exprs$bam <- bquote(mgcv::bam(.(w$theirs), data = data, method = "GCV.Cp"))
  }
  ms <- alternate(exprs, w$reps)
  grid_fit <- pls_gcv(w$ours, data = data, refine = FALSE)
  fit <- pls_gcv(w$ours, data = data)
  rows[[length(rows) + 1L]] <- data.frame(
    workload = w$name, grid_ms = ms[["grid"]], refined_ms = ms[["refined"]],
    refine_cost = ms[["refined"]] / ms[["grid"]], native_calls = fit$calls,
    gcv_grid = grid_fit$gcv, gcv_refined = fit$gcv,
    gam_ms = if (have_mgcv) ms[["gam"]] else NA, bam_ms = if (have_mgcv) ms[["bam"]] else NA,
    bam_over_refined = if (have_mgcv) ms[["bam"]] / ms[["refined"]] else NA)
}
table <- do.call(rbind, rows)
print(table, digits = 4, row.names = FALSE)

# A long grid on big data: 1,000 values in calls of about a quarter second
# (interruptible) against one native call of the whole grid.
set.seed(18)
n <- 1e5
t <- runif(n)
b <- pspline_basis(t, nseg = 37, intercept = TRUE)
y <- sin(6 * t) + rnorm(n, sd = 0.3)
s <- attr(b, "penalty")
x <- unclass(b)
attributes(x) <- list(dim = dim(x))
grid <- seq(-10, 10, length.out = 1000)
ms <- alternate(list(
  one_call = quote(.Call("_velquor_pls_gcv_cpp", x, y, s, grid, PACKAGE = "velquor")),
  pls_gcv = quote(suppressWarnings(pls_gcv(x, y, penalty = s, log_lambda = grid, refine = FALSE)))),
  if (quick) 3 else 5)
chunked <- pls_gcv(x, y, penalty = s, log_lambda = grid, refine = FALSE)
stopifnot(identical(unclass(chunked)[c("ok", "lambda", "gcv", "beta", "rss", "edf")],
                    .Call("_velquor_pls_gcv_cpp", x, y, s, grid, PACKAGE = "velquor")))
cat(sprintf(paste("\n1,000 grid values, n = 1e5, 40 columns: one native call %.0f ms;",
                  "pls_gcv() in %d calls %.0f ms (%.2fx); identical result\n"),
            ms[["one_call"]], chunked$calls, ms[["pls_gcv"]], ms[["pls_gcv"]] / ms[["one_call"]]))

# The share of the soundness check (X'X, and the condition of X'X + lambda S
# at the ends of the grid) in a default fit, at n = 1e3 to 1e6, 20 columns.
shares <- list()
for (n in c(1e3, 1e5, 1e6)) {
  set.seed(19)
  t <- runif(n)
  b <- pspline_basis(t, nseg = 17, intercept = TRUE)
  y <- sin(6 * t) + rnorm(n, sd = 0.3)
  s <- attr(b, "penalty")
  x <- unclass(b)
  attributes(x) <- list(dim = dim(x))
  grid <- seq(-10, 10, by = 0.25)
  ms <- alternate(list(fit = quote(pls_gcv(x, y, penalty = s, log_lambda = grid)),
                       check = quote(velquor:::pls_sound_grid(x, s, grid))),
                  if (quick) 3 else 7)
  shares[[length(shares) + 1L]] <- data.frame(n = n, fit_ms = ms[["fit"]],
                                              check_ms = ms[["check"]],
                                              share = ms[["check"]] / ms[["fit"]])
}
cat("\nSoundness check within pls_gcv() (81 grid values, refined):\n")
print(do.call(rbind, shares), digits = 3, row.names = FALSE)
