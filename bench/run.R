# velquor against the peers an R user would pick, side by side in one process.
#
#   Rscript bench/run.R            (from the package root, velquor installed)
#   VELQUOR_KERNEL=avx2 Rscript bench/run.R     (force one code path)
#   VELQUOR_BENCH_QUICK=1 Rscript bench/run.R   (fewer repetitions, no nlme)
#   VELQUOR_BENCH_ONLY=ols,batch Rscript bench/run.R  (only these families)
#
# Generates seeded workloads, checks that every method agrees, and prints a
# markdown table of median times with velquor's speed-up over the fastest peer
# and its distance to the machine floor (bench/floor.c: read bandwidth and
# multiply-add throughput without FMA). Needs RcppEigen, mgcv, lme4, nlme.
# The library's routines are called through .Call, as the R interface does.

suppressPackageStartupMessages({
  library(velquor)
  library(splines)
})
quick <- nzchar(Sys.getenv("VELQUOR_BENCH_QUICK"))
# VELQUOR_BENCH_ONLY=ols,batch,pls,lmm runs only the named families.
only <- strsplit(Sys.getenv("VELQUOR_BENCH_ONLY", "ols,batch,pls,lmm"), ",")[[1]]
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)

ols <- function(x, y) .Call("_velquor_ols_fit_cpp", x, y, PACKAGE = "velquor")
ols_batch <- function(xs, ys) .Call("_velquor_ols_fit_batch_cpp", xs, ys, PACKAGE = "velquor")
pls <- function(x, y, s, g) .Call("_velquor_pls_gcv_cpp", x, y, s, g, PACKAGE = "velquor")
lmm <- function(x, y, g, G, grid) {
  .Call("_velquor_lmm_profile_cpp", x, y, g, G, grid, PACKAGE = "velquor")
}

# Median wall time in milliseconds of `reps` evaluations; the value of the
# last one is kept for the agreement checks.
timed <- function(expr, reps) {
  f <- eval.parent(substitute(function() expr))
  times <- numeric(reps)
  for (i in seq_len(reps)) {
    t0 <- Sys.time()
    value <- f()
    times[i] <- as.numeric(Sys.time() - t0, units = "secs") * 1000
  }
  list(ms = median(times), value = value)
}

agree <- function(a, b, tol, what) {
  err <- max(abs(a - b) / pmax(abs(b), 1e-300))
  if (!is.finite(err) || err > tol) stop(sprintf("%s disagrees: relative error %.3g", what, err))
  invisible(err)
}

# ---- Machine floor
floor_probe <- function() {
  src <- if (file.exists("bench/floor.c")) "bench/floor.c" else
    file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "floor.c")
  exe <- tempfile("floor")
  cc <- system2("R", c("CMD", "config", "CC"), stdout = TRUE)
  status <- system(paste(cc, "-O2 -o", exe, shQuote(src)), ignore.stdout = TRUE)
  if (status != 0) return(NULL)
  out <- system(exe, intern = TRUE)
  vals <- as.numeric(sub("^\\S+ ", "", out))
  names(vals) <- sub(" .*", "", out)
  vals
}
machine <- floor_probe()
bw <- if (!is.null(machine)) machine[["read_bandwidth_GBps"]] * 1e9 else NA
madd_avx2 <- if (!is.null(machine) && "madd_avx2_G" %in% names(machine)) machine[["madd_avx2_G"]] * 1e9 else NA
madd_best <- if (!is.null(machine)) max(machine[grep("^madd", names(machine))]) * 1e9 else NA
# Floor in ms: reading the data once, or the multiply-adds at the AVX2 rate
# without FMA, whichever takes longer.
floor_ms <- function(bytes, madds) 1000 * max(bytes / bw, madds / madd_avx2)
floor_best_ms <- function(bytes, madds) 1000 * max(bytes / bw, madds / madd_best)

rows <- list()
peers_all <- list()
record <- function(workload, velquor_ms, peers, bytes, madds) {
  best <- which.min(unlist(peers))
  fl <- floor_ms(bytes, madds)
  rows[[length(rows) + 1]] <<- data.frame(
    workload = workload, velquor_ms = velquor_ms, peer = names(peers)[best],
    peer_ms = peers[[best]], speedup = peers[[best]] / velquor_ms,
    floor_ms = fl, to_floor = velquor_ms / fl,
    floor_best_ms = floor_best_ms(bytes, madds), stringsAsFactors = FALSE)
  peers_all[[workload]] <<- c(velquor = velquor_ms, unlist(peers))
  cat(sprintf("%-44s velquor %9.2f ms | %s %9.2f ms | x%.1f\n", workload, velquor_ms,
              names(peers)[best], peers[[best]], peers[[best]] / velquor_ms))
}

