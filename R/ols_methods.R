# Methods of ols_fit() objects, with the meaning the same methods have for
# lm objects: the accessors, predict(), summary(), anova() and print();
# influence measures are in ols_influence.R, model selection in
# ols_selection.R, plot() in ols_plot.R and broom's tidiers in
# ols_tidiers.R. Everything beyond the native statistics and coefficients (the
# covariance, standard errors, influence) is computed here, in R, when a
# method asks for it: from a QR decomposition of the design's kept columns,
# as lm() computes it, so that the numbers agree with lm's to rounding.

#' Methods for ordinary least-squares fits
#'
#' The methods that [lm()] fits answer, for fits of [ols_fit()], with their
#' `lm` meaning and values. Coefficients of aliased columns are `NA`
#' ([coef()], [confint()]), and every degree of freedom comes from the rank.
#' Residuals, fitted values and predictions include the offset and are padded
#' with `NA` for rows left out by [na.exclude()], as in `lm()`.
#'
#' **Weighted fits** (`ols_fit(weights = )`) answer with the values of the same
#' `lm(weights = )` fit: [deviance()] is the weighted residual sum of squares;
#' [residuals()] and [fitted()] are unweighted (rows of weight zero included);
#' [nobs()] and [df.residual()] count only the rows of non-zero weight;
#' [logLik()] is lm's weighted likelihood; [summary()] gives summary.lm's
#' weighted residuals, R-squared (about the weighted mean) and F-test; the
#' covariance, [predict()] and [anova()] come from the design scaled by the
#' square roots of the weights; [weights()] gives the weights. As for `lm`,
#' [hatvalues()], [cooks.distance()] and [rstandard()] are those of the rows
#' of non-zero weight (when some weight is zero, only of those rows), from
#' the weighted residuals; [augment()] gives the rows of weight zero leverage
#' 0, Cook's distance 0, `.sigma` the fit's sigma and no standardized
#' residual.
#'
#' * `coef()`: the coefficients, named, `NA` for aliased columns.
#' * `vcov()`: their covariance matrix \eqn{\hat\sigma^2 (X'X)^{-1}}; with
#'   `complete = TRUE` (the default, as for `lm`), rows and columns of `NA`
#'   for aliased columns.
#' * `confint()`: t-based confidence intervals, as [confint.lm()].
#' * `fitted()`, `residuals()`: as for `lm`.
#' * `predict()`: as [predict.lm()]: new data (a data frame for a formula
#'   fit, a matrix with the columns of the design for a matrix fit),
#'   standard errors, confidence and prediction intervals (the latter with
#'   predict.lm's `pred.var` and `weights`); with `type = "terms"` (formula
#'   fits), each term's contribution, centred at the design's column means
#'   when the model has an intercept (whose sum is the attribute
#'   `"constant"`), with standard errors and intervals by term, so that
#'   [termplot()] works.
#' * `nobs()`, `deviance()` (the residual sum of squares), `df.residual()`.
#' * `logLik()`: the Gaussian log-likelihood at the maximum likelihood
#'   estimate of the error variance, with `df` = rank + 1, so that [AIC()]
#'   and [BIC()] equal those of the same `lm()` fit (the `aic` element of
#'   the fit is the native routine's criterion, which is 2 less).
#' * `summary()`: the summary of [summary.lm()] (coefficient table, residual
#'   standard error, R-squared, adjusted R-squared, F-test), printed as
#'   `summary.lm` prints it. A matrix fit counts as having an intercept when
#'   one of its kept columns is a non-zero constant. With an offset,
#'   R-squared and the F-test measure what the model adds to the offset
#'   (sums of squares of the fitted values less the offset), as the
#'   `r_squared` element does; `summary.lm()` of R 4.2 counts the offset
#'   among the fitted values instead.
#' * `anova()`: for one formula fit, the sequential table of
#'   [anova.lm()]; for several fits of the same response, nested in the
#'   order given, the F-tests of `anova.lm()` for nested models.
#' * `model.matrix()`, `model.frame()`, `formula()`, `terms()`: the design,
#'   the model frame, the formula and the terms of the fit (the last three
#'   for formula fits). `update()` works as for any fit with a call: it
#'   re-runs the call where it is called, with the data its variables hold
#'   then.
#' * `hatvalues()`, `cooks.distance()`, `rstandard()`, `rstudent()`:
#'   leverages, Cook's distances, standardized and studentized residuals, as
#'   for `lm`. `influence()` gives what [lm.influence()] gives (leverages,
#'   changes in the coefficients when each row is left out, leave-one-out
#'   sigmas, weighted residuals), and `dfbeta()` and `dfbetas()` the changes
#'   in the coefficients, raw and scaled. [dffits()] takes it as
#'   `dffits(fit, infl = influence(fit))`. [influence.measures()] and
#'   [covratio()] are not generic and read an `lm` object's QR decomposition
#'   (`model$qr`), which a fit does not keep (it would double its size), so
#'   they are not available.
#' * `plot()`: the diagnostic plots of [plot.lm()] (by default residuals
#'   against fitted values, normal Q-Q, scale-location, and residuals against
#'   leverage with contours of Cook's distance), drawn by `plot.lm()` itself
#'   from the methods here; every argument of `plot.lm()` (`caption`, `ask`,
#'   `id.n`, `cook.levels`, ...) is taken.
#' * `extractAIC()`: as [extractAIC()] of an `lm` fit.
#' * `drop1()`, `add1()`: the tables of [drop1.lm()] and [add1.lm()] (degrees
#'   of freedom, sums of squares, residual sums of squares and AIC, with
#'   `test = "F"` or `"Chisq"`), for formula fits, each smaller or bigger
#'   model fitted natively; [step()] works through them. `drop1()` refits
#'   from the design, response, weights and offset the fit holds. `add1()`
#'   needs the terms it adds, which the fit does not hold: it evaluates them
#'   from the variables of the fit's call (as [add1.lm()] does), and is an
#'   error when these no longer give the fit's response and design on its
#'   rows, rather than a table of fits to other data. `update()`, and so
#'   [step()] when it moves to the next model, re-run the call: they read the
#'   call's variables as they are at that time (pass `data =` to `update()`
#'   to choose).
#' * `variable.names()`, `case.names()`: the names of the coefficients
#'   estimated (all of them with `full = TRUE`) and of the rows, as for `lm`;
#'   `labels()` the labels of the terms that kept a column, as for `lm` (the
#'   names of the coefficients estimated for a fit of the matrix method).
#' * `tidy()`, `glance()`, `augment()`: data frames with the columns that
#'   broom's methods for `lm` give.
#'
#' @param object,x A fit of [ols_fit()]; for `add1()`, `x` is instead an
#'   optional design of the model with every term of the scope, as for
#'   [add1.lm()].
#' @param complete For `vcov()`: whether aliased columns get rows and columns
#'   of `NA`; for `coef()`, whether they are included (as `NA`).
#' @param parm For `confint()`: the coefficients, by name or number (all by
#'   default).
#' @param level For `confint()` and `predict()`: the confidence level.
#' @param type For `rstandard()`: `"sd.1"` (the default) for residuals
#'   standardized by the residual standard error, `"predictive"` for the
#'   leave-one-out prediction errors \eqn{e_i / (1 - h_i)}{e / (1 - h)}, as
#'   [rstandard.lm()]. For `residuals()`: `"working"` or `"response"` (the same for a
#'   least-squares fit), `"deviance"` or `"pearson"` (the same, scaled by
#'   the square roots of the weights for a weighted fit), or `"partial"`
#'   (the residuals plus `predict(type = "terms")`), as for `lm`. For
#'   `predict()`: `"response"` or `"terms"`.
#' @param terms For `predict(type = "terms")`: the terms to return (all by
#'   default).
#' @param newdata For `predict()` and `augment()`: new data; for a formula
#'   fit a data frame holding the predictors, for a matrix fit a matrix with
#'   the columns of the design.
#' @param se.fit For `predict()`: whether to return standard errors.
#' @param interval For `predict()`: `"none"`, `"confidence"` or
#'   `"prediction"` intervals.
#' @param na.action For `predict()`: what to do with missing values in
#'   `newdata` (by default they give `NA` predictions).
#' @param pred.var For `predict()`: the variance of a new observation, for
#'   prediction intervals; by default the residual variance divided by
#'   `weights`.
#' @param weights For `predict()`: the weights of new observations, for
#'   prediction intervals, as in [predict.lm()]: a vector, or a one-sided
#'   formula evaluated in `newdata` (or in the model frame). For a weighted fit
#'   with no `newdata` they default to the fit's weights, and with `newdata`
#'   to 1, each with predict.lm's warning.
#' @param REML For `logLik()`: the restricted log-likelihood instead.
#' @param correlation For `summary()`: whether to add the correlation matrix
#'   of the estimates.
#' @param conf.int,conf.level For `tidy()`: whether to add confidence
#'   intervals, and their level.
#' @param data For `augment()`: the data to add columns to; by default the
#'   model frame (or, for a matrix fit, the design).
#' @param se_fit For `augment()`: whether to add the column `.se.fit`.
#' @param scale,test For `anova()` of several fits, as for [anova.lm()]: the
#'   error variance to test with (by default, 0, that of the largest model) and
#'   the test, `"F"` (the default), `"Chisq"`, `"LRT"`, `"Cp"`, or `NULL` for
#'   none. `scale` for `extractAIC()`, `drop1()` and `add1()` too: a known
#'   error variance, or 0 for the criterion with the variance estimated;
#'   `test` for `drop1()` and `add1()`: `"none"`, `"Chisq"` or `"F"`.
#' @param ... Further fits of [ols_fit()] for `anova()`; further arguments of
#'   [plot.lm()] for `plot()`; ignored by `drop1()` and `add1()` (as by
#'   their `lm` methods, since [step()] passes them its own); not used by the
#'   other methods (an unused argument is an error).
#' @return `coef()` a named vector; `vcov()` a matrix; `confint()` a matrix
#'   with columns for the lower and upper limits; `fitted()`, `residuals()`
#'   named vectors; `predict()` a vector, a matrix with columns `fit`, `lwr`
#'   and `upr` for intervals, or with `se.fit = TRUE` a list of `fit`,
#'   `se.fit`, `df` and `residual.scale`, as [predict.lm()] (with
#'   `type = "terms"`, a matrix with a column per term and the attribute
#'   `"constant"`, or a list of such matrices `fit`, `se.fit`, and `lwr`
#'   and `upr` for intervals, with `df` and `residual.scale`); `nobs()`,
#'   `deviance()`, `df.residual()` numbers; `hatvalues()`,
#'   `cooks.distance()`, `rstandard()`, `rstudent()` named vectors;
#'   `influence()` a list with elements `hat`, `coefficients` (when
#'   `do.coef`), `sigma` and `wt.res`, as [lm.influence()]; `dfbeta()`,
#'   `dfbetas()` matrices with a row per row of the fit and a column per
#'   coefficient estimated; `extractAIC()` the equivalent degrees of freedom
#'   and the criterion; `drop1()`, `add1()` `"anova"` data frames; `plot()`
#'   nothing (it draws); `variable.names()`, `case.names()` character vectors; `logLik()` an object of class
#'   `"logLik"`; `summary()` an object of class
#'   `c("summary.velquor_ols", "summary.lm")` with the elements of
#'   [summary.lm()]; `anova()` an `"anova"` data frame; `model.matrix()` the
#'   design, `model.frame()` the model frame, `formula()` the formula,
#'   `terms()` the terms; `tidy()` a data frame with columns `term`,
#'   `estimate`, `std.error`, `statistic`, `p.value` (and `conf.low`,
#'   `conf.high`); `glance()` a one-row data frame with `r.squared`,
#'   `adj.r.squared`, `sigma`, `statistic`, `p.value`, `df`, `logLik`,
#'   `AIC`, `BIC`, `deviance`, `df.residual`, `nobs`; `augment()` the data
#'   with columns `.fitted`, `.resid`, `.hat`, `.sigma`, `.cooksd`,
#'   `.std.resid` (and `.se.fit`, `.lower`, `.upper` when asked for; only
#'   `.fitted`, and `.resid` when the response is there, for new data).
#' @seealso [ols_fit()], [lm()], [summary.lm()], [predict.lm()], [anova.lm()].
#' @examples
#' fit <- ols_fit(mpg ~ wt + factor(cyl), data = mtcars)
#' coef(fit)
#' summary(fit)
#' confint(fit)
#' AIC(fit)
#' predict(fit, newdata = data.frame(wt = c(2.5, 3.5), cyl = c(4, 8)),
#'         interval = "confidence")
#' anova(ols_fit(mpg ~ wt, data = mtcars), fit)
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' head(augment(fit))
#' head(predict(fit, type = "terms"))
#' drop1(fit, test = "F")
#' add1(ols_fit(mpg ~ wt, data = mtcars), ~ . + hp + qsec, test = "F")
#' oldpar <- par(mfrow = c(2, 2))
#' plot(fit)
#' par(oldpar)
#' @importFrom stats vcov confint fitted residuals nobs deviance df.residual logLik
#' @importFrom stats predict anova formula terms hatvalues cooks.distance rstandard
#' @importFrom stats influence rstudent dfbeta dfbetas extractAIC variable.names case.names
#' @importFrom stats drop1 add1
#' @name ols_methods
NULL

