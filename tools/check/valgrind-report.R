# Reads valgrind's XML report (the file named on the command line) and fails
# on every error whose stacks, the origin of an uninitialised value included,
# pass through the package's shared object: invalid reads and writes, uses of
# uninitialised values, bad frees, and memory definitely lost at exit.
xml <- paste(readLines(commandArgs(trailingOnly = TRUE)[1], warn = FALSE), collapse = "\n")
errors <- regmatches(xml, gregexpr("(?s)<error>.*?</error>", xml, perl = TRUE))[[1]]
# A block that valgrind only guesses may be lost is no verdict.
ours <- errors[grepl("<obj>[^<]*/velquor\\.so</obj>", errors) &
               !grepl("<kind>Leak_(PossiblyLost|StillReachable)</kind>", errors)]
field <- function(block, tag) {
  if (!grepl(paste0("<", tag, ">"), block, fixed = TRUE)) return("")
  text <- sub(sprintf("(?s).*?<%s>(.*?)</%s>.*", tag, tag), "\\1", block, perl = TRUE)
  gsub("&amp;", "&", gsub("&gt;", ">", gsub("&lt;", "<", text, fixed = TRUE), fixed = TRUE), fixed = TRUE)
}
for (e in head(ours, 10)) {
  frames <- regmatches(e, gregexpr("(?s)<frame>.*?</frame>", e, perl = TRUE))[[1]]
  where <- vapply(head(frames, 6), function(f) {
    fn <- field(f, "fn")
    loc <- if (nzchar(field(f, "file"))) paste0(field(f, "file"), ":", field(f, "line")) else basename(field(f, "obj"))
    paste0("    ", fn, " (", loc, ")")
  }, "")
  what <- field(e, "what")
  if (!nzchar(what)) what <- field(field(e, "xwhat"), "text")
  cat("valgrind:", field(e, "kind"), "-", gsub("\\s+", " ", what), "\n")
  writeLines(where)
}
cat(sprintf("valgrind: %d errors in all, %d in the package's code\n", length(errors), length(ours)))
quit(status = length(ours) > 0L)
