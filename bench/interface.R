# Cost of the R layer: the formula interface against lm() on mtcars-sized
# data, and each matrix interface against the bare .Call it wraps. Prints the
# median time of each, in microseconds. Run after installing the package:
#   Rscript bench/interface.R
suppressPackageStartupMessages(library(velquor))

native <- function(name) getNativeSymbolInfo(name, "velquor")
ols_sym <- native("_velquor_ols_fit_cpp")
batch_sym <- native("_velquor_ols_fit_batch_cpp")
pls_sym <- native("_velquor_pls_gcv_cpp")
lmm_sym <- native("_velquor_lmm_profile_cpp")

# Median seconds per call of f: bench::mark when it is installed, otherwise
# the median of 9 timed loops whose length is chosen to take about 10 ms.
median_time <- function(f) {
  if (requireNamespace("bench", quietly = TRUE)) {
    m <- bench::mark(f(), min_time = 0.1, check = FALSE, filter_gc = FALSE,
                     memory = FALSE)
    return(as.numeric(m$median))
  }
  reps <- 1L
  repeat {
    t <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
    if (t > 0.01 || reps > 1e6) break
    reps <- reps * 4L
  }
  median(replicate(9, system.time(for (i in seq_len(reps)) f())[["elapsed"]])) / reps
}

rows <- list()
compare <- function(what, layer, bare, bare_label) {
  fa <- eval(call("function", NULL, substitute(layer)), parent.frame())
  fb <- eval(call("function", NULL, substitute(bare)), parent.frame())
  # Alternating rounds, so that load from other processes falls on both.
  times <- replicate(5, c(median_time(fa), median_time(fb)))
  a <- median(times[1, ])
  b <- median(times[2, ])
  rows[[length(rows) + 1L]] <<- data.frame(
    case = what, velquor_us = round(a * 1e6, 1), reference = bare_label,
    reference_us = round(b * 1e6, 1), difference_us = round((a - b) * 1e6, 1),
    ratio = round(a / b, 2))
}

# One OLS fit, mtcars: formula interface against lm() and summary(lm()).
compare("ols_fit(formula), mtcars", ols_fit(mpg ~ wt + hp + factor(cyl), data = mtcars),
        lm(mpg ~ wt + hp + factor(cyl), data = mtcars), "lm()")
compare("ols_fit(formula), mtcars", ols_fit(mpg ~ wt + hp + factor(cyl), data = mtcars),
        summary(lm(mpg ~ wt + hp + factor(cyl), data = mtcars)), "summary(lm())")

# The matrix interfaces against the bare native calls.
x <- model.matrix(mpg ~ wt + hp + factor(cyl), data = mtcars)
y <- mtcars$mpg
compare("ols_fit(matrix), 32 x 5", ols_fit(x, y), .Call(ols_sym, x, y), ".Call")

set.seed(1)
xs <- replicate(200, cbind(1, rnorm(20), rnorm(20)), simplify = FALSE)
ys <- replicate(200, rnorm(20), simplify = FALSE)
compare("ols_fit_batch(lists), 200 models", ols_fit_batch(xs, ys),
        .Call(batch_sym, xs, ys), ".Call")
compare("ols_fit_batch(formula), ChickWeight",
        ols_fit_batch(weight ~ Time, data = ChickWeight, group = Chick),
        lapply(split(ChickWeight, ChickWeight$Chick), function(d) lm(weight ~ Time, data = d)),
        "lm() per group")

b <- pspline_basis(MASS::mcycle$times, nseg = 20, intercept = TRUE)
s <- attr(b, "penalty")
grid <- seq(-5, 10, by = 0.25)
accel <- MASS::mcycle$accel
compare("pls_gcv(matrix), mcycle", pls_gcv(b, accel, s, log_lambda = grid),
        .Call(pls_sym, b, accel, s, grid), ".Call")

xc <- cbind(1, ChickWeight$Time)
codes <- as.integer(ChickWeight$Chick) - 1L
theta_grid <- seq(-8, 6, by = 0.1)
compare("lmm_profile(matrix), ChickWeight",
        lmm_profile(xc, ChickWeight$weight, ChickWeight$Chick, log_theta = theta_grid),
        .Call(lmm_sym, xc, ChickWeight$weight, codes, 50L, theta_grid), ".Call")

out <- do.call(rbind, rows)
cat(sprintf("R layer overhead (medians; %s)\n",
            if (requireNamespace("bench", quietly = TRUE)) "bench::mark" else "system.time loops"))
print(out, row.names = FALSE, right = FALSE)
