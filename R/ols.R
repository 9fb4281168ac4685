#' Ordinary least-squares fit
#'
#' Fits `y` on the columns of a design matrix by ordinary least squares with
#' the package's native Cholesky kernels, and returns a model object that
#' answers the methods of an [lm()] fit with their `lm` meaning: [coef()],
#' [vcov()], [confint()], [fitted()], [residuals()], [predict()], [nobs()],
#' [logLik()] (and so [AIC()] and [BIC()]), [summary()], [anova()],
#' [model.matrix()], [model.frame()], [formula()], [terms()], [update()],
#' [deviance()], [df.residual()], and broom's [tidy()], [glance()] and
#' [augment()] (see [ols_methods]).
#'
#' The design is used as given: the matrix method adds no intercept column,
#' so pass one (a column of ones) when the model should have one. The formula
#' method builds the design with [stats::model.matrix()], which includes the
#' intercept unless the formula removes it (`- 1` or `+ 0`).
#'
#' **Aliased columns.** Linearly dependent columns are found as `lm()` finds
#' them (its pivoted QR decomposition with tolerance `1e-7` decides) and
#' dropped: their coefficients are `NA`, `p` counts the columns kept (the
#' rank), and every degree of freedom comes from the rank. Full rank is first
#' proven on a sample of rows spread over the data, which costs next to
#' nothing; only when the sample cannot prove it is the QR decomposition of
#' the whole design computed, as `lm()` does.
#'
#' **Offsets** (`offset()` terms and the `offset` argument, added together)
#' are subtracted from the response before the fit, and added back in the
#' fitted values and predictions, as in `lm()`.
#'
#' **Weights** are not supported: `weights =` is an error, never ignored.
#'
#' **Missing and non-finite values.** Rows with missing values are handled
#' by `na.action` in the formula method (as in `lm()`; with [na.exclude()],
#' [residuals()], [fitted()] and [predict()] are padded with `NA` for them)
#' and dropped in the matrix method (listed in `na.action`). Infinite values
#' left after that are an error naming the variable, as in `lm()`.
#'
#' **Statistics.** `rss` is the residual sum of squares; `tss` is taken about
#' the mean of `y`, and `r_squared` and `p_value` (the overall F-test on
#' `p - 1` and `n - p` degrees of freedom, 1 numerator degree of freedom
#' when `p <= 2`) compare the fit with the intercept-only model. For a model
#' with an intercept these are the R-squared and F-test of [summary.lm()];
#' for a model without one they are not, and `summary()` of the fit gives
#' those of `summary.lm()` (sums of squares about zero). R-squared is never
#' below 0; the p-value is `NA` when the residual sum of squares is 0 or the F
#' statistic is not positive and finite. The element `aic` is the native
#' routine's own criterion,
#' \deqn{n (\log(RSS/n) + \log(2\pi) + 1) + 2p,}{n (log(RSS/n) + log(2 pi) + 1) + 2p,}
#' which does not count the error variance, so it is `AIC(lm(...)) - 2`
#' (`NA` for an exact fit); [AIC()] and [BIC()] of the fit count it, and equal
#' those of the same `lm()` fit.
#'
#' **Coefficients** come from the same native least-squares solve. The
#' formula method computes them with the fit (one more pass over the design,
#' small next to building it); the matrix method, whose whole cost is the
#' native pass, computes them when a method first needs them. Standard
#' errors, [summary()] and `predict(se.fit = TRUE)` are computed only when
#' asked for.
#'
#' **Failures.** A model needs at least `p + 2` observations (`p` after
#' aliased columns are dropped), and a cross-product matrix that the
#' Cholesky factorization accepts; a design whose squares overflow (values
#' near `1e155`) does not. A fit that could not be made has `ok = FALSE` and
#' a `reason`, and prints "model could not be fitted" with it.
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
#' @return An object of class `"velquor_ols"`, a list holding:
#'   * the native routine's result: `ok` (`TRUE` when the model was fitted),
#'     `n`, `p` (the rank: columns kept), `rss`, `tss`, `r_squared`, `aic`
#'     and `p_value`; when the model could not be fitted, only `ok` (`FALSE`)
#'     and `reason`, a short string saying why;
#'   * `call` and `na.action` (the rows left out for missing values, or
#'     `NULL`);
#'   * `coefficients` (named, `NA` for aliased columns; `NULL` from the matrix
#'     method, whose coefficients are computed by [coef()] when asked for),
#'     `aliased` (a named logical vector, `TRUE` for the columns dropped),
#'     `df.residual`, `offset`, the design `x` and the response `y`;
#'   * for the formula method, `terms`, `xlevels`, `contrasts` and `model`
#'     (the model frame), as in an `lm` object.
#' @seealso [ols_methods] for the methods; [ols_fit_batch()] for many models
#'   at once; [lm()].
#' @examples
#' fit <- ols_fit(mpg ~ wt + hp, data = mtcars)
#' fit
#' summary(fit)
#' confint(fit)
#' predict(fit, newdata = data.frame(wt = 3, hp = 120), interval = "prediction")
#'
#' # An aliased column gets an NA coefficient, as in lm().
#' coef(ols_fit(mpg ~ wt + I(2 * wt), data = mtcars))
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
  if (!is.finite(sum(y)) && !all(is.finite(y))) abort("`y` has non-finite values (Inf or -Inf)")
  fit_ols(x, y, NULL, call, kept$na_action, solve = FALSE)
}

