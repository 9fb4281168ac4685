# What ols_fit() pays for finding aliased columns and for its coefficients,
# at n = 1e6, p = 20, side by side in one process.
#
#   Rscript bench/aliasing.R        (from the package root, velquor installed)
#   VELQUOR_BENCH_REPS=9 Rscript bench/aliasing.R
#
# The variants run in turn, round after round, so that a change in the
# machine's load falls on all of them alike; the table gives medians.
#   native ols          the native statistics alone (.Call)
#   aliasing check      aliased_columns() on the design (sample of rows)
#   coefficient solve   the native least-squares solve (.Call)
#   matrix, no check    ols_fit(x, y) as it was: argument checks + native ols
#   ols_fit(x, y)       the matrix method now: + aliasing check
#   formula, no check   model_data() + native ols (the formula method as it was)
#   ols_fit(formula)    the formula method now: + aliasing check + coefficients
#   lm(formula)         for scale
# and, for a design with an aliased column (the check falls back to the full
# QR decomposition, as lm() computes it), ols_fit(x, y) and qr() alone.

suppressPackageStartupMessages(library(velquor))
reps <- as.integer(Sys.getenv("VELQUOR_BENCH_REPS", "5"))
ns <- asNamespace("velquor")

set.seed(1)
n <- 1e6
p <- 20
x <- cbind(1, matrix(rnorm(n * (p - 1)), n))
colnames(x) <- c("(Intercept)", paste0("v", seq_len(p - 1)))
y <- drop(x %*% rnorm(p)) + rnorm(n)
d <- as.data.frame(x[, -1])
d$y <- y
x_aliased <- x
x_aliased[, p] <- x[, 2] + x[, 3]

old_matrix <- function(x, y) {
  x <- ns$check_design(x)
  y <- ns$check_response(y, nrow(x))
  kept <- ns$drop_incomplete(x, y)
  .Call("_velquor_ols_fit_cpp", kept$pieces[[1]], kept$pieces[[2]], PACKAGE = "velquor")
}
old_formula <- function(formula, data) {
  call <- match.call()
  md <- ns$model_data(call, parent.frame())
  .Call("_velquor_ols_fit_cpp", md$x, md$y, PACKAGE = "velquor")
}
zero <- matrix(0, p, p)

variants <- list(
  "native ols" = function() .Call("_velquor_ols_fit_cpp", x, y, PACKAGE = "velquor"),
  "aliasing check" = function() ns$aliased_columns(x),
  "coefficient solve" = function() .Call("_velquor_pls_gcv_cpp", x, y, zero, -Inf,
                                         PACKAGE = "velquor"),
  "matrix, no check" = function() old_matrix(x, y),
  "ols_fit(x, y)" = function() ols_fit(x, y),
  "formula, no check" = function() old_formula(y ~ ., data = d),
  "ols_fit(formula)" = function() ols_fit(y ~ ., data = d),
  "lm(formula)" = function() lm(y ~ ., data = d),
  "aliased: ols_fit(x, y)" = function() ols_fit(x_aliased, y),
  "aliased: qr() alone" = function() qr(x_aliased, tol = 1e-7)
)

# Agreement first: the same statistics with and without the check, and the
# coefficients of lm().
stopifnot(identical(unclass(ols_fit(x, y))[1:8], old_matrix(x, y)))
b <- coef(ols_fit(y ~ ., data = d))
stopifnot(isTRUE(all.equal(unname(b), unname(coef(lm.fit(x, y))), tolerance = 1e-10)))
stopifnot(identical(unname(which(ols_fit(x_aliased, y)$aliased)), as.integer(p)))

times <- matrix(NA_real_, reps, length(variants), dimnames = list(NULL, names(variants)))
for (r in seq_len(reps)) {
  for (v in names(variants)) {
    gc(FALSE)
    times[r, v] <- system.time(variants[[v]]())[["elapsed"]] * 1000
  }
}
med <- apply(times, 2, median)
cat(sprintf("n = %g, p = %d, %d rounds; load average %s\n\n", n, p, reps,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
cat("| variant | median ms |\n|---|---:|\n")
for (v in names(med)) cat(sprintf("| %s | %.0f |\n", v, med[[v]]))
cat(sprintf("\nmatrix method:  ols_fit(x, y) / no check = %.3f\n",
            med[["ols_fit(x, y)"]] / med[["matrix, no check"]]))
cat(sprintf("formula method: ols_fit(formula) / no check = %.3f\n",
            med[["ols_fit(formula)"]] / med[["formula, no check"]]))
cat(sprintf("check alone: %.1f%% of the matrix method, %.1f%% of the formula method\n",
            100 * med[["aliasing check"]] / med[["matrix, no check"]],
            100 * med[["aliasing check"]] / med[["formula, no check"]]))
cat(sprintf("coefficient solve: %.1f%% of the formula method\n",
            100 * med[["coefficient solve"]] / med[["formula, no check"]]))