# The design's kept columns (all of them when none is aliased: no copy).
kept_x <- function(object) {
  if (any(object$aliased)) object$x[, !object$aliased, drop = FALSE] else object$x
}

fit_response <- function(object) {
  if (is.null(object$offset)) object$y else object$y - object$offset
}

# The rows of non-zero weight of a weighted fit (NULL when every row counts).
positive_rows <- function(object) {
  w <- object$weights
  if (is.null(w) || all(w != 0)) NULL else w != 0
}

# The design (kept columns) and response that the fit solved: for a weighted
# fit, the rows of non-zero weight scaled by sqrt(weight), as lm.wfit()
# solves them. Everything that lm takes from its QR decomposition (the
# covariance, the effects, the leverages) comes from these.
solved_x <- function(object) {
  if (is.null(object$weights)) return(kept_x(object))
  scale_rows(kept_x(object), object$weights, positive_rows(object))
}

solved_response <- function(object) {
  if (is.null(object$weights)) return(fit_response(object))
  scale_rows(fit_response(object), object$weights, positive_rows(object))
}

# Residuals scaled by sqrt(weight), of the rows of non-zero weight, as
# weighted.residuals() gives them; the plain residuals for an unweighted fit.
weighted_residuals <- function(object) {
  r <- residuals_used(object)
  if (is.null(object$weights)) return(r)
  pos <- positive_rows(object)
  r <- r * sqrt(object$weights)
  if (is.null(pos)) r else r[pos]
}

