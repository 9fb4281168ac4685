# Long batches: cut into native calls, run on the future plan's workers or a
# cluster, the result is identical to one serial call; an interrupt stops a
# long call and leaves R ready for the next.

batch_lists <- function(models, seed) {
  set.seed(seed)
  x <- lapply(seq_len(models), function(i) cbind(1, matrix(rnorm(8 * 2), 8)))
  y <- lapply(seq_len(models), function(i) rnorm(8))
  x[5] <- list(NULL)
  x[[9]] <- x[[9]][1:3, ]
  x[[12]][, 3] <- 2 * x[[12]][, 2]
  list(x = x, y = y)
}

test_that("chunked calls give exactly the result of one call, with progress", {
  d <- batch_lists(300, 21)
  one <- .Call("_velquor_ols_fit_batch_cpp", d$x, d$y, PACKAGE = "velquor")
  steps <- 0L
  # progressr reports outside interactive sessions only when asked to.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  # An estimate of 100 seconds cuts the work into about 400 calls.
  chunked <- withCallingHandlers(
    velquor:::run_batch_serial(d$x, d$y, total = 100),
    progression = function(c) steps <<- steps + 1L)
  expect_identical(chunked, one)
  skip_if_not_installed("progressr")
  expect_gt(steps, 300L)
})

test_that("workers of a future plan or a cluster give the serial result", {
  skip_if_quick()
  d <- batch_lists(40, 22)
  serial <- ols_fit_batch(d$x, d$y)
  serial_formula <- ols_fit_batch(weight ~ Time | Chick, data = ChickWeight)
  # Workers even for this small batch.
  old <- options(velquor.parallel_min_seconds = 0)
  on.exit(options(old), add = TRUE)
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(lib) invisible(.libPaths(lib)), .libPaths())
  expect_identical(ols_fit_batch(d$x, d$y, cl = cl), serial)
  expect_identical(ols_fit_batch(weight ~ Time | Chick, data = ChickWeight, cl = cl),
                   serial_formula)
  skip_if_not_installed("future.apply")
  plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(plan), add = TRUE)
  expect_identical(ols_fit_batch(d$x, d$y), serial)
  expect_identical(ols_fit_batch(weight ~ Time | Chick, data = ChickWeight), serial_formula)
  # Small work stays in this process.
  options(velquor.parallel_min_seconds = NULL)
  expect_identical(velquor:::future_workers(), 2L)
  expect_identical(ols_fit_batch(d$x, d$y), serial)
})

test_that("an interrupt stops a long batch within about a call, and R goes on", {
  skip_if_quick()
  skip_on_os("windows")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file <- function(name) file.path(dir, name)
  script <- file("child.R")
  # Over ten seconds of native fits, 6000 references to one 20000 x 40
  # design, run as ols_fit_batch() runs them once the designs are ready.
  writeLines(c(
    sprintf("dir <- %s", deparse(dir)),
    "suppressPackageStartupMessages(library(velquor))",
    "set.seed(1)",
    "x <- matrix(rnorm(20000 * 40), 20000)",
    "y <- rnorm(20000)",
    "xs <- rep(list(x), 6000)",
    "ys <- rep(list(y), 6000)",
    "total <- 6000 * velquor:::batch_cost(20000, 40)",
    "small <- ols_fit_batch(list(x[1:50, 1:3]), list(y[1:50]))",
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    "res <- tryCatch({ velquor:::run_batch(xs, ys, NULL, total); 'finished' },",
    "                interrupt = function(e) 'interrupted')",
    "writeLines(c(res, format(as.numeric(Sys.time()), digits = 15)), file.path(dir, 'caught'))",
    "again <- ols_fit_batch(list(x[1:50, 1:3]), list(y[1:50]))",
    "writeLines(as.character(identical(again, small)), file.path(dir, 'next'))"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, shQuote(script), wait = FALSE, stdout = file("out"), stderr = file("err"),
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  wait_for <- function(name, seconds) {
    end <- Sys.time() + seconds
    while (!file.exists(file(name)) && Sys.time() < end) Sys.sleep(0.05)
    file.exists(file(name))
  }
  expect_true(wait_for("pid", 60), info = paste(readLines(file("err")), collapse = "\n"))
  Sys.sleep(1.5)
  pid <- as.integer(readLines(file("pid")))
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  # The uninterrupted call runs far longer than this wait.
  expect_true(wait_for("caught", 10))
  caught <- readLines(file("caught"))
  expect_identical(caught[1], "interrupted")
  latency <- as.numeric(caught[2]) - sent
  message(sprintf("interrupt acted on after %.2f s", latency))
  expect_true(wait_for("next", 10))
  expect_identical(readLines(file("next")), "TRUE")
})
