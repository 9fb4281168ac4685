# Compares two files of exact.R, the reference build's first: every result of
# every routine must be identical, bit for bit.
files <- commandArgs(trailingOnly = TRUE)
a <- readRDS(files[1])
b <- readRDS(files[2])
differ <- 0L
for (routine in union(names(a), names(b))) {
  for (i in seq_len(max(length(a[[routine]]), length(b[[routine]])))) {
    if (!identical(a[[routine]][i], b[[routine]][i], num.eq = FALSE)) {
      differ <- differ + 1L
      if (differ <= 5L) {
        cat(sprintf("flags: %s result %d differs:\n", routine, i))
        print(rbind(reference = unlist(a[[routine]][[i]]), this = unlist(b[[routine]][[i]])), digits = 17)
      }
    }
  }
}
cat(sprintf("flags: %d of %d results differ\n", differ, sum(lengths(a))))
quit(status = differ > 0L)