# Coefficients of the kept columns, named: stored by the formula method,
# solved natively on demand for a matrix fit.
kept_coef <- function(object) {
  b <- object$beta
  if (is.null(b)) b <- ols_solve(solved_x(object), solved_response(object))
  names(b) <- object$coef_names[!object$aliased]
  b
}

# (X'X)^{-1} of the kept columns from the R factor of their QR
# decomposition, as summary.lm() computes it. tol = 0: the kept columns are
# of full rank, so no column may be pivoted away.
unscaled_cov <- function(object) {
  xk <- solved_x(object)
  k <- ncol(xk)
  q <- qr(xk, tol = 0)
  u <- if (k) chol2inv(q$qr[seq_len(k), seq_len(k), drop = FALSE]) else matrix(0, 0L, 0L)
  if (k) dimnames(u) <- rep(list(object$coef_names[!object$aliased]), 2L)
  list(cov = u, qr = q)
}

sigma2 <- function(object) object$rss / object$df.residual

# x_i' (X'X)^{-1} x_i for each row x_i of `xk` (kept columns), from the rows
# times R^{-1} of the QR decomposition `q` of the solved design, as
# predict.lm() computes them: forming (X'X)^{-1} first loses half the digits
# on an ill-conditioned design (longley's standard errors came out 2e-9 off).
row_variances <- function(xk, q) {
  p <- ncol(xk)
  if (!p) return(rep(0, nrow(xk)))
  ok <- seq_len(p)
  rinv <- backsolve(qr.R(q)[ok, ok, drop = FALSE], diag(p))
  rowSums((xk[, q$pivot[ok], drop = FALSE] %*% rinv)^2)
}

