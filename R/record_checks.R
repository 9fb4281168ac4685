# The counts a fit records (groups, rows, kept columns) size the arrays its
# methods build. A fit read back from a file may have been altered, so the
# counts are checked against the data the fit holds before anything is
# allocated from them: a count that disagrees is an error, not gigabytes.

# A stored count: one whole number, not negative.
is_count <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 0 && v == round(v)

lmm_check_record <- function(object) {
  x <- object$x
  y <- object$y
  codes <- object$codes
  g <- object$n_groups
  n <- length(y)
  ok <- is.matrix(x) && is.numeric(y) && nrow(x) == n &&
    is_count(g) && is_count(object$nobs) && object$nobs == n && g <= max(n, 1) &&
    is.integer(codes) && length(codes) == n && (n == 0L || !anyNA(codes) &&
                                                 min(codes) >= 0L && max(codes) < g) &&
    length(object$group_sizes) == g && sum(object$group_sizes) == n && length(object$group_levels) == g &&
    length(object$beta) == ncol(x) && sum(!object$aliased) == ncol(x) &&
    (is.null(object$offset) || length(object$offset) == n)
  if (!isTRUE(ok)) {
    abort("the fit is inconsistent: its counts of rows, groups or columns do not match its data")
  }
}

ols_check_record <- function(object) {
  x <- object$x
  ok <- is.matrix(x) && NROW(object$y) == nrow(x) && length(object$aliased) == ncol(x) &&
    is_count(object$n) && object$n <= nrow(x) && is_count(object$p) &&
    object$p == sum(!object$aliased)
  if (!isTRUE(ok)) {
    abort("the fit is inconsistent: its counts of rows or columns do not match its data")
  }
}
