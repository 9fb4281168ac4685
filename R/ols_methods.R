# Methods of ols_fit() objects, with the meaning the same methods have for
# lm objects. Everything beyond the native statistics and coefficients (the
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
#'   for formula fits). `update()` works as for any fit with a call.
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
#'   model fitted natively; [step()] works through them.
#' * `variable.names()`, `case.names()`: the names of the coefficients
#'   estimated (all of them with `full = TRUE`) and of the rows, as for `lm`.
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

# The fit must have been made for anything beyond its status.
need_fit <- function(object) {
  if (!isTRUE(object$ok)) {
    abort("the model could not be fitted (%s)", object$reason)
  }
}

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

# Coefficients of the kept columns: stored by the formula method, solved
# natively on demand for a matrix fit.
kept_coef <- function(object) {
  if (!is.null(object$coefficients)) return(object$coefficients[!object$aliased])
  b <- ols_solve(solved_x(object), solved_response(object))
  names(b) <- names(object$aliased)[!object$aliased]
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
  if (k) dimnames(u) <- rep(list(names(object$aliased)[!object$aliased]), 2L)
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
    return(stats::setNames(rep(NA_real_, length(object$aliased)), names(object$aliased)))
  }
  if (!is.null(object$coefficients)) return(object$coefficients)
  full_coef(kept_coef(object), object$aliased)
}

#' @rdname ols_methods
#' @export
vcov.velquor_ols <- function(object, complete = TRUE, ...) {
  if (...length()) check_dots(..., fun = "vcov")
  need_fit(object)
  v <- unscaled_cov(object)$cov * sigma2(object)
  if (!complete || !any(object$aliased)) return(v)
  nm <- names(object$aliased)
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
  if (isTRUE(object$ok)) return(object$n)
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
  n0 <- n <- object$n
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
    tt <- object$terms
    terms_x <- stats::delete.response(tt)
    m <- stats::model.frame(terms_x, newdata, na.action = na.action, xlev = object$xlevels)
    if (!is.null(cl <- attr(terms_x, "dataClasses"))) stats::.checkMFClasses(cl, m)
    x <- model.matrix(terms_x, m, contrasts.arg = object$contrasts)
    offset <- rep(0, nrow(x))
    if (!is.null(off_num <- attr(tt, "offset"))) {
      for (i in off_num) offset <- offset + eval(attr(tt, "variables")[[i + 1L]], newdata)
    }
    if (!is.null(object$call$offset)) offset <- offset + eval(object$call$offset, newdata)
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
  n <- object$n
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
#' @export
tidy.velquor_ols <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  if (...length()) check_dots(..., fun = "tidy")
  need_fit(x)
  s <- summary(x)$coefficients
  cf <- coef(x)
  out <- data.frame(term = names(cf), estimate = unname(cf), std.error = NA_real_,
                    statistic = NA_real_, p.value = NA_real_, stringsAsFactors = FALSE)
  rows <- match(rownames(s), out$term)
  out$std.error[rows] <- s[, 2L]
  out$statistic[rows] <- s[, 3L]
  out$p.value[rows] <- s[, 4L]
  if (conf.int) {
    ci <- confint(x, level = conf.level)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  as_tidy(out)
}

#' @rdname ols_methods
#' @export
glance.velquor_ols <- function(x, ...) {
  if (...length()) check_dots(..., fun = "glance")
  need_fit(x)
  s <- summary(x)
  fs <- s$fstatistic
  int_only <- nrow(s$coefficients) == 1L
  has_f <- !int_only && !is.null(fs)
  ll <- stats::logLik(x)
  as_tidy(data.frame(r.squared = s$r.squared, adj.r.squared = s$adj.r.squared, sigma = s$sigma,
             statistic = if (has_f) unname(fs["value"]) else NA_real_,
             p.value = if (has_f) {
               unname(stats::pf(fs["value"], fs["numdf"], fs["dendf"], lower.tail = FALSE))
             } else NA_real_,
             df = if (has_f) unname(fs["numdf"]) else NA_real_,
             logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll),
             deviance = x$rss, df.residual = x$df.residual, nobs = x$n))
}

