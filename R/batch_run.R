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

# Workers pay only when the fits they take over outlast sending them the
# designs and getting the results back. Measured with two local
# multisession workers (bench/batch.R): a call costs about 0.2 s, and the
# designs travel at about 100 MB/s at best (30 MB/s on a loaded machine),
# while the routine reads them at several GB/s, about (p + 1) / 2 times
# each. So the fits of a design must cost more than its transfer: in
# practice only wide designs (hundreds of columns) in batches of over half
# a second gain. The option lets tests use workers on small data.
batch_parallel_min_seconds <- function() getOption("velquor.parallel_min_seconds", 0.5)
batch_transfer_seconds <- function(bytes) 0.2 + bytes / 1e8

# Whether `workers` workers would finish the batch sooner than this process.
batch_worth_workers <- function(x, total, workers) {
  min_s <- batch_parallel_min_seconds()
  if (length(x) < 2L || workers < 2L || total < min_s) return(FALSE)
  if (min_s <= 0) return(TRUE)
  bytes <- 8 * sum(lengths(x))
  total * (1 - 1 / workers) > batch_transfer_seconds(bytes)
}

# A chunk of models as a worker receives it. Many small designs go as all
# designs in one vector and all responses in another, with their shapes (a
# NULL design or response has -1 rows): a few long vectors serialize far
# faster than thousands of small matrices. Large designs go as they are, as
# rebuilding them would cost a copy on the worker.
pack_chunk <- function(x, y) {
  if (sum(lengths(x)) > 1e4 * length(x)) return(list(x = x, y = y))
  d <- list_dims(x)
  nr <- ifelse(d$has, d$nr, -1L)
  ny <- ifelse(vapply(y, is.null, NA), -1L, lengths(y))
  list(x = unlist(x, use.names = FALSE), nr = nr, nc = d$nc,
       y = unlist(y, use.names = FALSE), ny = ny)
}

unpack_chunk <- function(chunk) {
  rebuild <- function(values, sizes) {
    out <- vector("list", length(sizes))
    have <- sizes >= 0L
    if (any(have)) {
      ids <- rep.int(seq_len(sum(have)), sizes[have])
      parts <- split.default(values, structure(ids, levels = as.character(seq_len(sum(have))),
                                               class = "factor"))
      out[have] <- unname(parts)
    }
    out
  }
  x <- rebuild(chunk$x, ifelse(chunk$nr < 0L, -1L, chunk$nr * chunk$nc))
  # dim<- as a primitive over the designs of one shape at a time.
  shape <- paste(chunk$nr, chunk$nc)
  for (s in unique(shape[chunk$nr >= 0L])) {
    k <- which(shape == s)
    x[k] <- lapply(x[k], `dim<-`, c(chunk$nr[k[1L]], chunk$nc[k[1L]]))
  }
  list(x = x, y = rebuild(chunk$y, chunk$ny))
}

# Fits one packed chunk of models; runs on a worker, so it must be an
# ordinary function of the namespace that the worker can load.
batch_chunk <- function(chunk) {
  if (!is.null(chunk$nr)) chunk <- unpack_chunk(chunk)
  native_ols_fit_batch(chunk$x, chunk$y)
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
  if (!is.null(cl)) {
    workers <- if (inherits(cl, "cluster")) length(cl) else as.integer(cl)
    if (batch_worth_workers(x, total, workers)) return(run_batch_cluster(x, y, cl, total))
  } else if (total >= batch_parallel_min_seconds() &&
             batch_worth_workers(x, total, future_workers())) {
    return(run_batch_future(x, y, total))
  }
  run_batch_serial(x, y, total)
}

# In this process, in calls of about a quarter of a second each.
run_batch_serial <- function(x, y, total) {
  m <- length(x)
  chunks <- chunk_indices(m, total / m)
  if (length(chunks) == 1L) return(native_ols_fit_batch(x, y))
  parts <- run_chunks(chunks, function(i) {
    native_ols_fit_batch(x[i], y[i])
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

# On the backend of future::plan(): each future is handed only the chunk it
# fits (future_run_chunks() says how an interrupt is dealt with).
run_batch_future <- function(x, y, total) {
  chunks <- worker_chunks(length(x), total, future_workers())
  data <- lapply(chunks, function(i) pack_chunk(x[i], y[i]))
  step <- progress_stepper(length(chunks), "least-squares fits")
  parts <- future_run_chunks(data, batch_chunk_with_progress(step))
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
  parts <- parallel::clusterApplyLB(cl, lapply(chunks, function(i) pack_chunk(x[i], y[i])),
                                    batch_chunk)
  do.call(c, parts)
}
