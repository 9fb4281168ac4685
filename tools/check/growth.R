# Thousands of calls of every routine, among them calls that end in an R error
# after work was done, with the process's resident memory, its data space and
# R's own heap measured after a warm-up and at the end. Usage:
# Rscript tools/check/growth.R CALLS. A leak of working memory, or an R object
# kept from the garbage collector, makes them grow with the count.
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

used_cells <- function() { m <- gc(); m[, 1] }

# Calls in rounds with a full collection after each, so that R's heap settles
# at the size one round needs instead of growing with its collection
# thresholds; what grows then is what the calls leave behind.
run <- function(routine, args, count) {
  for (round in seq_len(count %/% 250L)) {
    for (i in seq_len(250L)) outcome(routine, args)
    gc()
  }
}

cat(sprintf("growth: %d calls of each kind after a warm-up; allowed %d kB and %d R cells\n",
            calls, slack_kb, slack_cells))
failed <- 0L
for (label in names(scenarios)) {
  routine <- scenarios[[label]][[1]]
  args <- scenarios[[label]][[2]]
  run(routine, args, max(500L, calls %/% 5L))
  cells0 <- used_cells()
  kb0 <- memory_kb()
  run(routine, args, calls)
  cells1 <- used_cells()
  kb1 <- memory_kb()
  grew <- any(kb1 - kb0 > slack_kb) || any(cells1 - cells0 > slack_cells)
  failed <- failed + grew
  cat(sprintf("growth: %-42s %s: resident %+6.0f kB, data %+6.0f kB, R cells %+d / %+d\n",
              label, if (grew) "GREW" else "flat", kb1[1] - kb0[1], kb1[2] - kb0[2],
              cells1[1] - cells0[1], cells1[2] - cells0[2]))
}
quit(status = failed > 0L)