#' @rdname ols_methods
#' @export
augment.velquor_ols <- function(x, data = NULL, newdata = NULL, se_fit = FALSE,
                                interval = c("none", "confidence", "prediction"),
                                level = 0.95, ...) {
  if (...length()) check_dots(..., fun = "augment")
  need_fit(x)
  interval <- match.arg(interval)
  if (!is.null(newdata)) {
    df <- augment_frame(newdata)
    pred <- predict(x, newdata = newdata, se.fit = se_fit, interval = interval, level = level)
    df <- add_predictions(df, pred, se_fit, interval)
    y <- response_of(x, newdata)
    if (!is.null(y)) df$.resid <- unname(y - df$.fitted)
    return(as_tidy(df))
  }
  if (is.null(data)) {
    data <- x$model
    if (is.null(data)) {
      data <- x$x
      colnames(data) <- names(x$aliased)
    }
  }
  df <- augment_frame(data)
  # The rows used, those of weight zero included.
  n_used <- NROW(x$y)
  padded <- !is.null(x$na.action) && nrow(df) != n_used
  pick <- function(v) if (padded) stats::naresid(x$na.action, v) else v
  if (nrow(df) != length(pick(numeric(n_used)))) {
    abort("`data` must have the %d rows the model was fitted to", n_used)
  }
  xk <- kept_x(x)
  q <- unscaled_cov(x)
  f <- fitted_used(x)
  df <- add_predictions(df, list(fit = f), FALSE, "none", pick = pick)
  if (interval != "none" || se_fit) {
    ip <- row_variances(xk, q$qr) * sigma2(x)
    if (interval != "none") {
      tfrac <- stats::qt((1 - level) / 2, x$df.residual)
      # A new response at a fitted row has variance sigma^2 / weight.
      pv <- if (is.null(x$weights)) sigma2(x) else sigma2(x) / x$weights
      hwid <- tfrac * switch(interval, confidence = sqrt(ip), prediction = sqrt(ip + pv))
      df$.lower <- unname(pick(f + hwid))
      df$.upper <- unname(pick(f - hwid))
    }
    if (se_fit) df$.se.fit <- unname(pick(sqrt(ip)))
  }
  df$.resid <- unname(pick(residuals_used(x)))
  infl <- influence_measures(x, weighted_residuals(x), q$qr)
  # Rows of weight zero have no influence on the fit: leverage 0, Cook's
  # distance 0, the fit's own sigma when left out, no standardized residual.
  pos <- positive_rows(x)
  fill <- function(v, value) {
    if (is.null(pos)) return(v)
    out <- rep(value, length(pos))
    out[pos] <- v
    out
  }
  df$.hat <- unname(pick(fill(infl$hat, 0)))
  df$.sigma <- unname(pick(fill(infl$sigma, sqrt(sigma2(x)))))
  df$.cooksd <- unname(pick(fill(infl$cooksd, 0)))
  df$.std.resid <- unname(pick(fill(infl$std.resid, NA_real_)))
  as_tidy(df)
}

#' @rdname ols_methods
#' @param model For `hatvalues()`, `cooks.distance()`, `rstandard()`,
#'   `rstudent()`, `influence()`, `dfbeta()` and `dfbetas()`: a fit of
#'   [ols_fit()].
#' @param formula For `model.frame()`: a fit of [ols_fit()] (the argument
#'   takes the generic's name).
#' @export
hatvalues.velquor_ols <- function(model, infl, ...) {
  if (...length()) check_dots(..., fun = "hatvalues")
  # As hatvalues.lm(), from influence(), when given.
  if (!missing(infl)) return(stats::setNames(infl$hat, names(infl$wt.res)))
  h <- influence_of(model)$hat
  # As lm.influence(): rows left out by na.exclude get leverage 0; rows of
  # weight zero are not among its rows.
  if (!is.null(positive_rows(model))) return(h)
  h <- stats::naresid(model$na.action, h)
  h[is.na(h)] <- 0
  h
}

