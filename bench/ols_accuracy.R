# The cost of the least-squares accuracy work (exact scaling, the condition
# estimate, refinement, the exact aliasing bound) at n = 1e6, p = 20, as
# ratios against the unrefined native path and lm.fit() in the same run.
#
#   Rscript bench/ols_accuracy.R      (from the package root, velquor installed)
#
# "native" is what a fit and its coefficients cost without the accuracy
# work: the native fit and one native solve. Two designs: a well-conditioned
# one (intercept and standard normal columns), where only the cheap checks
# run, and an ill-conditioned one (one column shifted far from zero,
# estimated condition about 600), where the solve is refined with the fit.
# "checks" are the scaling and the condition estimate that every fit pays;
# "norm_pass" the Frobenius norm that the exact aliasing check reads once
# (one pass over the design, no copy).

suppressPackageStartupMessages(library(velquor))
ns <- asNamespace("velquor")
reps <- as.integer(Sys.getenv("VELQUOR_BENCH_REPS", "7"))

timed <- function(expr) {
  f <- eval.parent(substitute(function() expr))
  times <- numeric(reps)
  for (i in seq_len(reps)) {
    t0 <- Sys.time()
    f()
    times[i] <- as.numeric(Sys.time() - t0, units = "secs") * 1000
  }
  median(times)
}

set.seed(1)
n <- 1e6
p <- 20
z <- matrix(rnorm(n * (p - 1)), n)
designs <- list(well = cbind(1, z), ill = cbind(1, z + rep(c(300, rep(0, p - 2)), each = n)))
rows <- list()
for (name in names(designs)) {
  X <- designs[[name]]
  y <- drop(X %*% rnorm(p)) + rnorm(n)
  zero <- matrix(0, p, p)
  native <- timed({
    .Call(ns$`_velquor_ols_fit_cpp`, X, y)
    .Call(ns$`_velquor_pls_gcv_cpp`, X, y, zero, -Inf)
  })
  fit_coef <- timed(coef(ols_fit(X, y)))
  fit_only <- timed(ols_fit(X, y))
  checks <- timed({
    sc <- ns$ols_scaling(X, y)
    ns$condition_estimate(sc$x, sc$rows)
  })
  alias <- timed(ns$aliased_columns(X))
  # The pass that bounds the column norms for the exact aliasing check.
  norm_pass <- timed(norm(X, "F"))
  lmfit <- timed(lm.fit(X, y))
  cond <- ns$condition_estimate(X, ns$accuracy_rows(n, p))
  rows[[name]] <- data.frame(design = name, condition = signif(cond, 2),
                             native_ms = round(native, 1), fit_ms = round(fit_only, 1),
                             fit_coef_ms = round(fit_coef, 1),
                             checks_ms = round(checks, 1), aliasing_ms = round(alias, 1),
                             norm_pass_ms = round(norm_pass, 1),
                             lm.fit_ms = round(lmfit, 1),
                             vs_native = round(fit_coef / native, 2),
                             checks_share = round(checks / fit_coef, 3),
                             norm_share = round(norm_pass / fit_coef, 3),
                             vs_lm.fit = round(fit_coef / lmfit, 3))
}
print(do.call(rbind, rows), row.names = FALSE)
