# Long work in pieces. A native call cannot be interrupted, so work that
# would run for long (many models, many grid values) is split into calls of
# about a quarter of a second each: R acts on Ctrl-C between them, and each
# call leaves nothing behind. Progress is reported through progressr when it
# is installed and the work is long enough to deserve it; progressr stays
# silent unless the user has asked for progress (progressr::handlers()).

# Splits 1..n into contiguous chunks of about `target` seconds each, given
# an estimate of the seconds each item costs. One chunk when the whole work
# fits in one.
chunk_indices <- function(n, seconds_per_item, target = 0.25) {
  if (n <= 0L) return(list())
  size <- target / max(seconds_per_item, 1e-12)
  size <- if (size >= n) n else max(1L, as.integer(floor(size)))
  starts <- seq.int(1L, n, by = size)
  lapply(starts, function(s) s:min(n, s + size - 1L))
}

# Applies fun to each chunk of indices in order, reporting progress when
# there are several chunks; returns the list of results.
run_chunks <- function(chunks, fun, label = NULL) {
  if (length(chunks) <= 1L) return(lapply(chunks, fun))
  step <- progress_stepper(length(chunks), label)
  lapply(chunks, function(i) {
    out <- fun(i)
    act_on_interrupt()
    step()
    out
  })
}

# A Ctrl-C that arrived during a native call is otherwise acted on only
# after about a thousand more R evaluations, which may be many chunks later:
# Sys.sleep() checks for it at once (and returns at once for 0 seconds).
act_on_interrupt <- function() Sys.sleep(0)

# A function to call once per finished step: progressr's progressor when
# progressr is installed, otherwise nothing.
progress_stepper <- function(steps, label = NULL) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function() invisible())
  p <- progressr::progressor(steps = steps)
  function() p(message = label)
}