#' @rdname ols_fit
#' @export
ols_fit.formula <- function(formula, data, subset, na.action, offset, contrasts = NULL, ...) {
  if (...length()) check_dots(..., fun = "ols_fit")
  call <- match.call()
  call[[1L]] <- quote(ols_fit)
  check_formula(formula)
  md <- model_data(call, parent.frame(), contrasts = contrasts)
  fit_ols(md$x, md$y, md$offset, call, md$na.action, solve = TRUE,
          frame = list(terms = md$terms, xlevels = md$xlevels,
                       contrasts = md$contrasts, model = md$model))
}

# The fit shared by both methods: aliased columns found and dropped, the
# native statistics of the reduced design, and (when `solve`) its
# coefficients from the native solve.
fit_ols <- function(x, y, offset, call, na_action, solve, frame = NULL) {
  dropped <- aliased_columns(x)
  if (anyNA(dropped)) non_finite_design(x)
  aliased <- seq_len(ncol(x)) %in% dropped
  # coef_names() would name a design of no columns "x".
  names(aliased) <- if (ncol(x)) coef_names(x) else character(0)
  xk <- if (length(dropped)) x[, !aliased, drop = FALSE] else x
  yk <- if (is.null(offset)) y else y - offset
  fit <- .Call(`_velquor_ols_fit_cpp`, xk, yk)
  if (!isTRUE(fit$ok && is.finite(fit$rss))) non_finite_design(xk)
  coefficients <- NULL
  if (isTRUE(fit$ok)) {
    if (solve) coefficients <- full_coef(ols_solve(xk, yk), aliased)
  } else {
    fit$reason <- ols_reason(nrow(xk), ncol(xk))
  }
  fit <- c(fit, list(call = call, na.action = na_action, coefficients = coefficients,
                     aliased = aliased,
                     df.residual = if (isTRUE(fit$ok)) fit$n - fit$p,
                     offset = offset, x = x, y = y), frame)
  class(fit) <- "velquor_ols"
  fit
}

# Infinite values reach the fit only through the matrix method (the formula
# method refuses them first); they are looked for only once the fit failed
# or came out non-finite, so a plain fit never pays for the search.
non_finite_design <- function(x) {
  if (is.finite(sum(x)) || all(is.finite(x))) return(invisible())
  abort("`x` has non-finite values (Inf or -Inf)")
}

# Why the native routine made no fit: it needs p + 2 rows, and otherwise
# fails only when the Cholesky factorization of X'X does, which for a design
# of full rank (aliased columns are gone) means overflow or bad scaling.
ols_reason <- function(n, p) {
  if (n < p + 2) "fewer than p + 2 rows" else "X'X not positive definite (overflow or scaling)"
}

# Least-squares coefficients of a design of full column rank, from the
# penalized routine with a zero penalty at lambda = 0: the same cross-product
# and Cholesky kernels as the fit. A QR solve stands in should it refuse.
ols_solve <- function(x, y) {
  k <- ncol(x)
  res <- .Call(`_velquor_pls_gcv_cpp`, x, y, matrix(0, k, k), -Inf)
  if (isTRUE(res$ok)) return(res$beta)
  qr.coef(qr(x), y)
}

full_coef <- function(beta, aliased) {
  out <- rep(NA_real_, length(aliased))
  names(out) <- names(aliased)
  out[!aliased] <- beta
  out
}

#' @rdname ols_fit
#' @param digits The number of significant digits to print.
#' @export
print.velquor_ols <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call)
  if (!isTRUE(x$ok)) {
    cat("Ordinary least squares: model could not be fitted: ", x$reason,
        sprintf(" (%d rows, p = %d)", NROW(x$x), sum(!x$aliased)), "\n", sep = "")
    format_na_action(x$na.action)
    return(invisible(x))
  }
  n <- x$n
  p <- x$p
  df2 <- n - p
  df1 <- max(p, 2L) - 1L
  if (length(x$aliased)) {
    cat("Coefficients:\n")
    print.default(format(coef(x), digits = digits), print.gap = 2L, quote = FALSE)
    cat("\n")
  } else {
    cat("No coefficients\n\n")
  }
  k <- sum(x$aliased)
  cat(sprintf("Ordinary least squares fit: %d observation%s, %d predictor%s%s\n\n", n,
              if (n == 1L) "" else "s", p, if (p == 1L) "" else "s",
              if (k) sprintf(" (%d aliased column%s dropped)", k, if (k == 1L) "" else "s")
              else ""))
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
