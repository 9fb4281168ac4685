# Every case of every routine, the batch with thirty models and its error
# paths among them, once normally and once under gctorture(TRUE), which
# collects garbage at every allocation: an R object the library fails to
# protect is then freed and reused at once, so the call crashes or returns
# something else.
source("tools/check/common.R")

cases <- check_cases()
expected <- lapply(cases, function(cs) outcome(cs$routine, cs$args))
gctorture(TRUE)
tortured <- lapply(cases, function(cs) outcome(cs$routine, cs$args))
gctorture(FALSE)

bad <- 0L
for (i in seq_along(cases)) {
  if (!identical(tortured[[i]], expected[[i]])) {
    bad <- bad + 1L
    how <- tryCatch(paste(head(all.equal(expected[[i]], tortured[[i]]), 2), collapse = "; "),
                    error = function(e) conditionMessage(e))
    cat(sprintf("gctorture: %s, %s: the result differs under gctorture (%s)\n",
                cases[[i]]$routine, cases[[i]]$label, how))
  }
}
cat(sprintf("gctorture: %d cases, %d differ\n", length(cases), bad))
quit(status = bad > 0L)
