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
#' proven on a sample of rows spread over the data, against the norms of the
#' columns over all rows, so that rows outside the sample cannot hide a
#' dependency; only when the sample cannot prove it is the QR decomposition
#' of the whole design computed, as `lm()` does.
#'
#' **Offsets** (`offset()` terms and the `offset` argument, added together)
#' are subtracted from the response before the fit, and added back in the
#' fitted values and predictions, as in `lm()`.
#'
#' **Weights** (`weights =`) give the weighted least-squares fit of
#' `lm(weights =)`: the rows of non-zero weight, scaled by the square root of
#' their weight, are fitted natively (aliased columns are found on the scaled
#' design, as `lm()` finds them), and every statistic is lm's weighted one:
#' `rss` and [deviance()] are the weighted residual sum of squares
#' \eqn{\sum w_i e_i^2}{sum(w * e^2)}, [residuals()] and [fitted()] are on the
#' scale of the response (unweighted, as for `lm`), and [summary()],
#' [logLik()], [AIC()], [BIC()], [vcov()], [confint()], [predict()] (with its
#' `weights` argument for prediction intervals), [anova()] and broom's
#' methods give `lm`'s values. Weights must be non-negative and finite
#' ("missing or negative weights not allowed", as in `lm()`; a missing weight
#' drops its row under [na.omit()], as in `lm()`). A row of weight zero is left
#' out of the fit as `lm()` leaves it out: it has a residual and a fitted
#' value, but counts in neither `n` ([nobs()]) nor the degrees of freedom.
#'
#' **Missing and non-finite values.** Rows with missing values are handled
#' by `na.action` in the formula method (as in `lm()`; with [na.exclude()],
#' [residuals()], [fitted()] and [predict()] are padded with `NA` for them)
#' and dropped in the matrix method (listed in `na.action`). Infinite values
#' left after that are an error naming the variable, as in `lm()`.
#'
#' **Statistics.** `rss` is the residual sum of squares; `tss` is taken about
#' the mean of `y` (less the offset), and `r_squared` and `p_value` (the overall F-test on
#' `p - 1` and `n - p` degrees of freedom, 1 numerator degree of freedom
#' when `p <= 2`) compare the fit with the intercept-only model. For a model
#' with an intercept these are the R-squared and F-test of [summary.lm()];
#' for a model without one they are not, and `summary()` of the fit gives
#' those of `summary.lm()` (sums of squares about zero). R-squared is never
#' below 0; the p-value is `NA` when the residual sum of squares is 0 or the F
#' statistic is not positive and finite (an RSS above the TSS of a model
#' with an intercept is a failure, not an R-squared of 0). The element `aic` is the native
#' routine's own criterion,
#' \deqn{n (\log(RSS/n) + \log(2\pi) + 1) + 2p,}{n (log(RSS/n) + log(2 pi) + 1) + 2p,}
#' which does not count the error variance, so it is `AIC(lm(...)) - 2`
#' (`NA` for an exact fit); [AIC()] and [BIC()] of the fit count it, and equal
#' those of the same `lm()` fit. The element keeps the routine's name and
#' value; `print()` shows [AIC()], and for a model without an intercept the
#' R-squared and F-test of [summary.lm()], as [summary()] does, beside the
#' total sum of squares about zero that this R-squared is measured against. For a weighted fit every one of these is
#' weighted as `lm()` weighs them: `rss` is \eqn{\sum w_i e_i^2}{sum(w e^2)},
#' `tss` is \eqn{\sum w_i (y_i - \bar y_w)^2}{sum(w (y - m)^2)} about the
#' weighted mean \eqn{\bar y_w}{m} (so that `r_squared` and `p_value` are
#' those of `summary.lm()` for a weighted model with an intercept), `n` counts
#' the rows of non-zero weight, and `aic` includes the weights' term
#' \eqn{-\sum \log w_i}{-sum(log(w))} of the weighted likelihood, so that it
#' is still `AIC(lm(...)) - 2`. (The native routine itself, fitted to the
#' scaled rows, gives their plain total sum of squares about their plain
#' mean, which is not lm's; the weighted values are computed in R.)
#'
#' **Accuracy.** Coefficients, standard errors and the residual sum of
#' squares are as accurate as `lm()`'s (within a digit of its correct
#' digits, often more), on ill-conditioned designs too. The coefficients come
#' from the native Cholesky solve of the normal equations, refined (the
#' residual computed from the design, the correction solved natively and
#' added, until it stops shrinking) whenever the design's estimated
#' condition number, with its columns scaled to unit length, exceeds 10, and
#' always for designs of up to a million values. A design with a constant
#' column whose terms cancel (a polynomial in calendar years) or whose
#' condition exceeds 1e6 is refined with its other columns centred, an exact
#' reparametrisation mapped back; should the refinement not converge,
#' `lm()`'s Householder QR solves it. Columns and response whose magnitudes
#' lie beyond 2^-256 or 2^256 are scaled by powers of two before the native
#' call, which is exact. The condition is estimated from all rows of a
#' small design and from a sample of rows of a big one. When the solve was
#' refined, `rss` and every statistic come from the refined residuals, so
#' [deviance()] is `sum(residuals()^2)`. A condition estimate above 1e8
#' (fewer than about eight significant digits, whatever the method) gives a
#' warning with the estimate. Standard errors come from the R factor of the
#' design's QR decomposition, as in [summary.lm()]. The formula method
#' computes the coefficients with the fit; the matrix method, whose whole
#' cost is the native pass, computes them when a method first needs them
#' (with the fit when it must refine). Standard errors, [summary()] and
#' `predict(se.fit = TRUE)` are computed only when asked for.
#'
#' **Few rows.** The native routine needs `p + 2` observations (`p` after
#' aliased columns are dropped): its statistics are defined with two
#' residual degrees of freedom. A model with one residual degree of freedom,
#' or none (`p` rows, an exact fit), is fitted in R as [lm()] fits it, with
#' the same elements computed by the routine's rules: estimates and every
#' statistic for one degree of freedom; for an exact fit `rss` 0, `aic` and
#' `p_value` `NA`, and `NaN` standard errors, as `summary.lm()` gives them.
#'
#' **Failures.** A model needs a cross-product matrix that the Cholesky
#' factorization accepts. A response whose sums of squares leave the double
#' range (values near `1e155` and beyond, or near `1e-155` and below), and a
#' model with an intercept whose residual sum of squares would exceed its
#' total sum of squares (its digits lost), fail too. A fit that could not be
#' made has `ok = FALSE` and a `reason`, and prints "model could not be
#' fitted" with it.
#'
#' @param x For the matrix method, a numeric design matrix with one row per
#'   observation (a numeric vector is taken as a one-column matrix).
#'   A character string is taken as the model formula (`"mpg ~ wt"`), as
#'   [lm()] takes it, and fitted by the formula method.
#' @param y The response: a numeric vector with one value per row of `x`.
#' @param weights Optional prior weights, as in [lm()]: non-negative numbers,
#'   one per row (of `x`, or of `data` for the formula method, where they are
#'   evaluated in `data` like the variables of the formula). The fit minimizes
#'   \eqn{\sum w_i e_i^2}{sum(w * e^2)}. `NULL` (the default of the matrix
#'   method) or missing gives the unweighted fit.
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
#' @param ... Not used: any further argument is an error.
#' @return An object of class `"velquor_ols"`, a list holding:
#'   * the native routine's result: `ok` (`TRUE` when the model was fitted),
#'     `n`, `p` (the rank: columns kept), `rss`, `tss`, `r_squared`, `aic`
#'     and `p_value`; when the model could not be fitted, only `ok` (`FALSE`)
#'     and `reason`, a short string saying why;
#'   * `call`, `nobs` (the observations fitted, `n` again) and `na.action`
#'     (the rows left out for missing values, or `NULL`);
#'   * `beta` (the coefficients of the columns kept, in their order; `NULL`
#'     from the matrix method, whose coefficients are computed by [coef()]
#'     when asked for), `coef_names` (one per column of the design),
#'     `aliased` (a named logical vector, `TRUE` for the columns dropped),
#'     `df.residual` (rows of non-zero weight less the rank), `offset`, the
#'     design `x` and the response `y` (unscaled, every row used, those of
#'     weight zero included), and for a weighted fit `weights` (the prior
#'     weights of those rows, as in an `lm` object);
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
#' # Weighted least squares, as lm(weights = ): weighted RSS, R-squared, F.
#' wfit <- ols_fit(mpg ~ wt, data = mtcars, weights = 1 / cyl)
#' summary(wfit)
#' ols_fit(X, mtcars$mpg, weights = 1 / mtcars$cyl)$rss
#'
#' # One residual degree of freedom, fitted as lm() fits it.
#' ols_fit(X[1:4, ], mtcars$mpg[1:4])
#' @export
ols_fit <- function(x, ...) UseMethod("ols_fit")