#' @rdname ols_methods
#' @export
cooks.distance.velquor_ols <- function(model, infl, res, sd, hat, ...) {
  if (...length()) check_dots(..., fun = "cooks.distance")
  if (missing(infl) && missing(res) && missing(sd) && missing(hat)) {
    d <- influence_of(model)$cooksd
    if (!is.null(positive_rows(model))) return(d)
    return(stats::naresid(model$na.action, d))
  }
  # As cooks.distance.lm(), from the pieces given (plot.lm() passes infl).
  if (missing(infl)) infl <- influence(model, do.coef = FALSE)
  if (missing(res)) res <- stats::weighted.residuals(model)
  if (missing(sd)) sd <- sqrt(deviance(model) / df.residual(model))
  if (missing(hat)) hat <- infl$hat
  d <- ((res / (sd * (1 - hat)))^2 * hat) / model$p
  d[is.infinite(d)] <- NaN
  d
}

#' @rdname ols_methods
#' @export
rstandard.velquor_ols <- function(model, infl, sd, type = c("sd.1", "predictive"), ...) {
  if (...length()) check_dots(..., fun = "rstandard")
  type <- match.arg(type)
  if (type == "sd.1" && missing(infl) && missing(sd)) {
    r <- influence_of(model)$std.resid
    if (!is.null(positive_rows(model))) return(r)
    return(stats::naresid(model$na.action, r))
  }
  # As rstandard.lm(): "predictive" gives the leave-one-out prediction
  # errors e_i / (1 - h_i), not scaled by sigma.
  if (missing(infl)) infl <- influence(model, do.coef = FALSE)
  if (missing(sd)) sd <- sqrt(deviance(model) / df.residual(model))
  r <- switch(type,
              sd.1 = infl$wt.res / (sd * sqrt(1 - infl$hat)),
              predictive = infl$wt.res / (1 - infl$hat))
  r[is.infinite(r)] <- NaN
  r
}

#' @rdname ols_methods
#' @param do.coef For `influence()`: whether to compute the changes in the
#'   coefficients (the `coefficients` element, which [dfbeta()] gives).
#' @export
influence.velquor_ols <- function(model, do.coef = TRUE, ...) {
  if (...length()) check_dots(..., fun = "influence")
  need_fit(model)
  e <- weighted_residuals(model)
  q <- unscaled_cov(model)$qr
  p <- model$p
  infl <- influence_measures(model, e, q)
  e[abs(e) < 100 * .Machine$double.eps * stats::median(abs(e))] <- 0
  hat <- infl$hat
  sigma <- infl$sigma
  if (do.coef) {
    kept <- names(model$aliased)[!model$aliased]
    if (p == 0L) {
      cf <- matrix(0, length(e), 0L)
    } else {
      # The change in the coefficients when a row is left out,
      # (X'X)^{-1} x_i e_i / (1 - h_i), as lm.influence() computes it.
      ok <- seq_len(p)
      rinv_qt <- t(backsolve(qr.R(q)[ok, ok, drop = FALSE],
                             t(qr.Q(q)[, ok, drop = FALSE])))
      cf <- rinv_qt * ifelse(hat == 1, 0, e / (1 - hat))
      cf[, q$pivot[ok]] <- cf
    }
  }
  # As lm.influence(): rows left out by na.exclude get leverage 0, no change
  # in the coefficients and the fit's sigma; rows of weight zero are not
  # among its rows.
  if (!is.null(model$na.action) && is.null(positive_rows(model))) {
    na <- model$na.action
    hat <- stats::naresid(na, hat)
    hat[is.na(hat)] <- 0
    sigma <- stats::naresid(na, sigma)
    sigma[is.na(sigma)] <- sqrt(sigma2(model))
    if (do.coef) {
      cf <- stats::naresid(na, cf)
      cf[is.na(cf)] <- 0
    }
    e <- stats::naresid(na, e)
  }
  names(hat) <- names(sigma) <- names(e)
  out <- list(hat = hat)
  if (do.coef) {
    dimnames(cf) <- list(names(e), kept)
    out$coefficients <- cf
  }
  out$sigma <- sigma
  out$wt.res <- e
  out
}

