# Additive models end to end: pls_gcv() with two and three smooths, each
# with its own smoothing parameter, against mgcv's gam(method = "GCV.Cp") at
# n = 1e4 and bam(method = "GCV.Cp") at n = 1e5, on the same data frame;
# then where velquor's time goes, and the search strategy that was not
# chosen (an outer search over the ratios of the lambdas, each candidate a
# native grid search over the overall scale) measured on the same problems.
#
#   Rscript bench/pls_additive.R            (from the package root, velquor installed)
#   VELQUOR_BENCH_QUICK=1 Rscript bench/pls_additive.R   (fewer repetitions)
#
# Runs alternate velquor and its peer within each repetition, so that a
# change of the machine's load hits both; medians in milliseconds.

suppressPackageStartupMessages(library(velquor))
if (!requireNamespace("mgcv", quietly = TRUE)) stop("this benchmark needs mgcv")
quick <- nzchar(Sys.getenv("VELQUOR_BENCH_QUICK"))

alternate <- function(exprs, reps, env) {
  times <- matrix(NA_real_, reps, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(reps)) {
    for (k in seq_along(exprs)) {
      t0 <- proc.time()[["elapsed"]]
      eval(exprs[[k]], env)
      times[r, k] <- 1000 * (proc.time()[["elapsed"]] - t0)
    }
  }
  apply(times, 2, median)
}

cat(sprintf("pls_gcv() additive models, %s; load average %s\n", format(Sys.time()),
            paste(tryCatch(readLines("/proc/loadavg"), error = function(e) "?"))))

make_data <- function(n) {
  set.seed(7)
  d <- data.frame(x1 = runif(n), x2 = runif(n), x3 = runif(n))
  d$y <- sin(2 * pi * d$x1) + 0.3 * d$x2 + (d$x3 - 0.5)^2 + rnorm(n, sd = 0.3)
  d
}
ours <- list(`2` = y ~ pspline_basis(x1) + pspline_basis(x2),
             `3` = y ~ pspline_basis(x1) + pspline_basis(x2) + pspline_basis(x3))
theirs <- list(`2` = y ~ s(x1, bs = "ps", k = 23) + s(x2, bs = "ps", k = 23),
               `3` = y ~ s(x1, bs = "ps", k = 23) + s(x2, bs = "ps", k = 23) +
                 s(x3, bs = "ps", k = 23))

rows <- list()
for (n in c(1e4, 1e5)) {
  data <- make_data(n)
  peer <- if (n < 5e4) "gam" else "bam"
  for (m in c("2", "3")) {
    env <- environment()
    exprs <- list(velquor = bquote(pls_gcv(.(ours[[m]]), data = data)),
                  peer = bquote(.(getExportedValue("mgcv", peer))(.(theirs[[m]]), data = data,
                                                                   method = "GCV.Cp")))
    ms <- alternate(exprs, if (quick) 3 else if (n < 5e4) 11 else 5, env)
    fit <- pls_gcv(ours[[m]], data = data)
    g <- eval(exprs$peer)
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, smooths = as.integer(m), peer = peer, velquor_ms = ms[["velquor"]],
      peer_ms = ms[["peer"]], speedup = ms[["peer"]] / ms[["velquor"]],
      native_calls = fit$calls, gcv = fit$gcv, peer_gcv = g$gcv.ubre[[1]],
      total_edf = fit$edf, peer_edf = sum(g$edf))
  }
}
cat("\nEnd to end, from the data frame (mgcv's default P-spline knots differ a\n",
    "little from pspline_basis()'s, hence slightly different scores):\n", sep = "")
print(do.call(rbind, rows), digits = 5, row.names = FALSE)

# Where velquor's time goes: the model frame, bases and design (pspline_basis()),
# X'X and X'y, the search on p x p quantities, and the one native call.
cat("\nWhere the time goes (ms, medians):\n")
parts <- list()
for (n in c(1e4, 1e5)) {
  data <- make_data(n)
  for (m in c("2", "3")) {
    f <- ours[[m]]
    fit <- pls_gcv(f, data = data)
    x <- fit$x
    y <- fit$y
    blocks <- attr(velquor:::formula_penalty(fit$terms, fit$model, x), "blocks")
    stats <- velquor:::additive_stats(x, y, blocks)
    env <- environment()
    ms <- alternate(list(
      frame = quote(model.matrix(f, data)),
      cross_products = quote(velquor:::additive_stats(x, y, blocks)),
      search = quote({
        best <- velquor:::grid_search_joint(stats, fit$log_lambda)
        velquor:::gcv_newton(stats, best$rho, min(fit$log_lambda), max(fit$log_lambda) + 8)
      }),
      native_call = quote(.Call(velquor:::`_velquor_pls_gcv_cpp`, x, y, fit$penalty, 0))),
      if (quick) 3 else 5, env)
    parts[[length(parts) + 1L]] <- data.frame(n = n, smooths = as.integer(m), p = ncol(x),
                                              t(ms))
  }
}
print(do.call(rbind, parts), digits = 4, row.names = FALSE)

# The strategy not chosen: an outer search over the log ratios of the
# lambdas (optimize() for two smooths, Nelder-Mead for three), each
# candidate penalty sum_j r_j S_j handed to the native grid search over the
# overall scale with its refinement (the matrix method of pls_gcv()).
cat("\nOuter search over the ratios, each candidate a native grid search:\n")
ratio_search <- function(x, y, blocks, grid) {
  p <- ncol(x)
  calls <- 0L
  score <- function(r) {
    s <- velquor:::combined_penalty(blocks, exp(c(0, r)), p)
    f <- suppressWarnings(pls_gcv(x, y, penalty = s, log_lambda = grid))
    calls <<- calls + f$calls
    f$gcv
  }
  if (length(blocks) == 2L) {
    o <- optimize(score, c(-15, 15), tol = 1e-4)
    v <- o$objective
  } else {
    o <- optim(rep(0, length(blocks) - 1L), score, control = list(reltol = 1e-10))
    v <- o$value
  }
  list(gcv = v, calls = calls)
}
alt <- list()
for (n in c(1e4, 1e5)) {
  data <- make_data(n)
  for (m in c("2", "3")) {
    fit <- pls_gcv(ours[[m]], data = data)
    x <- fit$x
    attributes(x) <- list(dim = dim(x))
    blocks <- attr(velquor:::formula_penalty(fit$terms, fit$model, fit$x), "blocks")
    t_ratio <- system.time(r <- ratio_search(x, fit$y, blocks, fit$log_lambda))[["elapsed"]]
    t_newton <- system.time(pls_gcv(ours[[m]], data = data))[["elapsed"]]
    alt[[length(alt) + 1L]] <- data.frame(n = n, smooths = as.integer(m),
                                          ratio_search_ms = 1000 * t_ratio,
                                          ratio_native_calls = r$calls, ratio_gcv = r$gcv,
                                          chosen_ms = 1000 * t_newton, chosen_gcv = fit$gcv)
  }
}
print(do.call(rbind, alt), digits = 6, row.names = FALSE)