fit_row_names <- function(object) {
  if (!is.null(object$model)) return(row.names(object$model))
  rn <- rownames(object$x)
  if (is.null(rn)) rn <- as.character(seq_len(nrow(object$x)))
  rn
}

# Fitted values of the rows used, offset included, unpadded.
fitted_used <- function(object) {
  f <- drop(kept_x(object) %*% kept_coef(object))
  if (!is.null(object$offset)) f <- f + object$offset
  names(f) <- fit_row_names(object)
  f
}

residuals_used <- function(object) {
  r <- object$y - fitted_used(object)
  names(r) <- fit_row_names(object)
  r
}

has_intercept <- function(object) {
  if (!is.null(object$terms)) return(attr(object$terms, "intercept") > 0L)
  xk <- kept_x(object)
  for (j in seq_len(ncol(xk))) {
    v <- xk[, j]
    if (length(v) && v[1L] != 0 && all(v == v[1L])) return(TRUE)
  }
  FALSE
}

#' @rdname ols_methods
#' @export
coef.velquor_ols <- function(object, complete = TRUE, ...) {
  if (...length()) check_dots(..., fun = "coef")
  # As coef() of lm: complete = FALSE leaves out the aliased columns.
  if (!complete) return(coef.velquor_ols(object)[!object$aliased])
  if (!length(object$aliased)) return(numeric(0))
  if (!isTRUE(object$ok)) {
    return(stats::setNames(rep(NA_real_, length(object$aliased)), object$coef_names))
  }
  full_coef(kept_coef(object), object$aliased)
}

#' @rdname ols_methods
#' @export
vcov.velquor_ols <- function(object, complete = TRUE, ...) {
  if (...length()) check_dots(..., fun = "vcov")
  need_fit(object)
  v <- unscaled_cov(object)$cov * sigma2(object)
  if (!complete || !any(object$aliased)) return(v)
  nm <- object$coef_names
  out <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
  out[!object$aliased, !object$aliased] <- v
  out
}

#' @rdname ols_methods
#' @export
confint.velquor_ols <- function(object, parm, level = 0.95, ...) {
  if (...length()) check_dots(..., fun = "confint")
  need_fit(object)
  cf <- coef(object)
  ses <- sqrt(diag(vcov(object)))
  pnames <- names(ses)
  if (missing(parm)) parm <- pnames else if (is.numeric(parm)) parm <- pnames[parm]
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  fac <- stats::qt(a, object$df.residual)
  pct <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- array(NA_real_, dim = c(length(parm), 2L), dimnames = list(parm, pct))
  ci[] <- cf[parm] + ses[parm] %o% fac
  ci
}

#' @rdname ols_methods
#' @export
fitted.velquor_ols <- function(object, ...) {
  need_fit(object)
  stats::napredict(object$na.action, fitted_used(object))
}

#' @rdname ols_methods
#' @export
residuals.velquor_ols <- function(object,
                                  type = c("working", "response", "deviance", "pearson",
                                           "partial"),
                                  ...) {
  type <- match.arg(type)
  need_fit(object)
  r <- residuals_used(object)
  # As residuals.lm(): deviance and Pearson residuals of a weighted fit are
  # scaled by sqrt(weight) (zero for rows of weight zero).
  if (type %in% c("deviance", "pearson") && !is.null(object$weights)) {
    r <- r * sqrt(object$weights)
  }
  r <- stats::naresid(object$na.action, r)
  # Partial residuals: the residuals plus each term's centred contribution.
  if (type == "partial") r <- r + predict(object, type = "terms")
  r
}

#' @rdname ols_methods
#' @export
nobs.velquor_ols <- function(object, ...) {
  if (isTRUE(object$ok)) return(object$nobs)
  # As nobs() of lm: rows of weight zero do not count.
  if (is.null(object$weights)) NROW(object$x) else sum(object$weights != 0)
}

#' @rdname ols_methods
#' @export
deviance.velquor_ols <- function(object, ...) {
  need_fit(object)
  object$rss
}

#' @rdname ols_methods
#' @export
df.residual.velquor_ols <- function(object, ...) {
  need_fit(object)
  object$df.residual
}

#' @rdname ols_methods
#' @export
logLik.velquor_ols <- function(object, REML = FALSE, ...) {
  need_fit(object)
  p <- object$p
  n0 <- n <- object$nobs
  if (REML) n <- n - p
  # A weighted fit's likelihood counts the rows of non-zero weight (n) and
  # their weights, as logLik.lm() does.
  w <- object$weights
  lw <- if (is.null(w)) 0 else sum(log(w[w != 0]))
  val <- 0.5 * (lw - n * (log(2 * pi) + 1 - log(n) + log(object$rss)))
  if (REML && p > 0L) {
    r <- unscaled_cov(object)$qr$qr
    val <- val - sum(log(abs(diag(r)[seq_len(p)])))
  }
  attr(val, "nall") <- n0
  attr(val, "nobs") <- n
  attr(val, "df") <- p + 1
  class(val) <- "logLik"
  val
}