#' @rdname ols_methods
#' @param infl For `rstudent()`, `dfbeta()`, `dfbetas()`, `hatvalues()`,
#'   `cooks.distance()` and `rstandard()`: the result of `influence()` of
#'   the fit.
#' @param res For `rstudent()` and `cooks.distance()`: the (weighted)
#'   residuals.
#' @param sd For `cooks.distance()` and `rstandard()`: the residual standard
#'   error to scale by (the fit's by default).
#' @param hat For `cooks.distance()`: the leverages.
#' @export
rstudent.velquor_ols <- function(model, infl = influence(model, do.coef = FALSE),
                                 res = infl$wt.res, ...) {
  if (...length()) check_dots(..., fun = "rstudent")
  r <- res / (infl$sigma * sqrt(1 - infl$hat))
  r[is.infinite(r)] <- NaN
  r
}

#' @rdname ols_methods
#' @export
dfbeta.velquor_ols <- function(model, infl = influence(model, do.coef = TRUE), ...) {
  if (...length()) check_dots(..., fun = "dfbeta")
  infl$coefficients
}

#' @rdname ols_methods
#' @export
dfbetas.velquor_ols <- function(model, infl = influence(model, do.coef = TRUE), ...) {
  if (...length()) check_dots(..., fun = "dfbetas")
  xxi <- unscaled_cov(model)$cov
  infl$coefficients / outer(infl$sigma, sqrt(diag(xxi)))
}

#' @rdname ols_methods
#' @param fit For `extractAIC()`: a fit of [ols_fit()].
#' @param k For `extractAIC()`: the penalty per degree of freedom.
#' @export
extractAIC.velquor_ols <- function(fit, scale = 0, k = 2, ...) {
  need_fit(fit)
  # As extractAIC.lm(): n counts every row used, those of weight zero too.
  n <- NROW(fit$y)
  edf <- n - fit$df.residual
  dev <- if (scale > 0) fit$rss / scale - n else n * log(fit$rss / n)
  c(edf, dev + k * edf)
}

#' @rdname ols_methods
#' @param scope For `drop1()`: the terms to drop (a formula or term labels;
#'   by default every term that can be dropped); for `add1()`: the terms to
#'   add, a formula such as `~ . + x3 + x4` or term labels.
#' @param all.cols For `drop1()`: as for [drop1.lm()], whether the columns of
#'   the other terms include aliased ones.
#' @export
drop1.velquor_ols <- function(object, scope, scale = 0, all.cols = TRUE,
                              test = c("none", "Chisq", "F"), k = 2, ...) {
  need_fit(object)
  ols_check_exact(object)
  x <- object$x
  n <- nrow(x)
  asgn <- attr(x, "assign")
  tl <- attr(terms(object), "term.labels")
  if (missing(scope)) {
    scope <- stats::drop.scope(object)
  } else {
    if (!is.character(scope)) {
      scope <- attr(stats::terms(stats::update.formula(object, scope)), "term.labels")
    }
    if (!all(match(scope, tl, 0L) > 0L)) abort("`scope` is not a subset of the term labels")
  }
  ndrop <- match(scope, tl)
  kept <- which(!object$aliased)
  dfs <- RSS <- numeric(length(scope))
  for (i in seq_along(scope)) {
    jj <- setdiff(if (all.cols) seq_len(ncol(x)) else kept, which(asgn == ndrop[i]))
    z <- ols_sub_fit(x[, jj, drop = FALSE], object$y, object$weights, object$offset)
    dfs[i] <- z$rank
    RSS[i] <- z$rss
  }
  ols_term_table(c("<none>", scope), c(object$p, dfs), c(object$rss, RSS), n, scale, k,
             match.arg(test), object$df.residual, drop = TRUE,
             head = c("Single term deletions", "\nModel:", deparse(stats::formula(object)),
                      if (scale > 0) paste("\nscale: ", format(scale), "\n")))
}

