# Thousands of calls of every routine, among them calls that end in an R error
# after work was done, and calls that R leaves half-way by a jump, with the
# process's resident memory, its data space and R's own heap measured after a
# warm-up and at the end. Then inputs that must be read in place, or not at
# all. Usage: Rscript tools/check/growth.R CALLS. A leak of working memory,
# or an R object kept from the garbage collector, makes them grow with the
# count.
source("tools/check/common.R")

calls <- as.integer(commandArgs(trailingOnly = TRUE)[1])
slack_kb <- 2048
slack_cells <- 2000

n <- 60
p <- 20
x <- matrix(sin(seq_len(n * p) * 1.37), n, p)
x[, 1] <- 1
y <- cos(seq_len(n) * 0.71)
x_int <- matrix(as.integer(round(10 * x)), n, p)
penalty <- crossprod(diff(diag(p), differences = 2))
group <- rep(0:5, each = 10)

scenarios <- list(
  "ols: fit" = list("ols", list(x, y)),
  "ols: status list" = list("ols", list(x, y[-1])),
  "ols: Not a matrix. after the response" = list("ols", list(as.vector(x), y)),
  "batch: ten fits" = list("batch", list(rep(list(x), 10), rep(list(y), 10))),
  "batch: Not a matrix. after two fits" = list("batch", list(list(x, x_int, y), list(y, y, y))),
  "batch: wrong type after a coerced design" = list("batch", list(list(x_int, "a"), list(y, y))),
  "batch: as.list fails after the responses" = list("batch", list(new("externalptr"), y)),
  "pls: fit" = list("pls", list(x, y, penalty, seq(-4, 4, length.out = 9))),
  "pls: Not a matrix. after the grid" = list("pls", list(x, y, as.vector(penalty), 0)),
  "lmm: fit" = list("lmm", list(x[, 1:4], y, group, 6L, seq(-3, 3, length.out = 7))),
  "lmm: single value expected after the grid" = list("lmm", list(x, y, group, 1:2, 0)),
  "lmm: codes of the wrong type" = list("lmm", list(x, y, letters, 6L, 0))
)

# Calls that R leaves by a jump out of the library, each after the call has
# converted other arguments (and, in the batch, fitted pairs), so that what a
# skipped destructor would leave behind shows: a coercion warning caught by a
# handler or turned into an error by warn = 2, a coercion over R's vector
# memory limit, and an interrupt acted on in a warning handler or in as.list.
n_jump <- 2000
x_jump <- matrix(sin(seq_len(n_jump * 5) * 1.37), n_jump, 5)
x_jump[, 1] <- 1
y_jump <- as.integer(round(10 * cos(seq_len(n_jump) * 0.71)))
g_jump <- as.double(rep(0:9, length.out = n_jump))
# The imaginary part makes R warn when it coerces to double.
x_complex <- x_jump + 0i
x_complex[1] <- 1 + 1i
# A wide pair first, so that the batch's scratch memory is large when the
# call is left.
x_wide <- matrix(sin(seq_len(400 * 200) * 0.37), 400, 200)
y_wide <- cos(seq_len(400))
jump_calls <- list(
  ols = function(x) ols_call(x, y_jump),
  batch = function(x) batch_call(c(list(x_wide), rep(list(x_jump[1:40, ]), 50), list(x)),
                                 c(list(y_wide), rep(list(as.double(y_jump[1:40])), 50),
                                   list(y_jump))),
  pls = function(x) pls_call(x, y_jump, penalty[1:5, 1:5] + 0L, 0:2),
  lmm = function(x) lmm_call(x, y_jump, g_jump, 10, 0:2))
interrupt_me <- function(...) {
  tools::pskill(Sys.getpid(), tools::SIGINT)
  Sys.sleep(5)  # the interrupt ends the sleep at once
}
as.list.velquor_interrupting <- function(x, ...) interrupt_me()
triggers <- list(
  "warning handler" = function(f) tryCatch(f(x_complex), warning = function(w) NULL),
  "warn = 2" = function(f) {
    old <- options(warn = 2)
    on.exit(options(old))
    tryCatch(f(x_complex), error = function(e) NULL)
  },
  "memory limit" = function(f) tryCatch(f(huge_design), error = function(e) NULL),
  "interrupt" = function(f) {
    tryCatch(withCallingHandlers(f(x_complex), warning = interrupt_me),
             interrupt = function(e) NULL)
  })
jumps <- list()
for (routine in names(jump_calls)) {
  for (trigger in names(triggers)) {
    jumps[[sprintf("%s: %s", routine, trigger)]] <-
      local({ f <- jump_calls[[routine]]; t <- triggers[[trigger]]; function() t(f) })
  }
}
jumps[["batch: interrupt in as.list"]] <- function() {
  tryCatch(batch_call(structure(1:3, class = "velquor_interrupting"), c(1, 2, 3)),
           interrupt = function(e) NULL)
}
# R's vector memory limit just above what is in use (R takes no limit below
# its current heap), for the calls that are to run out of it; lifted after
# them. huge_design is an integer matrix whose double copy exceeds the limit,
# a compact sequence that costs nothing itself.
limit_memory <- function(on) {
  if (on) {
    m <- gc()
    limit_mb <- mem.maxVSize(ceiling(m[2, "gc trigger"] * 8 / 2^20) + 30)
    rows <- ceiling((limit_mb - m[2, "used"] * 8 / 2^20) * 2^20 / 8 / 4) + 1e6
    huge_design <- seq_len(4 * rows)
    dim(huge_design) <- c(rows, 4L)
    huge_design <<- huge_design
  } else {
    mem.maxVSize(Inf)
  }
}

