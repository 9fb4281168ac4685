# Results of all four routines on seeded inputs, saved to the RDS file named
# on the command line; check.sh compares the files of builds with different
# compilers and flags, which must agree to the last bit.
source("tools/check/common.R")

set.seed(20261216)
# Designs whose columns range from well to badly conditioned, so that any
# change in the order or fusion of operations shows in the last bits.
design <- function(n, p) {
  x <- matrix(rnorm(n * p, sd = 10^runif(1, -2, 2)), n, p)
  if (p > 0) x[, 1] <- 1
  if (p > 2) x[, p] <- x[, 2] + rnorm(n, sd = 10^runif(1, -6, -1))
  x
}
response <- function(x) drop(x %*% rnorm(ncol(x))) + rnorm(nrow(x), sd = 10^runif(1, -3, 1))

results <- list()
for (i in 1:40) {
  p <- sample(0:12, 1)
  x <- design(sample((p + 2):300, 1), p)
  results$ols[[i]] <- ols_call(x, response(x))
}
xs <- list()
ys <- list()
for (i in 1:60) {
  p <- sample(0:10, 1)
  xs[[i]] <- design(sample((p + 1):120, 1), p)
  ys[[i]] <- response(xs[[i]])
}
results$batch <- batch_call(xs, ys)
for (i in 1:25) {
  p <- sample(1:14, 1)
  x <- design(sample(20:250, 1), p)
  penalty <- if (p > 2) crossprod(diff(diag(p), differences = 2)) else diag(p)
  results$pls[[i]] <- pls_call(x, response(x), penalty, seq(-8, 8, length.out = 33))
}
for (i in 1:25) {
  p <- sample(1:6, 1)
  groups <- sample(2:30, 1)
  n <- sample(40:400, 1)
  x <- design(n, p)
  group <- sample(0:(groups - 1L), n, TRUE)
  y <- response(x) + rnorm(groups, sd = 10^runif(1, -1, 1))[group + 1L]
  results$lmm[[i]] <- lmm_call(x, y, group, groups, seq(-6, 6, length.out = 25))
}
saveRDS(results, commandArgs(trailingOnly = TRUE)[1])
cat(sprintf("exact: %s\n", paste(names(results), lengths(results), sep = " ", collapse = ", ")))