#' @rdname ols_methods
#' @export
add1.velquor_ols <- function(object, scope, scale = 0, test = c("none", "Chisq", "F"),
                             x = NULL, k = 2, ...) {
  need_fit(object)
  ols_check_exact(object)
  if (missing(scope) || is.null(scope)) abort("no terms in `scope`")
  if (!is.character(scope)) scope <- stats::add.scope(object, stats::update.formula(object, scope))
  if (!length(scope)) abort("no terms in `scope` for adding to the model")
  old_terms <- attr(terms(object), "term.labels")
  add_rhs <- eval(str2lang(paste("~ . +", paste(scope, collapse = "+"))))
  Terms <- stats::terms(stats::update.formula(object, add_rhs))
  y <- object$y
  if (is.null(x)) {
    # The model frame of every variable of the scope: rows missing any of
    # them are left out of every fit of the table, as add1.lm() leaves them.
    m <- ols_scope_frame(object, Terms)
    x <- stats::model.matrix(Terms, m, contrasts.arg = object$contrasts)
    offset <- stats::model.offset(m)
    wt <- stats::model.weights(m)
    oldn <- length(y)
    y <- stats::model.response(m, "numeric")
    if (length(y) < oldn) {
      warning(sprintf(ngettext(length(y), "using the %d/%d row from a combined fit",
                               "using the %d/%d rows from a combined fit"), length(y), oldn),
              call. = FALSE)
    }
  } else {
    wt <- object$weights
    offset <- object$offset
  }
  n <- nrow(x)
  labels <- attr(Terms, "term.labels")
  asgn <- attr(x, "assign")
  ousex <- match(asgn, match(old_terms, labels), 0L) > 0L
  if (attr(terms(object), "intercept")) ousex[1L] <- TRUE
  base <- ols_sub_fit(x[, ousex, drop = FALSE], y, wt, offset)
  dfs <- base$rank
  RSS <- base$rss
  sorted <- vapply(strsplit(labels, ":", fixed = TRUE),
                   function(v) paste(sort(v), collapse = ":"), "")
  for (tt in scope) {
    stt <- paste(sort(strsplit(tt, ":")[[1L]]), collapse = ":")
    usex <- match(asgn, match(stt, sorted), 0L) > 0L
    z <- ols_sub_fit(x[, usex | ousex, drop = FALSE], y, wt, offset)
    dfs <- c(dfs, z$rank)
    RSS <- c(RSS, z$rss)
  }
  ols_term_table(c("<none>", scope), dfs, RSS, n, scale, k, match.arg(test), object$df.residual,
             drop = FALSE,
             head = c("Single term additions", "\nModel:", deparse(stats::formula(object)),
                      if (scale > 0) paste("\nscale: ", format(scale), "\n")))
}

# drop1.lm()'s and add1.lm()'s warning: model selection on an exact fit.
ols_check_exact <- function(object) {
  f <- fitted_used(object)
  r <- residuals_used(object)
  w <- object$weights
  if (is.null(w)) {
    mss <- sum(f^2)
    rss <- sum(r^2)
  } else {
    mss <- sum(w * f^2)
    rss <- sum(w * r^2)
  }
  if (rss < 1e-10 * mss) {
    warning("attempting model selection on an essentially perfect fit is nonsense", call. = FALSE)
  }
}