used_cells <- function() { m <- gc(); m[, 1] }

# Calls in rounds with a full collection after each, so that R's heap settles
# at the size one round needs instead of growing with its collection
# thresholds; what grows then is what the calls leave behind.
run <- function(call, count) {
  per_round <- min(250L, count)
  for (round in seq_len(count %/% per_round)) {
    for (i in seq_len(per_round)) call()
    gc()
  }
}

measure <- function(label, call, count, warm_up = max(500L, count %/% 5L)) {
  start <- proc.time()[["elapsed"]]
  run(call, warm_up)
  cells0 <- used_cells()
  kb0 <- memory_kb()
  run(call, count)
  cells1 <- used_cells()
  kb1 <- memory_kb()
  grew <- any(kb1 - kb0 > slack_kb) || any(cells1 - cells0 > slack_cells)
  cat(sprintf("growth: %-42s %s: resident %+6.0f kB, data %+6.0f kB, R cells %+d / %+d (%.0f s)\n",
              label, if (grew) "GREW" else "flat", kb1[1] - kb0[1], kb1[2] - kb0[2],
              cells1[1] - cells0[1], cells1[2] - cells0[2], proc.time()[["elapsed"]] - start))
  grew
}

# Vector cells held after a call beyond those held before (the inputs live
# across it, so a copy or an expansion kept with them counts).
kept_by <- function(call) {
  before <- gc()[2, 1]
  call()
  gc()[2, 1] - before
}

cat(sprintf("growth: %d calls of each kind after a warm-up; allowed %d kB and %d R cells\n",
            calls, slack_kb, slack_cells))
failed <- 0L
for (label in names(scenarios)) {
  routine <- scenarios[[label]][[1]]
  args <- scenarios[[label]][[2]]
  failed <- failed + measure(label, function() outcome(routine, args), calls)
}
# Fewer jumps, whatever CALLS: each one that left something behind would
# leave thousands of cells, and running out of memory costs R a full
# collection each time.
for (label in names(jumps)) {
  limited <- grepl("memory limit", label, fixed = TRUE)
  if (limited) limit_memory(TRUE)
  count <- if (limited) 50L else 250L
  failed <- failed + measure(label, jumps[[label]], count, warm_up = count)
  if (limited) limit_memory(FALSE)
}

# Read in place: a double matrix that R holds as a wrapper around another
# object's data (as `x <- x0; dim(x) <- d` makes it while x0 lives) is not
# copied by any routine: no vector cells are kept after the call.
n_big <- 200000
y_big <- sin(seq_len(n_big))
wrapped <- list(
  "ols" = function(x) ols_call(x, y_big),
  "batch" = function(x) batch_call(list(x), list(y_big)),
  "pls" = function(x) pls_call(x, y_big, diag(2), 0),
  "lmm" = function(x) lmm_call(x, y_big, rep(0:9, length.out = n_big), 10L, 0))
# Byte-compiled code may copy where `dim<-` would wrap, so no JIT here.
jit <- compiler::enableJIT(0)
wrap <- function() {
  x0 <- matrix(cos(seq_len(n_big * 2)), n_big, 2)
  x0[, 1] <- 1
  x <- x0
  dim(x) <- c(n_big, 2L)
  list(x0 = x0, x = x)
}
for (label in names(wrapped)) {
  w <- wrap()
  before <- gc()[2, 1]
  wrapped[[label]](w$x)
  kept <- gc()[2, 1] - before
  copied <- kept > n_big / 2
  failed <- failed + copied
  cat(sprintf("in place: %-42s %s: %+.0f vector cells kept\n",
              paste0(label, ": wrapped design"), if (copied) "COPIED" else "read in place", kept))
}

# Not read at all: the design of a batch pair whose response is NULL, and the
# response of one whose design is NULL, here compact sequences that any read
# would expand to more than R's vector memory limit allows.
compact_design <- as.numeric(seq_len(2e7))
dim(compact_design) <- c(1e7, 2L)
compact_response <- as.numeric(seq_len(2e7))
invisible(compiler::enableJIT(jit))
x40 <- x_jump[1:40, ]
skipped <- list(
  "batch: design of a pair without response" =
    list(list(x40, compact_design, x40), list(y_big[1:40], NULL, y_big[1:40])),
  "batch: response of a pair without design" =
    list(list(x40, NULL, x40), list(y_big[1:40], compact_response, y_big[1:40])))
for (label in names(skipped)) {
  limit_memory(TRUE)
  v <- outcome("batch", skipped[[label]])
  limit_memory(FALSE)
  touched <- !(is.list(v) && length(v) == 3L && is.null(v[[2]]))
  failed <- failed + touched
  cat(sprintf("skipped: %-42s %s%s\n", label, if (touched) "READ" else "not read",
              if (inherits(v, "check_error")) paste(":", v) else ""))
}
quit(status = failed > 0L)