#' @rdname ols_fit
#' @export
ols_fit.default <- function(x, y, weights = NULL, ...) {
  if (...length()) check_dots(..., fun = "ols_fit")
  # The arguments named, so that update(fit, y = ) replaces the response
  # instead of shifting it into `weights`.
  call <- match.call()
  call[[1L]] <- quote(ols_fit)
  x <- check_design(x)
  y <- check_response(y, nrow(x))
  # Missing weights drop their rows with the other missing values, as
  # na.omit() drops them from lm()'s model frame; the rest are checked after.
  if (!is.null(weights)) {
    if (!is.numeric(weights)) abort("`weights` must be a numeric vector, not %s", describe(weights))
    if (length(weights) != nrow(x)) {
      abort("`weights` must have one value per row of `x` (%d), not %d", nrow(x), length(weights))
    }
  }
  kept <- drop_incomplete(x, y, weights)
  x <- kept$pieces[[1L]]
  y <- kept$pieces[[2L]]
  if (!is.null(weights)) weights <- check_weights(as.vector(kept$pieces[[3L]]), nrow(x))
  if (!all_finite(y)) abort("`y` has non-finite values (Inf or -Inf)")
  fit_ols(x, y, NULL, call, kept$na_action, solve = FALSE, weights = weights)
}