# The model frame of the fit's call with other terms, as model.frame.lm()
# evaluates it.
ols_scope_frame <- function(object, Terms) {
  fc <- object$call
  m <- match(c("formula", "data", "subset", "weights", "na.action", "offset"), names(fc), 0L)
  fc <- fc[c(1L, m)]
  fc$drop.unused.levels <- TRUE
  fc[[1L]] <- quote(stats::model.frame)
  fc$xlev <- object$xlevels
  fc$formula <- Terms
  env <- environment(object$terms)
  if (is.null(env)) env <- parent.frame()
  eval(fc, env)
}

# The rank and (weighted) residual sum of squares of the least-squares fit of
# `y` (less `offset`) on the columns of `x`, from the native fit; a fit it
# cannot make (too few rows) is made by a QR decomposition, as lm.fit() makes
# every fit.
ols_sub_fit <- function(x, y, w, offset) {
  z <- if (is.null(offset)) y else y - offset
  if (!is.null(w)) {
    pos <- w != 0
    x <- x[pos, , drop = FALSE] * sqrt(w[pos])
    z <- z[pos] * sqrt(w[pos])
  }
  if (ncol(x)) {
    fit <- fit_ols(x, z, NULL, NULL, NULL, solve = FALSE)
    if (isTRUE(fit$ok)) return(list(rank = fit$p, rss = fit$rss))
    q <- qr(x, tol = 1e-7)
    return(list(rank = q$rank, rss = sum(qr.resid(q, z)^2)))
  }
  list(rank = 0L, rss = sum(z^2))
}

# The table of drop1.lm() and add1.lm(), from the ranks `dfs` and residual
# sums of squares `RSS` of the fit (first) and of the fits with a term
# dropped or added.
ols_term_table <- function(rows, dfs, RSS, n, scale, k, test, rdf, drop, head) {
  aic <- if (scale > 0) RSS / scale - n + k * dfs else n * log(RSS / n) + k * dfs
  dfs <- if (drop) dfs[1L] - dfs else dfs - dfs[1L]
  dfs[1L] <- NA
  ssq <- if (drop) RSS - RSS[1L] else RSS[1L] - RSS
  ssq[1L] <- NA
  aod <- data.frame(Df = dfs, `Sum of Sq` = ssq, RSS = RSS, AIC = aic, row.names = rows,
                    check.names = FALSE)
  if (scale > 0) names(aod) <- c("Df", "Sum of Sq", "RSS", "Cp")
  if (test == "Chisq") {
    dev <- aod$"Sum of Sq"
    if (scale == 0) {
      dev <- n * log(RSS / n)
      dev <- if (drop) dev - dev[1L] else dev[1L] - dev
      dev[1L] <- NA
    } else {
      dev <- dev / scale
    }
    nas <- !is.na(dfs)
    dev[nas] <- stats::pchisq(dev[nas], positive_df(dfs[nas]), lower.tail = FALSE)
    aod[, "Pr(>Chi)"] <- dev
  } else if (test == "F") {
    ssq <- aod$"Sum of Sq"
    if (drop) {
      # Each term against the full model's residual mean square.
      Fs <- (ssq / dfs) / (RSS[1L] / rdf)
      Fs[dfs < 1e-4] <- NA
      df2 <- rep(rdf, length(dfs))
    } else {
      # Each added term against the residual mean square of the bigger model.
      Fs <- (ssq / dfs) / ((RSS[1L] - ssq) / (rdf - dfs))
      Fs[dfs < .Machine$double.eps] <- NA
      df2 <- rdf - dfs
    }
    P <- Fs
    nas <- !is.na(Fs)
    P[nas] <- stats::pf(Fs[nas], positive_df(dfs[nas]), df2[nas], lower.tail = FALSE)
    aod[, c("F value", "Pr(>F)")] <- list(Fs, P)
  }
  structure(aod, heading = head, class = c("anova", "data.frame"))
}

