# Formulas given as strings, as lm() and lmer() take them:
# lapply(c("mpg ~ wt", "mpg ~ wt + hp"), ols_fit, data = mtcars). The string
# is made a formula and the formula method called with the other arguments
# as they came; the fit records the call with the formula and the arguments'
# own expressions (not lapply's `..1`), so that update() replays it.
string_formula <- function(x, env) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    abort("a model given as a string must be one formula, such as \"y ~ x\", not %s",
          describe(x))
  }
  f <- tryCatch(stats::as.formula(x, env = env), error = function(e) NULL)
  if (!inherits(f, "formula")) {
    abort("the string %s is not a model formula", encodeString(x, quote = "\""))
  }
  f
}

# The call a fit of `f` records: the generic, the formula, and the other
# arguments' expressions.
string_formula_call <- function(generic, f, dots) {
  as.call(c(list(as.name(generic), formula = f), dots))
}

#' @rdname ols_fit
#' @export
ols_fit.character <- function(x, ...) {
  f <- string_formula(x, parent.frame())
  fit <- ols_fit(f, ...)
  fit$call <- string_formula_call("ols_fit", f, as.list(substitute(list(...)))[-1L])
  fit
}

#' @rdname ols_fit_batch
#' @export
ols_fit_batch.character <- function(x, ...) {
  f <- string_formula(x, parent.frame())
  fit <- ols_fit_batch(f, ...)
  fit$call <- string_formula_call("ols_fit_batch", f, as.list(substitute(list(...)))[-1L])
  fit
}

#' @rdname pls_gcv
#' @export
pls_gcv.character <- function(x, ...) {
  f <- string_formula(x, parent.frame())
  fit <- pls_gcv(f, ...)
  fit$call <- string_formula_call("pls_gcv", f, as.list(substitute(list(...)))[-1L])
  fit
}

#' @rdname lmm_profile
#' @export
lmm_profile.character <- function(x, ...) {
  f <- string_formula(x, parent.frame())
  fit <- lmm_profile(f, ...)
  fit$call <- string_formula_call("lmm_profile", f, as.list(substitute(list(...)))[-1L])
  fit
}