# ---- OLS, one model
ols_workload <- function(n, p, reps, peer_reps) {
  set.seed(n + p)
  x <- cbind(1, matrix(rnorm(n * (p - 1)), n))
  y <- drop(x %*% rnorm(p)) + rnorm(n)
  v <- timed(ols(x, y), reps)
  peers <- list()
  r <- timed(stats::lm.fit(x, y), peer_reps)
  agree(sum(r$value$residuals^2), v$value$rss, 1e-8, "lm.fit")
  peers[["lm.fit"]] <- r$ms
  r <- timed(.lm.fit(x, y), peer_reps)
  agree(sum(r$value$residuals^2), v$value$rss, 1e-8, ".lm.fit")
  peers[[".lm.fit"]] <- r$ms
  r <- timed({
    xtx <- crossprod(x)
    ch <- chol(xtx)
    b <- backsolve(ch, forwardsolve(t(ch), crossprod(x, y)))
    sum((y - x %*% b)^2)
  }, peer_reps)
  agree(r$value, v$value$rss, 1e-8, "crossprod + chol")
  peers[["crossprod + chol"]] <- r$ms
  if (have("RcppEigen")) {
    r <- timed(RcppEigen::fastLmPure(x, y, method = 2L), peer_reps)
    agree(sum(r$value$residuals^2), v$value$rss, 1e-8, "RcppEigen LLT")
    peers[["RcppEigen fastLmPure LLT"]] <- r$ms
  }
  record(sprintf("OLS n=%g, p=%d", n, p), v$ms, peers,
         bytes = 8 * n * (p + 1), madds = n * (p * (p + 1) / 2 + 2 * p))
}

cat("## velquor benchmark\n\n")
if ("ols" %in% only) {
  ols_workload(1e6, 20, if (quick) 3 else 9, if (quick) 1 else 3)
  ols_workload(1e6, 50, if (quick) 3 else 7, if (quick) 1 else 3)
  ols_workload(1e5, 5, if (quick) 9 else 31, if (quick) 3 else 11)
}

# ---- Many small models
batch_workload <- function(models, n, p, reps, eigen_peer) {
  set.seed(models + n)
  xs <- lapply(seq_len(models), function(i) cbind(1, matrix(rnorm(n * (p - 1)), n)))
  ys <- lapply(xs, function(x) drop(x %*% rnorm(p)) + rnorm(n))
  v <- timed(ols_batch(xs, ys), reps)
  rss <- vapply(v$value, function(f) f$rss, 0)
  peers <- list()
  r <- timed(vapply(seq_len(models), function(i) {
    sum(.lm.fit(xs[[i]], ys[[i]])$residuals^2)
  }, 0), reps)
  agree(r$value, rss, 1e-8, "vapply .lm.fit")
  peers[["vapply over .lm.fit"]] <- r$ms
  if (eigen_peer && have("RcppEigen")) {
    r <- timed(vapply(seq_len(models), function(i) {
      sum(RcppEigen::fastLmPure(xs[[i]], ys[[i]], method = 2L)$residuals^2)
    }, 0), reps)
    agree(r$value, rss, 1e-8, "vapply RcppEigen")
    peers[["vapply over RcppEigen LLT"]] <- r$ms
  }
  record(sprintf("%s models, n=%d, p=%d", format(models, big.mark = ","), n, p), v$ms, peers,
         bytes = 8 * models * n * (p + 1), madds = models * n * (p * (p + 1) / 2 + 2 * p))
}
if ("batch" %in% only) {
  batch_workload(10000, 50, 4, if (quick) 3 else 11, FALSE)
  batch_workload(1000, 1000, 10, if (quick) 3 else 11, TRUE)
}