#' @rdname ols_methods
#' @export
model.matrix.velquor_ols <- function(object, ...) {
  x <- object$x
  # Row names are put on only when asked for: a million of them cost more
  # than the fit.
  if (!is.null(object$model) && is.null(rownames(x))) rownames(x) <- fit_row_names(object)
  x
}

#' @rdname ols_methods
#' @export
model.frame.velquor_ols <- function(formula, ...) {
  if (is.null(formula$model)) abort("a fit of the matrix method has no model frame")
  formula$model
}

#' @rdname ols_methods
#' @export
formula.velquor_ols <- function(x, ...) {
  if (is.null(x$terms)) abort("a fit of the matrix method has no formula")
  stats::formula(x$terms)
}

#' @rdname ols_methods
#' @export
terms.velquor_ols <- function(x, ...) {
  if (is.null(x$terms)) abort("a fit of the matrix method has no terms")
  x$terms
}

#' @rdname ols_methods
#' @export
predict.velquor_ols <- function(object, newdata, se.fit = FALSE,
                                interval = c("none", "confidence", "prediction"),
                                level = 0.95, type = c("response", "terms"), terms = NULL,
                                na.action = stats::na.pass, pred.var = NULL, weights = 1, ...) {
  if (...length()) check_dots(..., fun = "predict")
  type <- match.arg(type)
  if (type == "terms" && is.null(object$terms)) {
    abort("`type = \"terms\"` needs a formula fit: a matrix fit has no terms")
  }
  need_fit(object)
  interval <- match.arg(interval)
  no_new <- missing(newdata) || is.null(newdata)
  if (no_new) {
    x <- object$x
    offset <- object$offset
  } else if (is.null(object$terms)) {
    x <- check_design(newdata, "`newdata`")
    if (ncol(x) != ncol(object$x)) {
      abort("`newdata` must have the %d columns of the design, not %d", ncol(object$x), ncol(x))
    }
    offset <- NULL
  } else {
    design <- new_design(object, newdata, na.action)
    x <- design$x
    offset <- design$offset
  }
  keep <- !object$aliased
  if (any(!keep) && !no_new) warning("prediction from a rank-deficient fit may be misleading")
  xk <- x[, keep, drop = FALSE]
  fit <- drop(xk %*% kept_coef(object))
  # The design of the fit carries no row names; the fitted rows take theirs
  # from the data, as in predict.lm().
  if (no_new) names(fit) <- fit_row_names(object)
  if (!is.null(offset)) fit <- fit + offset
  if (interval == "prediction") {
    if (missing(newdata)) warning("predictions on current data refer to _future_ responses\n")
    # predict.lm()'s defaults for a weighted fit: the fitted rows keep their
    # weights, new rows get weight 1, each with its warning.
    if (missing(newdata) && missing(weights) && !is.null(object$weights)) {
      weights <- object$weights
      warning("assuming prediction variance inversely proportional to weights used for fitting\n")
    }
    if (!missing(newdata) && missing(weights) && !is.null(object$weights) &&
        is.null(pred.var)) {
      warning("Assuming constant prediction variance even though model fit is weighted\n")
    }
    if (inherits(weights, "formula")) {
      if (length(weights) != 2L) abort("`weights` as a formula must be one-sided")
      d <- if (no_new) object$model else newdata
      if (is.null(d)) abort("`weights` as a formula needs `newdata` for a matrix fit")
      weights <- eval(weights[[2L]], d, environment(weights))
    }
  }
  if (type == "terms") {
    if (interval != "none" && is.null(pred.var)) pred.var <- sigma2(object) / weights
    return(ols_predict_terms(object, x, no_new, terms, se.fit, interval, level, pred.var))
  }
  if (se.fit || interval != "none") {
    res_var <- sigma2(object)
    ip <- row_variances(xk, unscaled_cov(object)$qr) * res_var
    df <- object$df.residual
  }
  if (interval != "none") {
    tfrac <- stats::qt((1 - level) / 2, df)
    if (is.null(pred.var)) pred.var <- res_var / weights
    hwid <- tfrac * switch(interval, confidence = sqrt(ip), prediction = sqrt(ip + pred.var))
    fit <- cbind(fit, fit + hwid %o% c(1, -1))
    colnames(fit) <- c("fit", "lwr", "upr")
  }
  # As predict.lm(): no names on the fit's own rows, nor with one column or
  # one new row.
  if (se.fit) se <- if (no_new || ncol(xk) == 1L || nrow(xk) == 1L) unname(sqrt(ip)) else sqrt(ip)
  if (no_new && !is.null(object$na.action)) {
    fit <- stats::napredict(object$na.action, fit)
    if (se.fit) se <- stats::napredict(object$na.action, se)
  }
  if (se.fit) list(fit = fit, se.fit = se, df = df, residual.scale = sqrt(res_var)) else fit
}

