# The kernels have one code path per instruction set, chosen once per process
# (VELQUOR_KERNEL names one; a path the CPU lacks falls back to the widest it
# has). Each path runs seeded fits of all four routines in a child process;
# every path must give the plain-R references bit for bit.

path_workloads <- function() {
  set.seed(6061)
  ols <- lapply(list(c(37, 3), c(200, 7), c(1030, 21), c(8, 6)), function(d) {
    x <- cbind(1, matrix(rnorm(d[1] * (d[2] - 1)), d[1]))
    list(x = x, y = drop(x %*% rnorm(d[2])) + rnorm(d[1]))
  })
  batch <- list(x = lapply(ols, `[[`, "x"), y = lapply(ols, `[[`, "y"))
  n <- 157
  t <- seq(0, 1, length.out = n)
  px <- unname(cbind(1, t, t^2, sin(3 * t), cos(5 * t), t^3, exp(t), sqrt(t), matrix(rnorm(n * 3), n)))
  pls <- list(x = px, y = sin(4 * t) + rnorm(n, sd = 0.2),
              s = crossprod(diff(diag(ncol(px)), differences = 2)),
              grid = seq(-8, 4, length.out = 19))
  bt <- sort(runif(n))
  band <- list(x = unname(matrix(as.vector(splines::bs(bt, df = 14, intercept = TRUE)), n)),
               y = cos(6 * bt) + rnorm(n, sd = 0.2),
               s = crossprod(diff(diag(14), differences = 2)),
               grid = seq(-10, 6, length.out = 37))
  G <- 13L
  g <- sample.int(G, 611, replace = TRUE) - 1L
  lx <- cbind(1, matrix(rnorm(611 * 3), 611))
  lmm <- list(x = lx, y = drop(lx %*% c(1, 2, -1, 0.5)) + rnorm(G)[g + 1L] + rnorm(611),
              group = g, G = G, grid = seq(-4, 3, length.out = 15))
  list(ols = ols, batch = batch, pls = pls, band = band, lmm = lmm)
}

path_results <- function(w) {
  list(
    ols = lapply(w$ols, function(d) ols_call(d$x, d$y)),
    batch = batch_call(w$batch$x, w$batch$y),
    pls = pls_call(w$pls$x, w$pls$y, w$pls$s, w$pls$grid),
    band = pls_call(w$band$x, w$band$y, w$band$s, w$band$grid),
    lmm = lmm_call(w$lmm$x, w$lmm$y, w$lmm$group, w$lmm$G, w$lmm$grid))
}

test_that("every kernel path gives the plain-R references bit for bit", {
  skip_if_quick()
  w <- path_workloads()
  expected <- list(
    ols = lapply(w$ols, function(d) ref_ols(d$x, d$y)),
    batch = lapply(w$ols, function(d) ref_ols(d$x, d$y)),
    pls = ref_pls(w$pls$x, w$pls$y, w$pls$s, w$pls$grid),
    band = ref_pls(w$band$x, w$band$y, w$band$s, w$band$grid),
    lmm = ref_lmm(w$lmm$x, w$lmm$y, w$lmm$group, w$lmm$G, w$lmm$grid))
  expect_true(all(vapply(expected, function(e) isTRUE(e$ok) || isTRUE(e[[1]]$ok), NA)))
  expect_identical(path_results(w), expected)

  dir <- tempfile("paths")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  saveRDS(w, file.path(dir, "w.rds"))
  # The child needs only the direct calls, written out here.
  script <- file.path(dir, "child.R")
  writeLines(c(
    deparse(call("<-", quote(ols_call), ols_call)),
    deparse(call("<-", quote(batch_call), batch_call)),
    deparse(call("<-", quote(pls_call), pls_call)),
    deparse(call("<-", quote(lmm_call), lmm_call)),
    deparse(call("<-", quote(path_results), path_results)),
    "library(velquor)",
    "args <- commandArgs(TRUE)",
    "saveRDS(path_results(readRDS(args[1])), args[2])"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  for (path in c("portable", "sse2", "avx2", "avx512")) {
    out <- file.path(dir, paste0(path, ".rds"))
    status <- system2(rscript, c("--vanilla", shQuote(script), shQuote(file.path(dir, "w.rds")),
                                 shQuote(out)),
                      env = c(paste0("VELQUOR_KERNEL=", path), paste0("R_LIBS=", libs)),
                      stdout = FALSE, stderr = FALSE)
    expect_identical(status, 0L, info = path)
    expect_identical(readRDS(out), expected, info = path)
  }
})
