# Running the native batch routine over many models: in calls of about a
# quarter of a second (so that Ctrl-C acts between them, and progress can be
# reported), on the workers of the `future` plan the user has set, or on a
# `parallel` cluster. Every model is fitted alone by the same routine, so the
# result is identical however the models are cut into calls.

# Estimated seconds of one model in the native routine: a fixed cost per
# model (the result list and its R objects), the passes over the rows and
# the cross-products. Fitted to timings of the development machine
# (bench/batch.R) and rounded up, so that chunks err on the short side.
batch_cost <- function(n, p) 3e-6 + 2e-9 * n * (p + 1) + 1e-10 * n * (p + 1)^2

# Below this many estimated seconds the models are fitted in this process
# even when workers are at hand: shipping the designs and gathering the
# results costs more than the fits (measured with two local multisession
# workers in bench/batch.R). The option lets tests use workers on small data.
batch_parallel_min_seconds <- function() getOption("velquor.parallel_min_seconds", 0.5)

# A Ctrl-C that arrived during a native call is otherwise acted on only
# after about a thousand more R evaluations, which may be many chunks later:
# Sys.sleep() checks for it at once (and returns at once for 0 seconds).
act_on_interrupt <- function() Sys.sleep(0)

# Fits one chunk of models; runs on a worker, so it must be an ordinary
# function of the namespace that the worker can load.
batch_chunk <- function(chunk) {
  .Call(`_velquor_ols_fit_batch_cpp`, chunk$x, chunk$y)
}

# A chunk function that also reports one step of progress. Built in a
# function of its own, so that its environment holds the stepper only and a
# future backend does not ship the whole data with it.
batch_chunk_with_progress <- function(step) {
  force(step)
  function(chunk) {
    out <- batch_chunk(chunk)
    step()
    out
  }
}

# The designs x and responses y (lists of the same length, NULL entries
# allowed) fitted by the native routine, in order.
#   cl    NULL, a cluster or a number of local workers (checked)
#   total the estimated seconds of all models
run_batch <- function(x, y, cl, total) {
  m <- length(x)
  if (m == 0L) return(list())
  worth <- m >= 2L && total >= batch_parallel_min_seconds()
  if (worth && (inherits(cl, "cluster") || (is.numeric(cl) && cl >= 2))) {
    return(run_batch_cluster(x, y, cl, total))
  }
  if (worth && is.null(cl) && future_workers() > 1L) {
    return(run_batch_future(x, y, total))
  }
  run_batch_serial(x, y, total)
}

# In this process, in calls of about a quarter of a second each.
run_batch_serial <- function(x, y, total) {
  m <- length(x)
  chunks <- chunk_indices(m, total / m)
  if (length(chunks) == 1L) return(.Call(`_velquor_ols_fit_batch_cpp`, x, y))
  parts <- run_chunks(chunks, function(i) {
    out <- .Call(`_velquor_ols_fit_batch_cpp`, x[i], y[i])
    act_on_interrupt()
    out
  }, label = "least-squares fits")
  do.call(c, parts)
}

# The number of workers of the current future plan, 1 when the future
# framework is not installed or the plan is sequential.
future_workers <- function() {
  if (!requireNamespace("future", quietly = TRUE) ||
      !requireNamespace("future.apply", quietly = TRUE)) {
    return(1L)
  }
  if (inherits(future::plan(), "sequential")) return(1L)
  n <- suppressWarnings(as.integer(future::nbrOfWorkers()))
  if (is.na(n)) 1L else n
}

# Chunks for the workers: at least two per worker, so that uneven chunks
# even out, and none longer than a quarter of a second of work.
worker_chunks <- function(m, total, workers) {
  chunks <- chunk_indices(m, total / m)
  if (length(chunks) < 2L * workers) {
    chunks <- Filter(length, parallel::splitIndices(m, min(m, 2L * workers)))
  }
  chunks
}

# On the backend of future::plan(): future_lapply() hands each future only
# the chunks it fits.
run_batch_future <- function(x, y, total) {
  chunks <- worker_chunks(length(x), total, future_workers())
  data <- lapply(chunks, function(i) list(x = x[i], y = y[i]))
  step <- progress_stepper(length(chunks), "least-squares fits")
  parts <- future.apply::future_lapply(data, batch_chunk_with_progress(step),
                                       future.seed = NULL,
                                       future.packages = "velquor")
  do.call(c, parts)
}

# On a parallel cluster (or on `cl` local workers started for this call):
# each worker is sent its own chunks only.
run_batch_cluster <- function(x, y, cl, total) {
  if (is.numeric(cl)) {
    cl <- parallel::makeCluster(min(cl, length(x)))
    on.exit(parallel::stopCluster(cl), add = TRUE)
    parallel::clusterCall(cl, function(lib) invisible(.libPaths(lib)), .libPaths())
  }
  chunks <- worker_chunks(length(x), total, length(cl))
  parts <- parallel::clusterApplyLB(cl, lapply(chunks, function(i) list(x = x[i], y = y[i])),
                                    batch_chunk)
  do.call(c, parts)
}