# Predictions by term, as predict.lm(type = "terms") gives them: each term's
# contribution from the design centred at the column means of the fit's
# design (when the model has an intercept), the sum of the centring in the
# attribute "constant"; standard errors from the rows times R^-1 of the
# solved design, restricted to the term's columns.
ols_predict_terms <- function(object, x, no_new, terms, se.fit, interval, level, pred.var) {
  tt <- object$terms
  keep <- !object$aliased
  beta <- kept_coef(object)
  asgn <- attr(object$x, "assign")
  labels <- attr(tt, "term.labels")
  intercept <- attr(tt, "intercept") > 0L
  const <- 0
  if (intercept) {
    avx <- colMeans(object$x)
    const <- sum(avx[keep] * beta)
    x <- sweep(x, 2L, avx, check.margin = FALSE)
  }
  ids <- sort(unique(asgn[asgn > 0L]))
  kept_cols <- which(keep)
  want_var <- se.fit || interval != "none"
  rn <- if (no_new) fit_row_names(object) else rownames(x)
  nt <- length(ids)
  predictor <- if (nt) {
    matrix(0, nrow(x), nt, dimnames = list(rn, labels[ids]))
  } else {
    # As predict.lm(): no terms give a matrix of no columns and a row per
    # fitted row, whatever the new data.
    matrix(0, NROW(object$y), 0L)
  }
  ip <- predictor
  if (want_var) {
    res_var <- sigma2(object)
    p <- object$p
    if (p) {
      q <- unscaled_cov(object)$qr
      ok <- seq_len(p)
      rinv <- backsolve(qr.R(q)[ok, ok, drop = FALSE], diag(p))
      # Rows of R^-1 by kept column, not by pivot position.
      rinv <- rinv[order(q$pivot[ok]), , drop = FALSE]
    }
  }
  for (i in seq_len(nt)) {
    cols <- which(asgn == ids[i])
    kc <- match(cols, kept_cols)
    cols <- cols[!is.na(kc)]
    kc <- kc[!is.na(kc)]
    if (!length(kc)) next
    xi <- x[, cols, drop = FALSE]
    predictor[, i] <- xi %*% beta[kc]
    if (want_var) ip[, i] <- rowSums((xi %*% rinv[kc, , drop = FALSE])^2) * res_var
  }
  if (!is.null(terms)) predictor <- predictor[, terms, drop = FALSE]
  attr(predictor, "constant") <- const
  if (interval != "none") {
    tfrac <- stats::qt((1 - level) / 2, object$df.residual)
    hwid <- tfrac * switch(interval, confidence = sqrt(ip), prediction = sqrt(ip + pred.var))
    if (!is.null(terms)) hwid <- hwid[, terms, drop = FALSE]
    lwr <- predictor + hwid
    upr <- predictor - hwid
  }
  if (want_var) {
    se <- sqrt(ip)
    if (!is.null(terms)) se <- se[, terms, drop = FALSE]
  }
  na <- object$na.action
  if (no_new && !is.null(na)) {
    predictor <- stats::napredict(na, predictor)
    if (se.fit) se <- stats::napredict(na, se)
  }
  if (interval != "none") {
    if (no_new && !is.null(na)) {
      lwr <- stats::napredict(na, lwr)
      upr <- stats::napredict(na, upr)
    }
    return(list(fit = predictor, se.fit = se, lwr = lwr, upr = upr,
                df = object$df.residual, residual.scale = sqrt(res_var)))
  }
  if (se.fit) {
    list(fit = predictor, se.fit = se, df = object$df.residual, residual.scale = sqrt(res_var))
  } else predictor
}

#' @rdname ols_methods
#' @export
summary.velquor_ols <- function(object, correlation = FALSE, ...) {
  if (...length()) check_dots(..., fun = "summary")
  need_fit(object)
  p <- object$p
  rdf <- object$df.residual
  r <- residuals_used(object)
  w <- object$weights
  # As summary.lm(): the residuals scaled by sqrt(weight), zero for rows of
  # weight zero, and the weights themselves.
  if (!is.null(w)) r <- sqrt(w) * r
  ans <- list(call = object$call, terms = object$terms)
  if (!is.null(w)) ans$weights <- w
  ans$residuals <- r
  ans$aliased <- object$aliased
  cn <- c("Estimate", "Std. Error", "t value", "Pr(>|t|)")
  if (p == 0L) {
    ans$df <- c(0L, length(r), length(ans$aliased))
    ans$coefficients <- matrix(NA_real_, 0L, 4L, dimnames = list(NULL, cn))
    ans$sigma <- sqrt(object$rss / rdf)
    ans$r.squared <- ans$adj.r.squared <- 0
    ans$cov.unscaled <- matrix(NA_real_, 0L, 0L)
    if (correlation) ans$correlation <- ans$cov.unscaled
    class(ans) <- c("summary.velquor_ols", "summary.lm")
    return(ans)
  }
  fo <- fitted_used(object)
  f <- if (is.null(object$offset)) fo else fo - object$offset
  intercept <- has_intercept(object)
  mss <- if (is.null(w)) {
    if (intercept) sum((f - mean(f))^2) else sum(f^2)
  } else {
    if (intercept) sum(w * (f - sum(w * f / sum(w)))^2) else sum(w * f^2)
  }
  rss <- object$rss
  resvar <- rss / rdf
  # summary.lm()'s warning, on the fitted values (offset included) as it has them.
  if (is.finite(resvar) && resvar < (mean(fo)^2 + stats::var(c(fo))) * 1e-30) {
    warning("essentially perfect fit: summary may be unreliable")
  }
  n <- object$nobs
  u <- unscaled_cov(object)$cov
  se <- sqrt(diag(u) * resvar)
  est <- kept_coef(object)
  tval <- est / se
  ans$coefficients <- cbind(Estimate = est, `Std. Error` = se, `t value` = tval,
                            `Pr(>|t|)` = 2 * stats::pt(abs(tval), rdf, lower.tail = FALSE))
  ans$sigma <- sqrt(resvar)
  ans$df <- c(p, rdf, length(ans$aliased))
  df_int <- if (intercept) 1L else 0L
  if (p != df_int) {
    ans$r.squared <- mss / (mss + rss)
    ans$adj.r.squared <- 1 - (1 - ans$r.squared) * ((n - df_int) / rdf)
    ans$fstatistic <- c(value = (mss / (p - df_int)) / resvar, numdf = p - df_int, dendf = rdf)
  } else {
    ans$r.squared <- ans$adj.r.squared <- 0
  }
  ans$cov.unscaled <- u
  dimnames(ans$cov.unscaled) <- dimnames(ans$coefficients)[c(1, 1)]
  if (correlation) {
    ans$correlation <- (u * resvar) / outer(se, se)
    dimnames(ans$correlation) <- dimnames(ans$cov.unscaled)
  }
  if (!is.null(object$na.action)) ans$na.action <- object$na.action
  class(ans) <- c("summary.velquor_ols", "summary.lm")
  ans
}