#' @rdname ols_fit
#' @export
ols_fit.character <- function(x, ...) {
  fit_formula_string("ols_fit", x, parent.frame(), ...)
}

#' @rdname ols_fit
#' @export
ols_fit.formula <- function(formula, data, subset, weights, na.action, offset, contrasts = NULL,
                            ...) {
  if (...length()) check_dots(..., fun = "ols_fit")
  call <- match.call()
  call[[1L]] <- quote(ols_fit)
  check_formula(formula)
  # An unweighted fit checks its design for non-finite values only when the
  # native fit fails or is not finite, which any such value makes it: a plain
  # fit spares a pass over the design.
  md <- model_data(call, parent.frame(), contrasts = contrasts, weighted = TRUE,
                   check_design = !is.null(call$weights))
  fit_ols(md$x, md$y, md$offset, call, md$na.action, solve = TRUE,
          frame = list(terms = md$terms, xlevels = md$xlevels,
                       contrasts = md$contrasts, model = md$model),
          weights = md$weights)
}

# The fit shared by both methods: aliased columns found and dropped, the
# native statistics of the reduced design, and (when `solve`) its
# coefficients from the native solve. A weighted fit is the native fit of the
# rows of non-zero weight scaled by sqrt(weight), as lm.wfit() fits them:
# aliasing is decided on the scaled rows, and the native RSS is the weighted
# RSS; the statistics about the mean are then made weighted in R.
#
# In three stages, as the smooth and the mixed model: ols_prepare() scales
# the rows and drops the aliased columns, ols_estimate() makes the native
# fit, ols_build() the object.
fit_ols <- function(x, y, offset, call, na_action, solve, frame = NULL, weights = NULL) {
  # The formula method names the offending predictor.
  check_design <- if (is.null(frame)) non_finite_design else check_finite_design
  prep <- ols_prepare(x, y, offset, weights, check_design)
  ols_build(prep, ols_estimate(prep, solve), call, na_action, frame)
}

# The response less the offset, the rows of non-zero weight scaled by the
# square roots of their weights (`pos`: those rows, NULL for all), and the
# aliased columns found on them and dropped (`xk`, `zs`: what is fitted).
ols_prepare <- function(x, y, offset, weights, check_design) {
  z <- if (is.null(offset)) y else y - offset
  xs <- x
  zs <- z
  pos <- NULL
  if (!is.null(weights)) {
    pos <- weights != 0
    if (all(pos)) pos <- NULL
    xs <- scale_rows(x, weights, pos)
    zs <- scale_rows(z, weights, pos)
  }
  dropped <- aliased_columns(xs)
  if (anyNA(dropped)) check_design(xs)
  aliased <- seq_len(ncol(x)) %in% dropped
  names(aliased) <- coef_names(x)
  xk <- if (length(dropped)) xs[, !aliased, drop = FALSE] else xs
  list(x = x, y = y, offset = offset, weights = weights, z = z, pos = pos, xk = xk, zs = zs,
       aliased = aliased, check_design = check_design)
}

