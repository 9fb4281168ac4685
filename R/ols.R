#' Statistics of one ordinary least-squares fit
#'
#' Fits `y` on the columns of a design matrix by ordinary least squares and
#' returns the statistics of the fit that `summary(lm(...))` reports at its
#' foot: the residual and total sums of squares, R-squared, the p-value of
#' the overall F-test, and an information criterion. Coefficients are not
#' returned; use [pls_gcv()] or [lm()] for those.
#'
#' The design is used as given: the matrix method adds no intercept column,
#' so pass one (a column of ones) when the model should have one. The formula
#' method builds the design with [stats::model.matrix()], which includes the
#' intercept unless the formula removes it (`- 1` or `+ 0`).
#'
#' The total sum of squares is taken about the mean of `y`, and the F-test
#' compares the fit with the intercept-only model on `p - 1` and `n - p`
#' degrees of freedom (1 numerator degree of freedom when `p <= 2`). For a
#' model with an intercept these are the R-squared and F-test of
#' [summary.lm()]; for a model without one they are not (summary.lm() then
#' uses sums of squares about zero). R-squared is never below 0; the p-value
#' is `NA` when the residual sum of squares is 0 or the F statistic is not
#' positive and finite. The criterion is
#' \deqn{AIC = n (\log(RSS/n) + \log(2\pi) + 1) + 2p,}{AIC = n (log(RSS/n) + log(2 pi) + 1) + 2p,}
#' which counts the `p` coefficients but not the error variance, so it is
#' `AIC(lm(...)) - 2`; it is `NA` for an exact fit.
#'
#' A model needs at least `p + 2` observations and a design of full column
#' rank; otherwise the result has `ok = FALSE` and prints "model could not be
#' fitted".
#'
#' @param x For the matrix method, a numeric design matrix with one row per
#'   observation (a numeric vector is taken as a one-column matrix).
#' @param y The response: a numeric vector with one value per row of `x`.
#' @param formula A model formula such as `mpg ~ wt + hp`.
#' @param data A data frame (or list, or environment) holding the variables
#'   of the formula; by default they are taken from the formula's
#'   environment.
#' @param subset An optional expression selecting the rows of `data` to use,
#'   as in [lm()].
#' @param na.action A function handling missing values, as in [lm()]; the
#'   default, `getOption("na.action")`, is usually [stats::na.omit()].
#' @param offset An optional offset, a numeric vector with one value per row
#'   of `data`, added to `offset()` terms of the formula, as in [lm()]: the
#'   model is fitted to the response less the offset.
#' @param contrasts An optional list of contrasts for factors, passed to
#'   [stats::model.matrix()] as its `contrasts.arg`.
#' @param ... Not used: any further argument is an error (`weights` among them:
#'   the fits are unweighted).
#' @return An object of class `"velquor_ols"`: a list holding the routine's
#'   result, `ok` (`TRUE` when the model was fitted), `n`, `p`, `rss`, `tss`,
#'   `r_squared`, `aic` and `p_value` (only `ok`, `FALSE`, when the model
#'   could not be fitted), followed by `call` and `na.action` (the rows left
#'   out for missing values, or `NULL`).
#' @seealso [ols_fit_batch()] for many models at once; [lm()] for the full
#'   fit with coefficients.
#' @examples
#' fit <- ols_fit(mpg ~ wt + hp, data = mtcars)
#' fit
#' fit$r_squared
#' summary(lm(mpg ~ wt + hp, data = mtcars))$r.squared
#'
#' # The same fit from a prepared design matrix.
#' X <- cbind(1, mtcars$wt, mtcars$hp)
#' ols_fit(X, mtcars$mpg)$rss
#'
#' # Too few observations for three coefficients.
#' ols_fit(X[1:4, ], mtcars$mpg[1:4])
#' @export
ols_fit <- function(x, ...) UseMethod("ols_fit")

#' @rdname ols_fit
#' @export
ols_fit.default <- function(x, y, ...) {
  if (...length()) check_dots(..., fun = "ols_fit")
  call <- sys.call()
  call[[1L]] <- quote(ols_fit)
  x <- check_design(x)
  y <- check_response(y, nrow(x))
  kept <- drop_incomplete(x, y)
  x <- kept$pieces[[1L]]
  y <- kept$pieces[[2L]]
  na_action <- kept$na_action
  new_ols(.Call(`_velquor_ols_fit_cpp`, x, y), call, na_action)
}

#' @rdname ols_fit
#' @export
ols_fit.formula <- function(formula, data, subset, na.action, offset, contrasts = NULL, ...) {
  if (...length()) check_dots(..., fun = "ols_fit")
  call <- match.call()
  call[[1L]] <- quote(ols_fit)
  check_formula(formula)
  md <- model_data(call, parent.frame(), contrasts = contrasts)
  y <- if (is.null(md$offset)) md$y else md$y - md$offset
  new_ols(.Call(`_velquor_ols_fit_cpp`, md$x, y), call, md$na.action)
}

new_ols <- function(fit, call, na_action) {
  fit <- c(fit, list(call = call, na.action = na_action))
  class(fit) <- "velquor_ols"
  fit
}

#' @rdname ols_fit
#' @param digits The number of significant digits to print.
#' @export
print.velquor_ols <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call)
  if (!isTRUE(x$ok)) {
    cat("Ordinary least squares: model could not be fitted\n",
        "(it needs at least p + 2 complete observations and a design of full column rank)\n",
        sep = "")
    format_na_action(x$na.action)
    return(invisible(x))
  }
  n <- x$n
  p <- x$p
  df2 <- n - p
  df1 <- max(p, 2L) - 1L
  cat(sprintf("Ordinary least squares fit: %d observation%s, %d predictor%s\n\n", n,
              if (n == 1L) "" else "s", p, if (p == 1L) "" else "s"))
  cat("Residual standard error:", format(signif(sqrt(x$rss / df2), digits)),
      "on", df2, "degrees of freedom\n")
  format_na_action(x$na.action)
  cat("Residual sum of squares:", format(signif(x$rss, digits)),
      "   Total sum of squares:", format(signif(x$tss, digits)), "\n")
  cat("Multiple R-squared: ", format(signif(x$r_squared, digits)), "\n", sep = "")
  if (is.na(x$p_value)) {
    cat("F-statistic: not available (exact fit, or no improvement on the mean)\n")
  } else {
    f <- ((x$tss - x$rss) / df1) / (x$rss / df2)
    cat("F-statistic:", format(signif(f, digits)), "on", df1, "and", df2,
        "DF,  p-value:", format.pval(x$p_value, digits = digits), "\n")
  }
  cat("AIC:", if (is.na(x$aic)) "not available (exact fit)" else format(signif(x$aic, digits)),
      "\n")
  invisible(x)
}