#' @rdname ols_methods
#' @export
anova.velquor_ols <- function(object, ..., scale = 0, test = "F") {
  fits <- list(object, ...)
  if (length(fits) > 1L) return(anova_nested(fits, scale, test))
  need_fit(object)
  if (is.null(object$terms)) {
    abort("the sequential table needs a formula fit; compare matrix fits with anova(fit1, fit2)")
  }
  ssr <- object$rss
  dfr <- object$df.residual
  p <- object$p
  if (p > 0L) {
    q <- unscaled_cov(object)$qr
    comp <- qr.qty(q, solved_response(object))[seq_len(p)]
    asgn <- attr(object$x, "assign")[!object$aliased]
    nmeffects <- c("(Intercept)", attr(object$terms, "term.labels"))
    tlabels <- nmeffects[1 + unique(asgn)]
    ss <- c(vapply(split(comp^2, asgn), sum, 1), ssr)
    df <- c(lengths(split(asgn, asgn)), dfr)
  } else {
    ss <- ssr
    df <- dfr
    tlabels <- character()
  }
  ms <- ss / df
  f <- ms / (ssr / dfr)
  pv <- stats::pf(f, df, dfr, lower.tail = FALSE)
  table <- data.frame(df, ss, ms, f, pv)
  table[length(pv), 4:5] <- NA
  dimnames(table) <- list(c(tlabels, "Residuals"),
                          c("Df", "Sum Sq", "Mean Sq", "F value", "Pr(>F)"))
  if (attr(object$terms, "intercept")) table <- table[-1, ]
  structure(table, heading = c("Analysis of Variance Table\n",
                               paste("Response:", deparse(stats::formula(object)[[2L]]))),
            class = c("anova", "data.frame"))
}

# The F-tests of nested fits, as anova() of several lm fits gives them.
anova_nested <- function(fits, scale = 0, test = "F") {
  for (i in seq_along(fits)) {
    if (!inherits(fits[[i]], "velquor_ols")) {
      abort("every model compared must be a fit of ols_fit(); argument %d is %s", i,
            if (is.object(fits[[i]])) {
              sprintf("an object of class \"%s\"", class(fits[[i]])[1L])
            } else describe(fits[[i]]))
    }
    need_fit(fits[[i]])
  }
  # As anova() of lm fits: models of another response than the first are
  # left out, with a warning.
  responses <- vapply(fits, function(f) {
    if (!is.null(f$terms)) deparse_one(f$terms[[2L]]) else deparse_one(f$call$y)
  }, "")
  same <- responses == responses[1L]
  if (!all(same)) {
    warning(sprintf("models with response %s removed because response differs from model 1",
                    sQuote(deparse(responses[!same]))), call. = FALSE)
    fits <- fits[same]
    if (length(fits) == 1L) return(anova(fits[[1L]]))
  }
  # The rows used, those of weight zero included, as anova.lmlist() counts them.
  ns <- vapply(fits, function(f) NROW(f$y), 0L)
  if (any(ns != ns[1L])) abort("models were not all fitted to the same size of dataset")
  label <- function(f) {
    if (!is.null(f$terms)) paste(deparse(stats::formula(f)), collapse = "\n")
    else paste0("ols_fit(", deparse_one(f$call$x), ", ", deparse_one(f$call$y), ")")
  }
  resdf <- vapply(fits, function(f) as.numeric(f$df.residual), 0)
  resdev <- vapply(fits, function(f) f$rss, 0)
  k <- length(fits)
  table <- data.frame(resdf, resdev, c(NA, -diff(resdf)), c(NA, -diff(resdev)))
  dimnames(table) <- list(seq_len(k), c("Res.Df", "RSS", "Df", "Sum of Sq"))
  if (!is.null(test)) {
    big <- order(resdf)[1L]
    if (!(scale > 0)) scale <- resdev[big] / resdf[big]
    table <- stats::stat.anova(table = table, test = test, scale = scale,
                               df.scale = resdf[big], n = NROW(fits[[big]]$y))
  }
  topnote <- paste0("Model ", format(seq_len(k)), ": ", vapply(fits, label, ""), collapse = "\n")
  structure(table, heading = c("Analysis of Variance Table\n", topnote),
            class = c("anova", "data.frame"))
}

