# Chunks of work on the workers of the user's future plan, in a way that
# leaves the workers usable after Ctrl-C. The signal of an interrupt breaks
# off whatever socket call the framework is in (sending a chunk, reading a
# result), so a worker's connection may be left out of step; the futures of
# the batch would also stay registered with the framework, which the next
# batch would wait on (for minutes) or read out of step. So when the batch
# does not finish, its futures are taken off the framework's registry and
# the plan's workers are shut down: the plan stays as the user set it, and
# its workers are started afresh by the next futures. The calls into the
# framework run with interrupts held back, so that a Ctrl-C is acted on in
# the pause between polls, where the batch knows its futures.
future_run_chunks <- function(data, fun) {
  m <- length(data)
  out <- vector("list", m)
  if (!m) return(out)
  held <- function(expr) suspendInterrupts(expr)
  futures <- vector("list", m)
  collected <- logical(m)
  launched <- 0L
  finished <- FALSE
  on.exit(if (!finished) future_abandon(futures[seq_len(launched)][!collected[seq_len(launched)]]),
          add = TRUE)
  while (!all(collected)) {
    while (launched < m && held(future::nbrOfFreeWorkers()) > 0L) {
      launched <- launched + 1L
      chunk <- data[[launched]]
      futures[[launched]] <- held(future::future(fun(chunk), globals = list(fun = fun, chunk = chunk),
                                                  packages = "velquor", seed = NULL))
    }
    for (k in which(!collected[seq_len(launched)])) {
      if (held(future::resolved(futures[[k]]))) {
        out[k] <- list(held(future::value(futures[[k]])))
        futures[k] <- list(NULL)
        collected[k] <- TRUE
      }
    }
    if (!all(collected)) Sys.sleep(0.005)
  }
  finished <- TRUE
  out
}

# Forgets futures that will not be collected and shuts the workers down.
future_abandon <- function(futures) {
  suspendInterrupts({
    registry <- tryCatch(utils::getFromNamespace("FutureRegistry", "future"),
                         error = function(e) NULL)
    for (f in futures) {
      if (is.null(f) || is.null(registry)) next
      where <- sprintf("workers-%s", attr(f$workers, "name", exact = TRUE))
      tryCatch(registry(where, action = "remove", future = f, earlySignal = FALSE),
               error = function(e) NULL)
    }
    future_reset_workers()
  })
}

# Shuts the workers of the current plan down; the plan stays as the user set
# it, and its workers are started afresh when futures are next created.
future_reset_workers <- function() {
  suspendInterrupts(tryCatch({
    strategies <- future::plan("list")
    future::plan(strategies, substitute = FALSE, .init = FALSE)
  }, error = function(e) NULL))
  invisible()
}
