# lmm_profile() with and without the refinement of the optimum, by ML and
# REML, against lme4::lmer() on the same data. Run from the package root
# with velquor installed:
#   Rscript bench/lmm.R
#   VELQUOR_BENCH_QUICK=1 Rscript bench/lmm.R   (fewer repetitions, no lmer on the big data)
# Prints median wall times (ms) of alternating rounds and the ratios.
suppressPackageStartupMessages(library(velquor))
quick <- nzchar(Sys.getenv("VELQUOR_BENCH_QUICK"))
have_lme4 <- requireNamespace("lme4", quietly = TRUE)

# Median of `rounds` alternating evaluations of each expression, in ms.
alternate <- function(exprs, rounds) {
  fs <- lapply(exprs, function(e) eval(call("function", NULL, e), parent.frame(2)))
  times <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) for (k in seq_along(fs)) {
    t0 <- proc.time()[["elapsed"]]
    fs[[k]]()
    times[r, k] <- (proc.time()[["elapsed"]] - t0) * 1000
  }
  apply(times, 2, median)
}

report <- function(label, ms) {
  cat(sprintf("\n%s (medians, ms)\n", label))
  base <- ms[["grid only"]]
  print(data.frame(ms = round(ms, 1), vs_grid_only = round(ms / base, 2),
                   lmer_over_this = if ("lmer" %in% names(ms)) round(ms[["lmer"]] / ms, 1) else NA))
}

cat("load average:", tryCatch(readLines("/proc/loadavg"), error = function(e) "?"), "\n")

# Small: ChickWeight, formula interface.
small <- list(
  `grid only` = quote(lmm_profile(weight ~ Time * Diet + (1 | Chick), data = ChickWeight, refine = FALSE)),
  refined = quote(lmm_profile(weight ~ Time * Diet + (1 | Chick), data = ChickWeight)),
  REML = quote(lmm_profile(weight ~ Time * Diet + (1 | Chick), data = ChickWeight, REML = TRUE)))
if (have_lme4) {
  small$lmer <- quote(lme4::lmer(weight ~ Time * Diet + (1 | Chick), data = ChickWeight, REML = FALSE))
  small$`lmer REML` <- quote(lme4::lmer(weight ~ Time * Diet + (1 | Chick), data = ChickWeight))
}
report("ChickWeight, weight ~ Time * Diet + (1 | Chick), n = 578, 50 groups",
       alternate(small, if (quick) 5 else 15))

# Large: n = 1e6, 1,000 groups, p = 5; the matrix interface (the formula
# path's own cost is measured in bench/run.R).
set.seed(1)
n <- 1e6
G <- 1000L
g <- sample.int(G, n, replace = TRUE)
x <- cbind(1, matrix(rnorm(n * 4), n, 4))
y <- drop(x %*% c(1, 0.5, -0.5, 0.25, 0)) + rnorm(G)[g] + rnorm(n)
big <- list(
  `grid only` = quote(lmm_profile(x, y, g, refine = FALSE)),
  refined = quote(lmm_profile(x, y, g)),
  REML = quote(lmm_profile(x, y, g, REML = TRUE)),
  `one native call` = quote(.Call("_velquor_lmm_profile_cpp", x, y, g - 1L, G,
                                  seq(-8, 6, by = 0.1), PACKAGE = "velquor")))
ms <- alternate(big, if (quick) 3 else 7)
if (have_lme4 && !quick) {
  d <- data.frame(y = y, x2 = x[, 2], x3 = x[, 3], x4 = x[, 4], x5 = x[, 5], g = factor(g))
  ms[["lmer"]] <- median(replicate(2, system.time(
    lme4::lmer(y ~ x2 + x3 + x4 + x5 + (1 | g), data = d, REML = FALSE))[["elapsed"]] * 1000))
}
report("n = 1e6, 1,000 groups, p = 5, matrix interface", ms)
fit <- lmm_profile(x, y, g)
cat(sprintf("refined: %d values of theta evaluated (grid 141)\n", fit$evaluations))