#' @rdname ols_methods
#' @param full For `variable.names()`: whether to include aliased columns
#'   (after the others, as for `lm`); for `case.names()`: whether to include
#'   the rows of weight zero.
#' @export
variable.names.velquor_ols <- function(object, full = FALSE, ...) {
  nm <- object$coef_names
  if (full) c(nm[!object$aliased], nm[object$aliased]) else nm[!object$aliased]
}

#' @rdname ols_methods
#' @export
labels.velquor_ols <- function(object, ...) {
  if (is.null(object$terms)) return(variable.names(object))
  # As labels.lm(): the terms that kept a column, the intercept aside.
  tl <- attr(object$terms, "term.labels")
  asgn <- attr(object$x, "assign")[!object$aliased]
  tl[unique(asgn)]
}

#' @rdname ols_methods
#' @export
case.names.velquor_ols <- function(object, full = FALSE, ...) {
  dn <- names(stats::residuals(object))
  w <- stats::weights(object)
  if (full || is.null(w)) dn else dn[w != 0]
}

#' @rdname ols_fit
#' @param digits The number of significant digits to print.
#' @export
print.velquor_ols <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call)
  if (!isTRUE(x$ok)) {
    cat(if (is.null(x$weights)) "Ordinary" else "Weighted",
        " least squares: model could not be fitted: ", x$reason,
        sprintf(" (%d rows, p = %d)", NROW(x$x), sum(!x$aliased)), "\n", sep = "")
    format_na_action(x$na.action)
    return(invisible(x))
  }
  n <- x$nobs
  p <- x$p
  df2 <- n - p
  if (length(x$aliased)) {
    cat("Coefficients:\n")
    print.default(format(coef(x), digits = digits), print.gap = 2L, quote = FALSE)
    cat("\n")
  } else {
    cat("No coefficients\n\n")
  }
  k <- sum(x$aliased)
  zero <- if (is.null(x$weights)) 0L else sum(x$weights == 0)
  cat(sprintf("%s least squares fit: %d observation%s%s, %d predictor%s%s\n\n",
              if (is.null(x$weights)) "Ordinary" else "Weighted", n,
              if (n == 1L) "" else "s",
              if (zero) sprintf(" (and %d of weight zero)", zero) else "",
              p, if (p == 1L) "" else "s",
              if (k) sprintf(" (%d aliased column%s dropped)", k, if (k == 1L) "" else "s")
              else ""))
  cat("Residual standard error:", format(signif(sqrt(x$rss / df2), digits)),
      "on", df2, "degrees of freedom\n")
  format_na_action(x$na.action)
  w <- if (is.null(x$weights)) "" else "Weighted "
  # Without an intercept the R-squared below is about zero, as summary.lm's:
  # the total it is measured against is then the sum of squares about zero.
  about_zero <- p > 0L && !has_intercept(x)
  tss <- if (about_zero) {
    sum((if (is.null(x$weights)) 1 else x$weights) * fit_response(x)^2)
  } else {
    x$tss
  }
  cat(w, if (nzchar(w)) "r" else "R", "esidual sum of squares: ", format(signif(x$rss, digits)),
      "   ", w, if (nzchar(w)) "t" else "T", "otal sum of squares",
      if (about_zero) " about zero" else "", ": ", format(signif(tss, digits)), "\n", sep = "")
  st <- ols_print_statistics(x)
  cat("Multiple R-squared: ", format(signif(st$r_squared, digits)), "\n", sep = "")
  if (is.na(st$f)) {
    cat("F-statistic: not available (", st$why, ")\n", sep = "")
  } else {
    cat("F-statistic:", format(signif(st$f, digits)), "on", st$df1, "and", st$df2,
        "DF,  p-value:", format.pval(st$p_value, digits = digits), "\n")
  }
  cat("AIC:", if (x$rss == 0) "not available (exact fit)" else format(signif(stats::AIC(x), digits)),
      "\n")
  invisible(x)
}

# The R-squared, F-test and AIC that print() shows: those of summary.lm()
# and AIC() of the same lm fit. The native routine's r_squared and p_value
# compare with the intercept-only model, which is summary.lm's comparison
# only for a model with an intercept; for a model without one, summary.lm()
# compares with the zero model. The routine's `aic` leaves out the error
# variance's parameter: AIC() counts it.
#
# R-squared, the F statistic with its degrees of freedom and p-value (NA
# when there is no test), and why there is none.
ols_print_statistics <- function(x) {
  out <- list(r_squared = x$r_squared, f = NA_real_, df1 = NA_real_, df2 = x$nobs - x$p,
              p_value = x$p_value, why = NULL)
  intercept <- has_intercept(x)
  if (x$p == 0L) {
    out$why <- "no coefficients"
  } else if (intercept && x$p == 1L) {
    out$why <- "intercept-only model"
  } else if (x$rss == 0) {
    out$why <- "exact fit"
  } else if (!intercept) {
    s <- summary(x)
    out$r_squared <- s$r.squared
    fs <- s$fstatistic
    out$f <- unname(fs["value"])
    out$df1 <- unname(fs["numdf"])
    out$p_value <- unname(stats::pf(fs["value"], fs["numdf"], fs["dendf"], lower.tail = FALSE))
  } else if (is.na(x$p_value)) {
    out$why <- "no improvement on the mean"
  } else {
    out$df1 <- x$p - 1L
    out$f <- ((x$tss - x$rss) / out$df1) / (x$rss / out$df2)
  }
  out
}