# ---- Penalized least squares
pls_peers <- function(x, y, s, grid) {
  n <- nrow(x)
  list(
    chol = function() {
      xtx <- crossprod(x)
      xty <- drop(crossprod(x, y))
      best <- list(score = Inf)
      for (g in grid) {
        lambda <- exp(g)
        ch <- chol(xtx + lambda * s)
        beta <- backsolve(ch, forwardsolve(t(ch), xty))
        edf <- sum(diag(chol2inv(ch) %*% xtx))
        rss <- sum((y - x %*% beta)^2)
        score <- n * rss / (n - edf)^2
        if (score < best$score) best <- list(score = score, lambda = lambda, beta = beta)
      }
      best
    },
    dr = function() {
      # One eigen-decomposition, then O(p) per lambda.
      xtx <- crossprod(x)
      xty <- drop(crossprod(x, y))
      yty <- sum(y^2)
      r <- chol(xtx)
      ri <- backsolve(r, diag(ncol(x)))
      e <- eigen(crossprod(ri, s %*% ri), symmetric = TRUE)
      z <- drop(crossprod(e$vectors, crossprod(ri, xty)))
      best <- list(score = Inf)
      for (g in grid) {
        lambda <- exp(g)
        d <- 1 / (1 + lambda * e$values)
        edf <- sum(d)
        rss <- yty - 2 * sum(d * z^2) + sum(d^2 * z^2)
        score <- n * rss / (n - edf)^2
        if (score < best$score) best <- list(score = score, lambda = lambda, d = d)
      }
      best$beta <- drop(ri %*% (e$vectors %*% (best$d * z)))
      best
    })
}

pls_workload <- function(grid_len, reps, peer_reps) {
  set.seed(40)
  n <- 1e4
  p <- 40
  t <- sort(runif(n))
  x <- splines::bs(t, df = p, intercept = TRUE)
  attributes(x) <- list(dim = dim(x))
  y <- sin(2 * pi * t) + rnorm(n, sd = 0.3)
  d2 <- diff(diag(p), differences = 2)
  s <- crossprod(d2)
  grid <- seq(-12, 6, length.out = grid_len)
  v <- timed(pls(x, y, s, grid), reps)
  peers <- list()
  f <- pls_peers(x, y, s, grid)
  r <- timed(f$chol(), peer_reps)
  agree(r$value$lambda, v$value$lambda, 1e-12, "chol per lambda (lambda)")
  agree(r$value$beta, v$value$beta, 1e-5, "chol per lambda (beta)")
  peers[["chol per lambda, R"]] <- r$ms
  r <- timed(f$dr(), peer_reps)
  agree(r$value$lambda, v$value$lambda, 1e-12, "Demmler-Reinsch (lambda)")
  agree(r$value$beta, v$value$beta, 1e-5, "Demmler-Reinsch (beta)")
  peers[["Demmler-Reinsch, R"]] <- r$ms
  if (have("mgcv")) {
    r <- timed(mgcv::magic(y, x, sp = -1, S = list(s), off = 1), peer_reps)
    # magic optimises lambda continuously: its GCV may only be a little lower.
    rss_m <- sum((y - x %*% r$value$b)^2)
    edf_m <- sum(diag(solve(crossprod(x) + r$value$sp * s, crossprod(x))))
    gcv_m <- n * rss_m / (n - edf_m)^2
    if (!(gcv_m <= v$value$gcv * (1 + 1e-9) && gcv_m >= v$value$gcv * (1 - 0.05)))
      stop("mgcv::magic disagrees on the GCV optimum")
    peers[["mgcv::magic"]] <- r$ms
  }
  pp <- p * (p + 1) / 2
  record(sprintf("PLS n=1e4, p=40, grid %d", grid_len), v$ms, peers,
         bytes = 8 * n * (p + 1),
         madds = n * (pp + p) + grid_len * (n * p + p^3 / 6 + (p + 1) * p^2))
}
if ("pls" %in% only) {
  pls_workload(50, if (quick) 11 else 51, if (quick) 3 else 11)
  pls_workload(200, if (quick) 11 else 51, if (quick) 3 else 11)
}

