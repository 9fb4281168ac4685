# Ctrl-C during a batch spread over the workers of a future plan leaves the
# workers usable: the next batch gives the serial result, promptly.

test_that("interrupts of batches on future workers leave the next batch working", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file <- function(name) file.path(dir, name)
  script <- file("child.R")
  # Three batches of 20000 small models on two workers, each interrupted
  # while its chunks are sent, fitted or read back; then the whole batch
  # once more, uninterrupted. A signal that lands after a batch has ended is
  # absorbed before the next starts.
  writeLines(c(
    sprintf("dir <- %s", deparse(dir)),
    "suppressPackageStartupMessages(library(velquor))",
    "set.seed(1)",
    "x <- lapply(1:20000, function(i) cbind(1, matrix(rnorm(90), 30)))",
    "y <- lapply(1:20000, function(i) rnorm(30))",
    "serial <- ols_fit_batch(x, y)",
    "future::plan(future::multisession, workers = 2)",
    "options(velquor.parallel_min_seconds = 0)",
    "invisible(ols_fit_batch(x[1:10], y[1:10]))",
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    "absorb <- function(name) {",
    "  while (!file.exists(file.path(dir, name))) tryCatch(Sys.sleep(0.02), interrupt = function(e) NULL)",
    "  end <- Sys.time() + 0.3",
    "  while (Sys.time() < end) tryCatch(Sys.sleep(0.02), interrupt = function(e) NULL)",
    "}",
    "for (k in 1:3) {",
    "  writeLines('', file.path(dir, paste0('go', k)))",
    "  res <- tryCatch({ ols_fit_batch(x, y); 'finished' }, interrupt = function(e) 'interrupted')",
    "  writeLines(res, file.path(dir, paste0('done', k)))",
    "  absorb(paste0('sent', k))",
    "}",
    "again <- ols_fit_batch(x, y)",
    "writeLines(as.character(identical(again, serial)), file.path(dir, 'next'))",
    "future::plan(future::sequential)"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, shQuote(script), wait = FALSE, stdout = file("out"), stderr = file("err"),
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  wait_for <- function(name, seconds) {
    end <- Sys.time() + seconds
    while (!file.exists(file(name)) && Sys.time() < end) Sys.sleep(0.02)
    file.exists(file(name))
  }
  expect_true(wait_for("pid", 120), info = paste(readLines(file("err")), collapse = "\n"))
  pid <- as.integer(readLines(file("pid")))
  on.exit(if (!file.exists(file("next"))) tools::pskill(pid, tools::SIGKILL), add = TRUE)
  # Delays that put the interrupt in different phases of the batch: while
  # the first chunks go out, while the workers fit, while results come back.
  delays <- c(0.3, 0.9, 1.6)
  done <- character(3)
  for (k in 1:3) {
    expect_true(wait_for(paste0("go", k), 60), info = paste(readLines(file("err")), collapse = "\n"))
    Sys.sleep(delays[k])
    tools::pskill(pid, tools::SIGINT)
    writeLines("", file(paste0("sent", k)))
    expect_true(wait_for(paste0("done", k), 60))
    done[k] <- readLines(file(paste0("done", k)))
  }
  message("batches: ", paste(done, collapse = ", "))
  # The uninterrupted batch hung for minutes or failed when workers were
  # left out of step; it takes seconds.
  expect_true(wait_for("next", 120), info = paste(readLines(file("err")), collapse = "\n"))
  expect_identical(readLines(file("next")), "TRUE")
  expect_true("interrupted" %in% done)
})
