# Argument checks shared by the fitting functions. Each raises an R error
# naming the argument and what was expected, before any native call.

abort <- function(...) stop(sprintf(...), call. = FALSE)

# "a character vector", "an integer matrix", "a data frame", ...
describe <- function(x) {
  what <- if (is.null(x)) {
    return("NULL")
  } else if (is.data.frame(x)) {
    "data frame"
  } else if (is.factor(x)) {
    "factor"
  } else if (is.function(x)) {
    "function"
  } else if (is.object(x) && is.atomic(x) && is.null(dim(x))) {
    # A Date is stored as a double: name its class, not its storage.
    paste(class(x)[1L], "vector")
  } else if (is.list(x)) {
    "list"
  } else if (length(dim(x)) > 2L) {
    sprintf("%d-dimensional %s array", length(dim(x)), typeof(x))
  } else if (length(dim(x)) == 2L) {
    paste(typeof(x), "matrix")
  } else {
    paste(typeof(x), "vector")
  }
  paste(if (grepl("^[aeiou]", what)) "an" else "a", what)
}

# is.numeric() is FALSE for factors, so they are refused too.
is_number_like <- function(x) is.numeric(x) || is.logical(x)

# A design matrix: a numeric or logical matrix; a plain vector is taken as a
# matrix of one column.
check_design <- function(x, arg = "`x`") {
  if (!(is.numeric(x) || is.logical(x)) || length(dim(x)) > 2L) {
    abort("%s must be a numeric matrix, not %s", arg, describe(x))
  }
  if (length(dim(x)) != 2L) x <- matrix(x, ncol = 1L, dimnames = list(names(x), NULL))
  x
}

# A response: a numeric or logical vector (a one-column matrix will do) with
# one value per row of the design.
check_response <- function(y, n, arg = "`y`", rows_of = "`x`") {
  if (!(is.numeric(y) || is.logical(y)) ||
      (!is.null(dim(y)) && (length(dim(y)) != 2L || ncol(y) != 1L))) {
    abort("%s must be a numeric vector, not %s", arg, describe(y))
  }
  if (length(y) != n) {
    abort("%s must have one value per row of %s (%d), not %d", arg, rows_of,
          n, length(y))
  }
  if (!is.null(dim(y))) y <- drop(y)
  y
}

# A grid of natural logarithms; `empty_ok` says whether length 0 is allowed.
check_grid <- function(grid, arg, empty_ok) {
  if (!is_number_like(grid) || !is.null(dim(grid))) {
    abort("`%s` must be a numeric vector, not %s", arg, describe(grid))
  }
  if (!empty_ok && length(grid) == 0L) {
    abort("`%s` must hold at least one value", arg)
  }
  if (anyNA(grid)) abort("`%s` must not contain missing values", arg)
  grid
}

# Drops the rows with a missing value in any of the given pieces (matrices,
# vectors or NULL), all of the same number of rows. Returns the pieces and a
# "na.action" record of class "omit" like stats::na.omit(), or NULL.
drop_incomplete <- function(...) {
  pieces <- list(...)
  if (!any(vapply(pieces, anyNA, NA))) return(list(pieces = pieces, na_action = NULL))
  keep <- do.call(complete.cases, pieces[!vapply(pieces, is.null, NA)])
  omit <- which(!keep)
  rn <- rownames(pieces[[1L]])
  if (!is.null(rn)) names(omit) <- rn[omit]
  class(omit) <- "omit"
  pieces <- lapply(pieces, function(p) {
    if (is.null(p)) NULL else if (length(dim(p)) == 2L) p[keep, , drop = FALSE] else p[keep]
  })
  list(pieces = pieces, na_action = omit)
}

check_formula <- function(formula) {
  if (!inherits(formula, "formula")) {
    abort("`formula` must be a formula, not %s", describe(formula))
  }
}

# A grouping variable: any atomic vector or factor with one value per row.
check_group <- function(group, n, arg = "`group`", rows_of = "`x`") {
  if (is.null(group) || !is.atomic(group) || length(dim(group)) > 1L &&
      !(length(dim(group)) == 2L && ncol(group) == 1L)) {
    abort("%s must be a vector or factor with one value per row of %s, not %s",
          arg, rows_of, describe(group))
  }
  if (length(group) != n) {
    abort("%s must have one value per row of %s (%d), not %d", arg, rows_of,
          n, length(group))
  }
  group
}

# A one-line label for an expression; a plain name skips deparse(), which
# costs more than some whole fits.
deparse_one <- function(e) {
  if (is.name(e)) return(as.character(e))
  paste(deparse(e, width.cutoff = 500L, control = NULL), collapse = " ")
}

# TRUE when every value of the numeric vector or matrix `v` is finite. One
# sum answers in the usual case, without the logical copy of is.finite();
# only a sum that is not finite (a non-finite value, or finite values that
# overflow it) sends the values to be looked at one by one. Integers and
# logicals are finite unless missing, and are not summed (an integer sum can
# overflow with a warning).
all_finite <- function(v) {
  if (!is.double(v)) return(!anyNA(v))
  is.finite(sum(v)) || all(is.finite(v))
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    abort("`%s` must be TRUE or FALSE, not %s", arg, describe(value))
  }
}