# A term that changes no degree of freedom gets no p-value.
positive_df <- function(df) {
  df[df <= 0] <- NA
  df
}

#' @rdname ols_methods
#' @param full For `variable.names()`: whether to include aliased columns
#'   (after the others, as for `lm`); for `case.names()`: whether to include
#'   the rows of weight zero.
#' @export
variable.names.velquor_ols <- function(object, full = FALSE, ...) {
  nm <- names(object$aliased)
  if (full) c(nm[!object$aliased], nm[object$aliased]) else nm[!object$aliased]
}

#' @rdname ols_methods
#' @export
case.names.velquor_ols <- function(object, full = FALSE, ...) {
  dn <- names(stats::residuals(object))
  w <- stats::weights(object)
  if (full || is.null(w)) dn else dn[w != 0]
}

# As lm.influence(): for a weighted fit, from the weighted residuals of the
# rows of non-zero weight, which are the only rows it gives values for.
influence_of <- function(model) {
  need_fit(model)
  e <- weighted_residuals(model)
  infl <- influence_measures(model, e, unscaled_cov(model)$qr)
  lapply(infl, stats::setNames, names(e))
}

# Leverages, leave-one-out residual standard deviations, Cook's distances
# and standardized residuals, as lm.influence(), cooks.distance() and
# rstandard() give them, from the (weighted) residuals `e` of the rows of
# the fit and the QR decomposition `q` of its (scaled) design.
influence_measures <- function(x, e, q) {
  p <- x$p
  n <- x$n
  if (p == 0L) {
    hat <- rep(0, n)
  } else {
    qm <- qr.Q(q)[, seq_len(p), drop = FALSE]
    hat <- rowSums(qm^2)
  }
  hat[hat >= 1 - 10 * .Machine$double.eps] <- 1
  e[abs(e) < 100 * .Machine$double.eps * stats::median(abs(e))] <- 0
  denom <- n - p - 1
  sigma <- sqrt((sum(e^2) - ifelse(hat < 1, e^2 / (1 - hat), 0)) / denom)
  s <- sqrt(sigma2(x))
  cooksd <- ((e / (s * (1 - hat)))^2 * hat) / p
  cooksd[is.infinite(cooksd)] <- NaN
  std <- e / (s * sqrt(1 - hat))
  std[is.infinite(std)] <- NaN
  list(hat = hat, sigma = sigma, cooksd = cooksd, std.resid = std)
}

# broom's data frames keep meaningful row names as a first column.
augment_frame <- function(data) {
  if (is.matrix(data)) {
    if (is.null(colnames(data))) colnames(data) <- paste0("x", seq_len(ncol(data)))
  }
  rn <- rownames(data)
  df <- as.data.frame(data, stringsAsFactors = FALSE)
  auto <- is.null(rn) || identical(rn, as.character(seq_len(nrow(df))))
  rownames(df) <- NULL
  if (!auto) df <- cbind(data.frame(.rownames = rn, stringsAsFactors = FALSE), df)
  df
}

add_predictions <- function(df, pred, se_fit, interval, pick = identity) {
  fit <- if (is.list(pred)) pred$fit else pred
  if (is.matrix(fit)) {
    df$.fitted <- unname(pick(fit[, "fit"]))
    df$.lower <- unname(pick(fit[, "lwr"]))
    df$.upper <- unname(pick(fit[, "upr"]))
  } else {
    df$.fitted <- unname(pick(fit))
  }
  if (se_fit) df$.se.fit <- unname(pick(pred$se.fit))
  df
}

# The response in new data, when it is there.
response_of <- function(x, newdata) {
  if (is.null(x$terms) || !is.data.frame(newdata)) return(NULL)
  lhs <- x$terms[[2L]]
  if (!all(all.vars(lhs) %in% names(newdata))) return(NULL)
  y <- eval(lhs, newdata, environment(x$terms))
  if (is.numeric(y)) y else NULL
}
