# From a formula and a data frame to what the native routines take: the
# design, the response, the offset and the grouping, with the bookkeeping
# that the methods need later (terms, factor levels, contrasts, the rows left
# out). Every formula interface goes through model_data(), so a formula means
# the same thing in each of them and in lm().

# Builds the model data of a formula method from its matched call, evaluated
# in the caller's frame `env` as lm() does.
#   formula   the formula to use instead of call$formula (e.g. the fixed part
#             of a mixed-model formula), or NULL
#   group     the grouping expression, or NULL; stored in the frame as
#             "(group)", so that rows with a missing group are dropped with
#             the others
#   contrasts the `contrasts` argument, passed to model.matrix()
# Returns a list with x, y, offset (NULL when there is none), group (NULL when
# there is none), terms, xlevels, contrasts, na.action and the model frame.
model_data <- function(call, env, formula = NULL, group = NULL, contrasts = NULL) {
  m <- match(c("formula", "data", "subset", "na.action", "offset"), names(call), 0L)
  mf <- call[c(1L, m)]
  if (!is.null(formula)) mf$formula <- formula
  refuse_terms(eval(mf$formula, env))
  if (!is.null(group)) mf$group <- group
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, env)
  mt <- attr(mf, "terms")

  g <- NULL
  if (!is.null(group)) {
    g <- mf[["(group)"]]
    if (anyNA(g)) {
      abort(paste("the grouping variable `%s` has missing values, and rows of no group",
                  "cannot be fitted: drop them first or use na.action = na.omit"),
            deparse_one(group))
    }
  }
  y <- frame_response(mf)
  check_finite(y, "the response", deparse_one(mt[[2L]]))
  offset <- stats::model.offset(mf)
  if (!is.null(offset)) {
    if (length(offset) != nrow(mf)) {
      abort("the offset must have one value per row of the data (%d), not %d",
            nrow(mf), length(offset))
    }
    check_finite(offset, "the offset", "offset")
  }
  x <- model.matrix(mt, mf, contrasts.arg = contrasts)
  check_finite_design(x)
  list(x = x, y = y, offset = offset, group = g, terms = mt,
       xlevels = stats::.getXlevels(mt, mf), contrasts = attr(x, "contrasts"),
       na.action = attr(mf, "na.action"), model = mf)
}

# Non-finite values left after the missing-value handling are refused, as
# lm.fit() refuses them: a fit with NaN statistics helps nobody.
check_finite <- function(v, what, name) {
  if (anyNA(v) || (is.double(v) && !all(is.finite(range(v))))) {
    abort("%s `%s` has non-finite values (NA/NaN/Inf)", what, name)
  }
}

# One sum answers for the whole design in the usual case; only when it is not
# finite (an Inf, or finite values whose sum overflows) are the columns
# looked at one by one to name the culprit.
check_finite_design <- function(x) {
  if (is.finite(sum(x))) return(invisible())
  for (j in seq_len(ncol(x))) {
    if (!all(is.finite(x[, j]))) {
      abort("the predictor `%s` has non-finite values (NA/NaN/Inf)", colnames(x)[j])
    }
  }
}

# Terms that belong to other packages' model families and would otherwise be
# evaluated as plain variables (or fail obscurely) are refused by name. The
# right-hand side is walked as an expression: terms() would need the data to
# expand a `.`.
refuse_terms <- function(formula) {
  if (!inherits(formula, "formula")) return(invisible())
  walk <- function(e) {
    if (!is.call(e)) return(invisible())
    head <- e[[1L]]
    if (is.name(head)) {
      f <- as.character(head)
      if (f %in% c("s", "te", "ti", "t2")) {
        abort("the term `%s` is a smooth of another package; use pspline_basis() in pls_gcv()",
              deparse_one(e))
      }
      if (f %in% c("|", "||")) {
        abort("the term `%s` is a random-effects or grouping term, which this function cannot fit",
              deparse_one(e))
      }
      if (f %in% c("I", "offset")) return(invisible())
    }
    for (a in as.list(e)[-1L]) walk(a)
  }
  walk(formula[[length(formula)]])
}

# Arguments passed in `...` that a method does not use are errors, each named.
check_dots <- function(..., fun) {
  # The names only: evaluating the arguments could fail (`weights = cyl`
  # names a column of the data) before the message is given.
  n <- ...length()
  if (n == 0L) return(invisible())
  dots <- names(substitute(list(...)))[-1L]
  if (is.null(dots)) dots <- rep("", n)
  named <- dots[nzchar(dots)]
  if ("weights" %in% named) {
    abort("`weights` is not supported by %s(): its fits are unweighted", fun)
  }
  if (length(named)) {
    abort("%s() has no argument%s %s", fun, if (length(named) > 1L) "s" else "",
          paste0("`", named, "`", collapse = ", "))
  }
  abort("%s() takes no further unnamed arguments", fun)
}
