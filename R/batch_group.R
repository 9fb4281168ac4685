# From a formula method's arguments to one design per group: where the
# group comes from (a bare name, a column name given as a string, or the
# `y ~ x | g` form of nlme::lmList), what `.` stands for, the group codes,
# and the per-group designs and responses that the native routine takes.

# One design matrix and one response per group. The rows are put in group
# order first (a radix sort of the codes), so that each group's rows are
# read from one stretch of memory; each column keeps the order of the rows,
# so the pieces of a group's columns follow one another as its matrix
# stores them. Returns unnamed lists and the rows of each group.
split_groups <- function(x, y, codes, n_groups, o = NULL) {
  p <- ncol(x)
  n <- nrow(x)
  lev <- as.character(seq_len(n_groups))
  # Plain vectors: the row names of a model frame would be carried along.
  y <- as.vector(y)
  if (is.unsorted(codes)) {
    if (is.null(o)) o <- order(codes, method = "radix")
    codes <- codes[o]
    x <- x[o + rep(seq.int(0, by = n, length.out = p), each = n)]
    y <- y[o]
  } else {
    x <- as.vector(x)
  }
  f <- structure(codes, levels = lev, class = "factor")
  y_list <- split.default(y, f)
  names(y_list) <- NULL
  fp <- structure(rep.int(codes, p), levels = lev, class = "factor")
  x_list <- split.default(x, fp)
  names(x_list) <- NULL
  # dim<- as a primitive over the groups of one size at a time.
  size <- tabulate(codes, n_groups)
  for (s in unique(size)) {
    k <- which(size == s)
    x_list[k] <- lapply(x_list[k], `dim<-`, c(s, p))
  }
  list(x = x_list, y = y_list, n = size)
}