# The native statistics of the reduced design (weighted as lm weighs them),
# with `beta` its coefficients when `solve`, or the reason there is no fit.
# Scaled exactly where magnitudes are extreme, refined where the design is
# ill-conditioned; one residual degree of freedom or none fitted in R, as
# lm() fits them (accurate_fit(), ols_accuracy.R).
ols_estimate <- function(prep, solve) {
  xk <- prep$xk
  zs <- prep$zs
  weights <- prep$weights
  pos <- prep$pos
  res <- accurate_fit(xk, zs, solve, prep$check_design)
  fit <- res$fit
  beta <- res$beta
  if (isTRUE(fit$ok)) {
    if (!is.null(weights)) {
      fit <- weighted_statistics(fit, if (is.null(pos)) prep$z else prep$z[pos],
                                 if (is.null(pos)) weights else weights[pos])
    }
  } else {
    beta <- NULL
    if (is.null(fit$reason)) {
      fit$reason <- ols_reason(nrow(xk), ncol(xk),
                               zero_weights = !is.null(weights) && !is.null(pos))
    }
  }
  list(fit = fit, beta = beta)
}

# The fit object: the native statistics, the record of the fit and what the
# methods need.
ols_build <- function(prep, est, call, na_action, frame) {
  fit <- est$fit
  aliased <- prep$aliased
  fit <- c(fit, list(call = call, nobs = fit$n, na.action = na_action, beta = est$beta,
                     coef_names = names(aliased), aliased = aliased,
                     df.residual = if (isTRUE(fit$ok)) fit$n - fit$p,
                     offset = prep$offset, x = prep$x, y = prep$y), frame)
  if (!is.null(prep$weights)) fit$weights <- prep$weights
  class(fit) <- "velquor_ols"
  fit
}

# The rows of `v` (a vector or a matrix) with non-zero weight (all rows when
# `pos` is NULL), each multiplied by the square root of its weight.
scale_rows <- function(v, w, pos = NULL) {
  if (is.null(pos)) return(v * sqrt(w))
  if (is.matrix(v)) v[pos, , drop = FALSE] * sqrt(w[pos]) else v[pos] * sqrt(w[pos])
}

# The native routine's statistics about the mean are those of the scaled
# rows, about their plain mean: lm's weighted statistics are about the
# weighted mean of the response, sum(w (z - m)^2) with m = sum(w z) / sum(w).
# They are recomputed here by the native routine's own rules (R-squared at
# least 0; the F-test only for TSS > 0 and RSS > 0, on max(p, 2) - 1 and n - p
# degrees of freedom), from the rows of non-zero weight `z` (the response less
# the offset) and their weights `w`. The native `aic` lacks lm's term
# -sum(log(w)) of the weighted likelihood; with it, `aic` stays
# AIC(lm(...)) - 2 as for unweighted fits.
weighted_statistics <- function(fit, z, w) {
  rss <- fit$rss
  tss <- sum(w * (z - sum(w * z) / sum(w))^2)
  r2 <- if (tss > 0) 1 - rss / tss else 0
  fit$tss <- tss
  fit$r_squared <- if (isTRUE(r2 > 0)) r2 else 0
  fit$p_value <- NA_real_
  if (isTRUE(tss > 0 && rss > 0)) {
    df1 <- max(fit$p, 2L) - 1
    df2 <- fit$n - fit$p
    f <- ((tss - rss) / df1) / (rss / df2)
    if (is.finite(f) && f > 0) fit$p_value <- stats::pf(f, df1, df2, lower.tail = FALSE)
  }
  fit$aic <- fit$aic - sum(log(w))
  fit
}

# Infinite values in a design are looked for only once the fit failed or came
# out non-finite, which any of them makes it, so a plain fit never pays for
# the search; the formula method names the predictor (check_finite_design()).
non_finite_design <- function(x) {
  if (all_finite(x)) return(invisible())
  abort("`x` has non-finite values (Inf or -Inf)")
}

# Why the native routine made no fit: it needs p + 2 rows, and otherwise
# fails only when the Cholesky factorization of X'X does, which for a design
# of full rank (aliased columns are gone) means overflow or bad scaling.
# Rows of zero weight are not part of the fit, and do not count.
ols_reason <- function(n, p, zero_weights = FALSE) {
  if (n < p + 2) {
    if (zero_weights) "fewer than p + 2 rows of non-zero weight" else "fewer than p + 2 rows"
  } else {
    "X'X not positive definite (overflow or scaling)"
  }
}
