# The counts a fit records (groups, rows, kept columns) size the arrays its
# methods build. A fit read back from a file may have been altered, so the
# counts are checked against the data the fit holds before anything is
# allocated from them: a count that disagrees is an error, not gigabytes.

lmm_check_record <- function(object) {
  x <- object$x
  y <- object$y
  codes <- object$codes
  g <- object$n_groups
  n <- length(y)
  count <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 0 && v == round(v)
  ok <- is.matrix(x) && is.numeric(y) && nrow(x) == n &&
    count(g) && count(object$nobs) && object$nobs == n && g <= max(n, 1) &&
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
  count <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 0 && v == round(v)
  ok <- is.matrix(x) && NROW(object$y) == nrow(x) && length(object$aliased) == ncol(x) &&
    count(object$n) && object$n <= nrow(x) && count(object$p) &&
    object$p == sum(!object$aliased)
  if (!isTRUE(ok)) {
    abort("the fit is inconsistent: its counts of rows or columns do not match its data")
  }
}
