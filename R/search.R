# The searches, and long work in pieces.
#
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

# ---- The grid search and its refinement -------------------------------------
#
# The smooth (GCV over log lambda) and the mixed model (the likelihood over
# log theta) search a grid the same way: a native call evaluates a piece of
# the grid and returns its best point, ties going to the earlier value; the
# pieces' winners are combined in grid order by strict improvement; the best
# point is then narrowed down within its neighbours. Each family supplies
# the evaluation and what "better" means.

# The best result of `evaluate()` over `grid`, as one call on the whole grid
# or, when it would take longer than `target` seconds, as calls on pieces of
# it whose winners are combined in order: a result replaces the best so far
# when it is ok and either the best is not or `better(result, best)`. The
# result is identical to one call on the whole grid. The number of calls
# made is attribute "calls".
grid_search <- function(evaluate, grid, seconds_per_item, better, target = 0.25, label = NULL) {
  chunks <- chunk_indices(length(grid), seconds_per_item, target)
  if (length(chunks) <= 1L) {
    best <- evaluate(grid)
    attr(best, "calls") <- 1L
    return(best)
  }
  winners <- run_chunks(chunks, function(i) evaluate(grid[i]), label = label)
  best <- list(ok = FALSE)
  for (w in winners) {
    if (isTRUE(w$ok) && (!isTRUE(best$ok) || isTRUE(better(w, best)))) best <- w
  }
  attr(best, "calls") <- length(chunks)
  best
}

# The position of the point of `points` nearest `value`: the winner of a
# search located without asking that a value computed from it (exp() of a
# grid value, in R and in the library) match to the last bit.
nearest_point <- function(points, value) which.min(abs(points - value))

# The evaluated points on either side of `v` among `points` (`v` itself at
# an end): the bracket that holds the optimum of a profile with one peak.
bracket_around <- function(v, points) {
  s <- sort(unique(points))
  j <- nearest_point(s, v)
  c(s[max(j - 1L, 1L)], s[min(j + 1L, length(s))])
}

# Narrows the bracket [lo, hi] around the best point `v` until both its ends
# lie within `tol` of `v`: each round takes the points `candidates(lo, v,
# hi)` (the bracket's ends among them), `search()` evaluates those it has
# not and gives the position of the new best (the old one when none is
# better), and the new best's neighbours among the points bound the next
# round. Stops early when `go_on()` says so. Returns the final bracket.
narrow_bracket <- function(v, lo, hi, search, candidates, tol = 1e-6,
                           go_on = function() TRUE) {
  while (max(v - lo, hi - v) > tol && go_on()) {
    points <- candidates(lo, v, hi)
    v <- search(points)
    around <- bracket_around(v, points)
    lo <- around[1L]
    hi <- around[2L]
  }
  c(lo, hi)
}