# ---- Mixed model
lmm_workload <- function(reps) {
  set.seed(5)
  n <- 1e6
  G <- 1000L
  p <- 5
  g <- sample.int(G, n, replace = TRUE)
  x <- cbind(1, matrix(rnorm(n * (p - 1)), n))
  y <- drop(x %*% rnorm(p)) + rnorm(G, sd = sqrt(0.5))[g] + rnorm(n)
  grid <- seq(log(0.01), log(10), length.out = 50)
  code <- g - 1L
  v <- timed(lmm(x, y, code, G, grid), reps)
  peers <- list()

  r <- timed({
    xtx <- crossprod(x)
    xty <- drop(crossprod(x, y))
    yty <- sum(y^2)
    ng <- tabulate(g, G)
    sums <- rowsum(cbind(y, x), g, reorder = TRUE)
    sy <- sums[, 1]
    a <- sums[, -1, drop = FALSE]
    best <- list(loglik = -Inf)
    for (theta in c(0, exp(grid))) {
      w <- theta / (ng * theta + 1)
      A <- xtx - crossprod(a, a * w)
      b <- xty - drop(crossprod(a, sy * w))
      q <- yty - sum(w * sy^2)
      beta <- solve(A, b)
      s2 <- max(q - sum(beta * b), 1e-12) / n
      ll <- -n / 2 * (log(2 * pi) + log(s2) + 1) - 0.5 * sum(log(ng * theta + 1))
      if (ll > best$loglik) best <- list(loglik = ll, theta = theta, beta = beta)
    }
    best
  }, reps)
  agree(r$value$theta, v$value$theta, 1e-12, "sufficient statistics in R (theta)")
  agree(r$value$loglik, v$value$loglik, 1e-9, "sufficient statistics in R (loglik)")
  peers[["sufficient-statistics grid, vectorised R"]] <- r$ms

  if (have("lme4")) {
    gf <- factor(g)
    r <- timed({
      dev <- lme4::lmer(y ~ x - 1 + (1 | gf), REML = FALSE, devFunOnly = TRUE)
      # lme4's parameter is the relative standard deviation, sqrt(theta).
      vapply(c(0, exp(grid)), function(th) dev(sqrt(th)), 0)
    }, 1)
    agree(-min(r$value) / 2, v$value$loglik, 1e-9, "lme4 deviance function")
    peers[["lme4 deviance function over the grid"]] <- r$ms
    r <- timed(lme4::lmer(y ~ x - 1 + (1 | gf), REML = FALSE), 1)
    ll <- as.numeric(logLik(r$value))
    if (!(ll >= v$value$loglik - 1e-6 && ll - v$value$loglik < 1)) stop("lmer disagrees")
    peers[["lme4::lmer(REML = FALSE)"]] <- r$ms
    if (have("nlme") && !quick) {
      r <- timed(nlme::lme(y ~ x - 1, random = ~ 1 | gf, method = "ML"), 1)
      ll <- as.numeric(logLik(r$value))
      if (!(ll >= v$value$loglik - 1e-6 && ll - v$value$loglik < 1)) stop("nlme disagrees")
      peers[["nlme::lme(method = \"ML\")"]] <- r$ms
    }
  }
  record("LMM n=1e6, G=1e3, p=5, grid 50", v$ms, peers,
         bytes = n * (8 * (p + 1) + 4),
         madds = n * ((p + 1) * (p + 2) / 2 + p + 1) + 51 * G * p^2)
  # lmer as its own row: the issue compares with it separately.
  if (!is.null(peers[["lme4::lmer(REML = FALSE)"]]))
    rows[[length(rows) + 1]] <<- transform(rows[[length(rows)]],
      peer = "lme4::lmer(REML = FALSE)", peer_ms = peers[["lme4::lmer(REML = FALSE)"]],
      speedup = peers[["lme4::lmer(REML = FALSE)"]] / velquor_ms)
}
if ("lmm" %in% only) lmm_workload(if (quick) 5 else 21)

# ---- Report
flags <- tryCatch({
  f <- grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[1]
  paste(intersect(strsplit(sub("^flags\\s*:\\s*", "", f), " ")[[1]],
                  c("sse2", "avx", "avx2", "fma", "avx512f", "avx512dq", "avx512bw", "avx512vl")),
        collapse = " ")
}, error = function(e) "unknown")
model <- tryCatch(sub("^model name\\s*:\\s*", "",
                      grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                  error = function(e) "unknown")
path <- Sys.getenv("VELQUOR_KERNEL", "widest offered")

cat("\n\nCPU:", model, "| flags:", flags, "| velquor path:", path, "\n")
if (!is.null(machine))
  cat(sprintf("floor probe: read %.1f GB/s; multiply+add without FMA: %s\n",
              bw / 1e9, paste(sprintf("%s %.1f G/s", sub("madd_(.*)_G", "\\1", names(machine)[-1]),
                                      machine[-1]), collapse = ", ")))
cat("\n| workload | velquor | fastest peer | its time | speed-up | floor (AVX2 rate) | velquor / floor | floor (best rate) |\n")
cat("|---|---:|---|---:|---:|---:|---:|---:|\n")
for (r in rows) {
  cat(sprintf("| %s | %.2f ms | %s | %.2f ms | %.1fx | %.2f ms | %.2f | %.2f ms |\n",
              r$workload, r$velquor_ms, r$peer, r$peer_ms, r$speedup, r$floor_ms,
              r$to_floor, r$floor_best_ms))
}
cat("\nAll medians (ms):\n\n")
for (w in names(peers_all)) {
  v <- peers_all[[w]]
  cat(sprintf("- %s: %s\n", w, paste(sprintf("%s %.2f", names(v), v), collapse = "; ")))
}
