# Methods for fits of pls_gcv(): what mgcv's gam objects answer, computed
# only when asked (the fit itself holds what the native search returned).

#' Methods for penalized least-squares fits
#'
#' The accessors and model summaries of a [pls_gcv()] fit, as `mgcv::gam()`
#' users know them. Uncertainty is the Bayesian posterior covariance of the
#' coefficients that mgcv reports as `Vp`,
#' \deqn{V = \hat\sigma^2 (X'X + \lambda S)^{-1}, \quad \hat\sigma^2 = RSS / (n - edf),}{V = sigma^2 (X'X + lambda S)^-1, sigma^2 = RSS / (n - edf),}
#' at the chosen \eqn{\lambda}, with the scale estimated as mgcv estimates it
#' for GCV. The log-likelihood is the Gaussian one at the maximum-likelihood
#' variance RSS / n, with `df` = edf + 1 (the effective degrees of freedom
#' and the variance), as `mgcv:::logLik.gam` counts them; [AIC()] and [BIC()]
#' follow from it.
#'
#' `predict()` builds the design of `newdata` from the model's terms; a
#' [pspline_basis()] term is rebuilt with the knots of the fit (see
#' [pspline_basis()] for values beyond them). Offsets, from `offset()`
#' terms and the `offset` argument of [pls_gcv()], are added to fitted
#' values and predictions, as in [predict.lm()]. With `type = "terms"` each
#' penalized term is centred on its mean over the fitted data (the
#' constraint of mgcv's smooths; the centre goes to the `"constant"`
#' attribute) and the other terms are not, as `mgcv::predict.gam()` does.
#'
#' `plot()` draws each [pspline_basis()] term of a formula fit, centred as
#' with `type = "terms"`, with a band of two standard errors either side and
#' a rug of the data, as `mgcv::plot.gam()` draws a smooth.
#'
#' @param object,x,formula A fit from [pls_gcv()] (`formula` for
#'   `model.frame()`, whose generic names its first argument so).
#' @param newdata For formula fits, a data frame in which to look for the
#'   model's variables; for matrix fits, a design matrix with the fit's
#'   columns. Omitted: the fitted data.
#' @param se.fit Whether to return standard errors too.
#' @param type `"response"` for predictions, `"terms"` for each term's
#'   contribution (formula fits), `"lpmatrix"` for the linear predictor
#'   matrix of mgcv's `predict.gam()`: the design of the rows, whose product
#'   with `coef()` gives the predictions less the offset (the attribute
#'   `"model.offset"`).
#' @param exclude For `predict()`, terms (by label) to leave out of the
#'   predictions, as in mgcv's `predict.gam()`: a penalized term adds
#'   nothing relative to its mean over the data (as a centred mgcv smooth
#'   adds nothing), an unpenalized one nothing at all; with
#'   `type = "terms"`, the terms not returned.
#' @param terms With `type = "terms"`, the term labels to return (all by
#'   default).
#' @param na.action What to do with missing values in `newdata`; by default
#'   predictions for such rows are `NA`.
#' @param ... Not used: any further argument is an error.
#' @return `coef()`: the coefficients named after the columns of the design,
#'   all `NA` when the model could not be fitted. `vcov()`: their Bayesian
#'   posterior covariance matrix. `fitted()`, `residuals()`: vectors with one
#'   value per row of the data (with `NA` for rows left out when `na.action`
#'   is [na.exclude()]). `predict()`: a vector of predictions, or with
#'   `se.fit = TRUE` a list of `fit`, `se.fit`, `df` (the residual degrees of
#'   freedom n - edf) and `residual.scale`; with `type = "terms"` a matrix
#'   with one column per term and the attribute `"constant"`. `nobs()`,
#'   `deviance()` (the RSS), `df.residual()` (n - edf), `sigma()`: numbers.
#'   `logLik()`: an object of class `"logLik"`. `plot()`: invisibly, a list
#'   with one element per term drawn, holding `x`, `fit`, `se` and the
#'   labels.
#' @seealso [tidy.velquor_pls()] for broom's summaries.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   fit <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = MASS::mcycle)
#'   predict(fit, data.frame(times = c(10, 20, 30)), se.fit = TRUE)
#'   head(fitted(fit))
#'   sqrt(diag(vcov(fit)))[1:3]
#'   c(logLik = logLik(fit), AIC = AIC(fit), BIC = BIC(fit))
#'   plot(fit)
#' }
#' @name pls_methods
#' @importFrom stats deviance df.residual fitted formula logLik nobs residuals sigma vcov
NULL

#' @rdname pls_methods
#' @export
coef.velquor_pls <- function(object, ...) {
  if (...length()) check_dots(..., fun = "coef")
  named_beta(object)
}

fitted_pls <- function(object) {
  require_fit(object)
  f <- drop(object$x %*% object$beta)
  if (!is.null(object$offset)) f <- f + object$offset
  names(f) <- pls_row_names(object)
  f
}

pls_row_names <- function(object) {
  if (!is.null(object$model)) row.names(object$model) else rownames(object$x)
}

require_fit <- function(object) {
  if (!isTRUE(object$ok)) {
    abort("the model could not be fitted (%s)", if (is.null(object$reason)) "no fit" else object$reason)
  }
}

#' @rdname pls_methods
#' @export
fitted.velquor_pls <- function(object, ...) {
  if (...length()) check_dots(..., fun = "fitted")
  stats::napredict(object$na.action, fitted_pls(object))
}

#' @rdname pls_methods
#' @export
residuals.velquor_pls <- function(object, ...) {
  if (...length()) check_dots(..., fun = "residuals")
  r <- object$y - fitted_pls(object)
  names(r) <- pls_row_names(object)
  stats::naresid(object$na.action, r)
}

#' @rdname pls_methods
#' @export
nobs.velquor_pls <- function(object, ...) object$nobs

#' @rdname pls_methods
#' @export
deviance.velquor_pls <- function(object, ...) if (isTRUE(object$ok)) object$rss else NA_real_

#' @rdname pls_methods
#' @export
df.residual.velquor_pls <- function(object, ...) {
  if (isTRUE(object$ok)) object$nobs - object$edf else NA_real_
}

#' @rdname pls_methods
#' @export
sigma.velquor_pls <- function(object, ...) sqrt(pls_scale(object))

# The scale as mgcv estimates it after a GCV fit: RSS / (n - edf).
pls_scale <- function(object) {
  require_fit(object)
  object$rss / (object$nobs - object$edf)
}

# (X'X + lambda S)^-1, by Cholesky; solve() when rounding makes R's
# Cholesky refuse a matrix that the library's factorization accepted.
pls_inverse <- function(object) {
  xtx <- crossprod(object$x)
  a <- xtx + object$lambda * object$penalty
  inv <- tryCatch(chol2inv(chol(a)), error = function(e) solve(a))
  dimnames(inv) <- list(object$coef_names, object$coef_names)
  inv
}

#' @rdname pls_methods
#' @export
vcov.velquor_pls <- function(object, ...) {
  if (...length()) check_dots(..., fun = "vcov")
  pls_scale(object) * pls_inverse(object)
}

#' @rdname pls_methods
#' @export
logLik.velquor_pls <- function(object, ...) {
  if (...length()) check_dots(..., fun = "logLik")
  n <- object$nobs
  val <- if (isTRUE(object$ok)) -n / 2 * (log(2 * pi * object$rss / n) + 1) else NA_real_
  df <- if (isTRUE(object$ok)) min(object$edf, length(object$beta)) + 1 else NA_real_
  structure(val, df = df, nobs = n, class = "logLik")
}

#' @rdname pls_methods
#' @export
formula.velquor_pls <- function(x, ...) {
  if (is.null(x$terms)) abort("the fit was made from matrices and has no formula")
  stats::formula(x$terms)
}

#' @rdname pls_methods
#' @export
model.frame.velquor_pls <- function(formula, ...) {
  if (is.null(formula$model)) abort("the fit was made from matrices and has no model frame")
  formula$model
}

# The terms of the fit: label, design columns, whether penalized, and for
# pspline_basis() terms the basis of the fitted data (with its settings).
# A matrix fit has one term per unpenalized column and one for all the
# penalized columns together.
pls_term_info <- function(object) {
  penalized_col <- rowSums(object$penalty != 0) > 0
  if (is.null(object$terms)) {
    free <- which(!penalized_col)
    info <- lapply(free, function(j) list(label = object$coef_names[j], cols = j, penalized = FALSE))
    if (any(penalized_col)) {
      info <- c(info, list(list(label = "penalized columns", cols = which(penalized_col),
                                penalized = TRUE)))
    }
    return(info)
  }
  labels <- attr(object$terms, "term.labels")
  assign <- attr(object$x, "assign")
  lapply(seq_along(labels), function(t) {
    cols <- which(assign == t)
    basis <- object$model[[labels[t]]]
    list(label = labels[t], cols = cols, penalized = any(penalized_col[cols]),
         basis = if (inherits(basis, "velquor_pspline")) basis)
  })
}

pls_has_intercept <- function(object) {
  if (!is.null(object$terms)) return(attr(object$terms, "intercept") == 1L)
  any(object$coef_names == "(Intercept)")
}

# Whether the constant lies in the span of the design's columns: then the
# model has an intercept in effect (a B-spline basis with all its columns
# sums to one in every row) though no column is named "(Intercept)".
spans_constant <- function(x) {
  n <- nrow(x)
  if (!n || !ncol(x)) return(FALSE)
  if (all(abs(rowSums(x) - 1) <= 1e-10)) return(TRUE)
  if (any(apply(x, 2L, function(v) v[1L] != 0 && all(v == v[1L])))) return(TRUE)
  r <- qr.resid(qr(x), rep(1, n))
  sum(r^2) <= 1e-20 * n
}

# Column means over the fitted data of each penalized term (their centring,
# as mgcv's sum-to-zero constraint centres its smooths).
term_centres <- function(object, info) {
  lapply(info, function(t) {
    if (t$penalized) colMeans(object$x[, t$cols, drop = FALSE]) else rep(0, length(t$cols))
  })
}

# Each term's effective degrees of freedom: the trace of its block of
# (X'X + lambda S)^-1 X'X, with the penalized terms centred when the model
# has an intercept (the parametrization of mgcv's centred smooths, in which
# the intercept carries one degree of freedom).
term_edf <- function(object, info) {
  x <- object$x
  if (pls_has_intercept(object)) {
    centres <- term_centres(object, info)
    for (t in seq_along(info)) {
      if (info[[t]]$penalized) {
        cols <- info[[t]]$cols
        x[, cols] <- sweep(x[, cols, drop = FALSE], 2L, centres[[t]])
      }
    }
  }
  xtx <- crossprod(x)
  influence <- diag(solve(xtx + object$lambda * object$penalty, xtx))
  vapply(info, function(t) sum(influence[t$cols]), 0)
}

# The design (and offset) of new data, built as predict.lm() builds it.
pls_new_design <- function(object, newdata, na.action) {
  if (is.null(object$terms)) {
    x <- check_design(if (is.data.frame(newdata)) as.matrix(newdata) else newdata,
                      "`newdata`")
    if (ncol(x) != length(object$beta)) {
      abort("`newdata` must have %d columns, one per coefficient, not %d",
            length(object$beta), ncol(x))
    }
    return(list(x = x, offset = NULL))
  }
  tt <- stats::delete.response(object$terms)
  mf <- stats::model.frame(tt, newdata, na.action = na.action, xlev = object$xlevels)
  classes <- attr(tt, "dataClasses")
  if (!is.null(classes)) stats::.checkMFClasses(classes, mf)
  x <- model.matrix(tt, mf, contrasts.arg = object$contrasts)
  offset <- stats::model.offset(mf)
  if (!is.null(object$call$offset)) {
    extra <- eval(object$call$offset, newdata, environment(object$terms))
    offset <- if (is.null(offset)) extra else offset + extra
  }
  list(x = x, offset = offset)
}

#' @rdname pls_methods
#' @importFrom stats predict
#' @export
predict.velquor_pls <- function(object, newdata, se.fit = FALSE,
                                type = c("response", "terms", "lpmatrix"),
                                terms = NULL, na.action = stats::na.pass, exclude = NULL, ...) {
  if (...length()) check_dots(..., fun = "predict")
  type <- match.arg(type)
  if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit)) {
    abort("`se.fit` must be TRUE or FALSE")
  }
  require_fit(object)
  fitted_data <- missing(newdata) || is.null(newdata)
  if (fitted_data) {
    design <- list(x = object$x, offset = object$offset)
  } else {
    design <- pls_new_design(object, newdata, na.action)
  }
  x <- design$x
  beta <- object$beta
  v <- if (se.fit) vcov(object)
  pad <- function(z) if (fitted_data) stats::napredict(object$na.action, z) else z
  if (type == "terms") {
    return(predict_terms(object, x, beta, v, pls_kept_terms(object, terms, exclude), pad))
  }
  if (!is.null(exclude)) x <- pls_exclude_terms(object, x, exclude)
  if (type == "lpmatrix") return(pls_lpmatrix(object, x, design$offset, fitted_data))
  fit <- drop(x %*% beta)
  if (!is.null(design$offset)) fit <- fit + design$offset
  names(fit) <- if (fitted_data) pls_row_names(object) else rownames(x)
  if (!se.fit) return(pad(fit))
  se <- sqrt(pmax(rowSums((x %*% v) * x), 0))
  names(se) <- names(fit)
  list(fit = pad(fit), se.fit = pad(se), df = object$nobs - object$edf,
       residual.scale = sqrt(pls_scale(object)))
}

predict_terms <- function(object, x, beta, v, which, pad) {
  info <- pls_term_info(object)
  if (is.null(object$terms)) abort("`type = \"terms\"` needs a fit made from a formula")
  centres <- term_centres(object, info)
  labels <- vapply(info, `[[`, "", "label")
  if (is.null(which)) which <- labels
  unknown <- setdiff(which, labels)
  if (length(unknown)) abort("`terms` has labels that are not terms of the model: %s", toString(unknown))
  constant <- if (pls_has_intercept(object)) beta[1L] else 0
  for (t in seq_along(info)) constant <- constant + sum(centres[[t]] * beta[info[[t]]$cols])
  fit <- se <- matrix(NA_real_, nrow(x), length(which), dimnames = list(rownames(x), which))
  for (label in which) {
    t <- match(label, labels)
    cols <- info[[t]]$cols
    xt <- sweep(x[, cols, drop = FALSE], 2L, centres[[t]])
    fit[, label] <- xt %*% beta[cols]
    if (!is.null(v)) se[, label] <- sqrt(pmax(rowSums((xt %*% v[cols, cols, drop = FALSE]) * xt), 0))
  }
  fit <- pad(fit)
  attr(fit, "constant") <- constant
  if (is.null(v)) return(fit)
  list(fit = fit, se.fit = pad(se))
}

#' @rdname pls_methods
#' @param select For `plot()`, which of the smooth terms to draw (numbers
#'   counting the [pspline_basis()] terms); all by default.
#' @param n For `plot()`, the number of points at which each smooth is
#'   evaluated.
#' @param se For `plot()`, whether to draw the band of two standard errors.
#' @param rug For `plot()`, whether to mark the data's values on the x axis.
#' @param shade For `plot()`, whether to shade the band instead of drawing
#'   its edges.
#' @param xlab,ylab,main,ylim For `plot()`, as in [plot.default()]; by
#'   default the variable, the term with its edf, none, and the band's range.
#' @param residuals For `plot()`, whether to add the partial residuals (the
#'   residuals plus the term's centred contribution, at the data), as
#'   mgcv's `plot.gam(residuals = TRUE)` does.
#' @param pch For `plot()`, the plotting character of the partial residuals.
#' @export
plot.velquor_pls <- function(x, select = NULL, n = 100L, se = TRUE, rug = TRUE, shade = FALSE,
                             xlab = NULL, ylab = NULL, main = NULL, ylim = NULL,
                             residuals = FALSE, pch = ".", ...) {
  object <- x
  require_fit(object)
  info <- pls_term_info(object)
  smooth <- which(vapply(info, function(t) !is.null(t$basis), NA))
  if (!length(smooth)) abort("plot() draws the pspline_basis() terms of a formula fit; this fit has none")
  if (is.null(select)) select <- seq_along(smooth)
  if (!is.numeric(select) || anyNA(select) || any(select < 1 | select > length(smooth))) {
    abort("`select` must number smooth terms between 1 and %d", length(smooth))
  }
  v <- vcov(object)
  centres <- term_centres(object, info)
  edf <- term_edf(object, info)
  if (length(select) > 1L && grDevices::dev.interactive()) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  drawn <- list()
  for (t in smooth[select]) {
    term <- info[[t]]
    basis <- term$basis
    bounds <- attr(basis, "boundary")
    at <- seq(bounds[1L], bounds[2L], length.out = n)
    b <- unclass(pspline_basis(at, nseg = attr(basis, "nseg"), degree = attr(basis, "degree"),
                               diff_order = attr(basis, "diff_order"),
                               intercept = attr(basis, "intercept"), boundary = bounds))
    xt <- sweep(b[, seq_along(term$cols), drop = FALSE], 2L, centres[[t]])
    fit <- drop(xt %*% object$beta[term$cols])
    sd <- sqrt(pmax(rowSums((xt %*% v[term$cols, term$cols, drop = FALSE]) * xt), 0))
    var_label <- deparse_one(str2lang(term$label)[[2L]])
    label <- sprintf("%s, edf %s", term$label, format(round(edf[t], 2), nsmall = 2))
    lim <- if (!is.null(ylim)) ylim else if (se) range(fit - 2 * sd, fit + 2 * sd) else range(fit)
    raw <- attr(basis, "x")
    partial <- if (residuals && !is.null(raw)) pls_partial_residuals(object, term$label)
    if (is.null(ylim) && !is.null(partial)) lim <- range(lim, partial, na.rm = TRUE)
    graphics::plot(at, fit, type = "n", ylim = lim, main = main,
                   xlab = if (is.null(xlab)) var_label else xlab,
                   ylab = if (is.null(ylab)) label else ylab, ...)
    if (se && shade) {
      graphics::polygon(c(at, rev(at)), c(fit + 2 * sd, rev(fit - 2 * sd)),
                        col = "grey80", border = NA)
    }
    graphics::lines(at, fit)
    if (se && !shade) {
      graphics::lines(at, fit + 2 * sd, lty = 2)
      graphics::lines(at, fit - 2 * sd, lty = 2)
    }
    if (!is.null(partial)) graphics::points(raw, partial[!is.na(partial)], pch = pch)
    if (rug && !is.null(attr(basis, "x"))) graphics::rug(attr(basis, "x"))
    drawn[[term$label]] <- list(x = at, fit = fit, se = sd, xlab = var_label, ylab = label)
    if (!is.null(partial)) {
      drawn[[term$label]]$raw <- raw
      drawn[[term$label]]$p.resid <- partial[!is.na(partial)]
    }
  }
  invisible(drawn)
}

# ---- broom's summaries ------------------------------------------------------

#' Summaries of a penalized least-squares fit as data frames
#'
#' broom's `tidy()`, `glance()` and `augment()` for [pls_gcv()] fits, with
#' the columns of broom's methods for `mgcv::gam()`.
#'
#' `tidy()` gives by default one row per penalized term with its effective
#' degrees of freedom (`term`, `edf`; the tests of smooth terms that
#' `summary.gam()` makes are not computed); with `parametric = TRUE` one row
#' per unpenalized coefficient (`term`, `estimate`, `std.error`,
#' `statistic`, `p.value`) with standard errors from the Bayesian covariance
#' [vcov()][vcov.velquor_pls] and t tests on n - edf degrees of freedom, as
#' `summary.gam()` makes them, and with `conf.int = TRUE` normal-theory
#' intervals as broom's `tidy.gam()` gives. In a formula fit with an
#' intercept, the intercept reported is the one of centred penalized terms
#' (each term's mean over the data moved into it), as in mgcv, where it is
#' the mean of the fitted values less the parametric terms; [coef()] gives
#' the coefficient of the design's own intercept column, which is anchored
#' at the dropped first B-spline of each [pspline_basis()] term. `glance()` gives one row: `df`
#' (the edf), `logLik`, `AIC`, `BIC`, `deviance` (the RSS), `df.residual`,
#' `nobs`, and the smoothing parameter `lambda` with its `gcv` score.
#' `augment()` adds `.fitted`, `.se.fit` and (when the response is
#' available) `.resid` to the data.
#'
#' @param x A fit from [pls_gcv()].
#' @param parametric `FALSE` for the penalized terms, `TRUE` for the
#'   unpenalized coefficients.
#' @param conf.int,conf.level With `parametric = TRUE`, whether to add
#'   confidence limits `conf.low` and `conf.high`, and at which level.
#' @param data For `augment()`, the data to add columns to; by default the
#'   model frame (for matrix fits, none). The data the fit was made from,
#'   rows with missing values included, will do too: those rows get `NA`
#'   columns when the fit's `na.action` was [na.exclude()] and are left out
#'   otherwise, as in broom.
#' @param newdata For `augment()`, new data to predict at instead.
#' @param se_fit For `augment()`, whether to add `.se.fit`.
#' @param ... Not used: any further argument is an error.
#' @return A data frame.
#' @examples
#' fit <- pls_gcv(mpg ~ wt + pspline_basis(hp, nseg = 6), data = mtcars)
#' tidy(fit)
#' tidy(fit, parametric = TRUE)
#' glance(fit)
#' head(augment(fit))
#' @name tidy.velquor_pls
NULL

#' @rdname tidy.velquor_pls
#' @export
tidy.velquor_pls <- function(x, parametric = FALSE, conf.int = FALSE, conf.level = 0.95, ...) {
  if (...length()) check_dots(..., fun = "tidy")
  require_fit(x)
  info <- pls_term_info(x)
  penalized <- vapply(info, `[[`, NA, "penalized")
  if (!parametric) {
    edf <- term_edf(x, info)
    return(as_tidy(data.frame(term = vapply(info[penalized], `[[`, "", "label"),
                              edf = edf[penalized], stringsAsFactors = FALSE)))
  }
  cols <- unlist(lapply(info[!penalized], `[[`, "cols"))
  if (pls_has_intercept(x) && !is.null(x$terms)) cols <- c(1L, cols)
  # Each coefficient as a contrast of beta; the intercept is that of the
  # centred penalized terms (the mean of their contributions added), as
  # mgcv reports it, not the value at the basis's dropped first B-spline.
  contrasts <- diag(length(x$beta))[, cols, drop = FALSE]
  if (pls_has_intercept(x) && !is.null(x$terms)) {
    centres <- term_centres(x, info)
    for (t in which(penalized)) contrasts[info[[t]]$cols, 1L] <- centres[[t]]
  }
  est <- drop(crossprod(contrasts, x$beta))
  se <- sqrt(pmax(colSums(contrasts * (vcov(x) %*% contrasts)), 0))
  t <- est / se
  out <- data.frame(term = x$coef_names[cols], estimate = est, std.error = unname(se),
                    statistic = unname(t),
                    p.value = 2 * stats::pt(abs(unname(t)), x$nobs - x$edf, lower.tail = FALSE),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    z <- stats::qnorm((1 + conf.level) / 2)
    out$conf.low <- est - z * out$std.error
    out$conf.high <- est + z * out$std.error
  }
  rownames(out) <- NULL
  as_tidy(out)
}

#' @rdname tidy.velquor_pls
#' @export
glance.velquor_pls <- function(x, ...) {
  if (...length()) check_dots(..., fun = "glance")
  ll <- logLik(x)
  as_tidy(data.frame(df = if (isTRUE(x$ok)) x$edf else NA_real_, logLik = as.numeric(ll),
             AIC = stats::AIC(ll), BIC = stats::BIC(ll), deviance = deviance(x),
             df.residual = df.residual(x), nobs = x$nobs,
             lambda = if (isTRUE(x$ok)) x$lambda else NA_real_,
             gcv = if (isTRUE(x$ok)) x$gcv else NA_real_))
}

#' @rdname tidy.velquor_pls
#' @export
augment.velquor_pls <- function(x, data = NULL, newdata = NULL, se_fit = TRUE, ...) {
  if (...length()) check_dots(..., fun = "augment")
  require_fit(x)
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    p <- predict(x, newdata, se.fit = se_fit)
    out$.fitted <- unname(if (se_fit) p$fit else p)
    if (se_fit) out$.se.fit <- unname(p$se.fit)
    if (!is.null(x$terms)) {
      y <- tryCatch(eval(x$terms[[2L]], as.data.frame(newdata), environment(x$terms)),
                    error = function(e) NULL)
      if (is.numeric(y) && length(y) == nrow(out)) out$.resid <- y - out$.fitted
    }
    return(as_tidy(out))
  }
  n <- x$nobs
  omitted <- if (inherits(x$na.action, c("omit", "exclude"))) as.integer(x$na.action) else integer(0)
  if (is.null(data)) {
    out <- if (!is.null(x$model)) frame_variables(x$model) else data.frame(row.names = seq_len(n))
  } else {
    out <- as.data.frame(data)
    pad <- nrow(out) == n + length(omitted) && length(omitted)
    if (!pad && nrow(out) != n) {
      abort("`data` must have one row per observation of the fit (%d), not %d", n, nrow(out))
    }
    # The data with the rows the fit left out: as broom does, kept with NA
    # columns under na.exclude, dropped otherwise.
    if (pad) {
      if (inherits(x$na.action, "exclude")) {
        fit <- fitted_pls(x)
        out$.fitted <- stats::naresid(x$na.action, unname(fit))
        if (se_fit) out$.se.fit <- stats::naresid(x$na.action, pls_se_fit(x))
        out$.resid <- stats::naresid(x$na.action, unname(x$y - fit))
        return(as_tidy(out))
      }
      out <- out[-omitted, , drop = FALSE]
    }
  }
  fit <- fitted_pls(x)
  out$.fitted <- unname(fit)
  if (se_fit) out$.se.fit <- pls_se_fit(x)
  out$.resid <- unname(x$y - fit)
  as_tidy(out)
}

pls_se_fit <- function(x) unname(sqrt(pmax(rowSums((x$x %*% vcov(x)) * x$x), 0)))

# The model frame with each pspline_basis() matrix replaced by the variable
# it was built from, as the data held it.
frame_variables <- function(mf) {
  out <- mf
  for (v in names(mf)) {
    basis <- mf[[v]]
    if (!inherits(basis, "velquor_pspline") || is.null(attr(basis, "x"))) next
    out[[v]] <- NULL
    name <- deparse_one(str2lang(v)[[2L]])
    if (!name %in% names(out)) out[[name]] <- attr(basis, "x")
  }
  out
}

# ---- summary and anova, as mgcv's -------------------------------------------

#' Summary and analysis of deviance of penalized least-squares fits
#'
#' `summary()` of a [pls_gcv()] fit gives what `mgcv::summary.gam()` gives for
#' a Gaussian model fitted by GCV: the table of the unpenalized (parametric)
#' coefficients with t tests on n - edf degrees of freedom (as
#' [tidy()][tidy.velquor_pls] with `parametric = TRUE`), the effective
#' degrees of freedom of each penalized term, the adjusted R-squared
#' \eqn{1 - (n - 1) \mathrm{var}(r) / ((n - edf) \mathrm{var}(y))}, the
#' deviance explained (1 - RSS over the null deviance: the sum of squares
#' about the mean of `y` when the model has an intercept, of `y` less the
#' offset without; a design whose columns span the constant, such as a
#' [pspline_basis()] with `intercept = TRUE`, has an intercept in effect),
#' the GCV score, the scale estimate RSS / (n - edf) and n. The tests of the
#' smooth terms that `summary.gam()` adds are not computed.
#'
#' `anova()` of two or more fits to the same data, in the order given, is the analysis of deviance that `mgcv::anova.gam()`
#' gives for several models: each fit's residual degrees of freedom and RSS,
#' with the degrees of freedom counted as mgcv counts them there,
#' \eqn{2\,tr(F) - tr(FF)} for \eqn{F = (X'X + \lambda S)^{-1}X'X} (its
#' `edf1`, a little above the edf \eqn{tr(F)}),
#' and the F test of each against the previous one, with the scale estimate
#' RSS / (n - edf) of the largest model (the fewest residual degrees of
#' freedom). As mgcv says, such tests are approximate, the smooths'
#' degrees of freedom being estimated. `anova()` of a single fit is refused.
#'
#' @param object A fit from [pls_gcv()].
#' @param x A `"summary.velquor_pls"` object.
#' @param digits Significant digits to print.
#' @param ... For `anova()`, further fits; otherwise not used.
#' @return `summary()`: an object of class `"summary.velquor_pls"`, a list
#'   with `p.table` (the parametric coefficients' table), `edf` (one value
#'   per penalized term), `r.sq`, `dev.expl`, `gcv`, `scale`, `n`,
#'   `residual.df`, `lambda`, `formula` and `call`. `anova()`: an
#'   `"anova"` data frame with columns `Resid. Df`, `Resid. Dev`, `Df`,
#'   `Deviance`, `F` and `Pr(>F)`.
#' @examples
#' fit <- pls_gcv(mpg ~ wt + pspline_basis(hp, nseg = 6), data = mtcars)
#' summary(fit)
#' fit0 <- pls_gcv(mpg ~ pspline_basis(hp, nseg = 6), data = mtcars)
#' anova(fit0, fit)
#' @name summary.velquor_pls
NULL

#' @rdname summary.velquor_pls
#' @export
summary.velquor_pls <- function(object, ...) {
  if (...length()) check_dots(..., fun = "summary")
  require_fit(object)
  par <- tidy.velquor_pls(object, parametric = TRUE)
  p_table <- cbind(Estimate = par$estimate, `Std. Error` = par$std.error,
                   `t value` = par$statistic, `Pr(>|t|)` = par$p.value)
  rownames(p_table) <- par$term
  smooth <- tidy.velquor_pls(object)
  edf <- stats::setNames(smooth$edf, smooth$term)
  n <- object$nobs
  y <- object$y
  r <- y - fitted_pls(object)
  rdf <- n - object$edf
  null_target <- if (pls_has_intercept(object) || spans_constant(object$x)) {
    mean(y)
  } else if (is.null(object$offset)) 0 else object$offset
  null_dev <- sum((y - null_target)^2)
  out <- list(p.table = p_table, edf = edf,
              r.sq = 1 - stats::var(r) * (n - 1) / (stats::var(y) * rdf),
              dev.expl = (null_dev - object$rss) / null_dev, gcv = object$gcv,
              scale = object$rss / rdf, n = n, residual.df = rdf, lambda = object$lambda,
              formula = if (!is.null(object$terms)) stats::formula(object$terms),
              call = object$call, refine = object$refine)
  class(out) <- "summary.velquor_pls"
  out
}

#' @rdname summary.velquor_pls
#' @export
print.summary.velquor_pls <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nPenalized least squares, smoothing parameter by GCV\n\n")
  if (!is.null(x$formula)) cat("Formula:\n", deparse_one(x$formula), "\n", sep = "")
  if (nrow(x$p.table)) {
    cat("\nParametric coefficients:\n")
    stats::printCoefmat(x$p.table, digits = digits, has.Pvalue = TRUE, na.print = "NA")
  }
  if (length(x$edf)) {
    cat("\nPenalized terms (effective degrees of freedom):\n")
    print(data.frame(edf = round(x$edf, 3), row.names = names(x$edf)))
  }
  cat(sprintf("\nR-sq.(adj) = %s   Deviance explained = %s%%\n",
              formatC(x$r.sq, digits = 3, format = "fg"),
              formatC(100 * x$dev.expl, digits = 3, format = "fg")))
  cat(sprintf("lambda = %s  GCV = %s  Scale est. = %s  n = %d%s\n",
              format(signif(x$lambda, digits)), format(signif(x$gcv, 5)),
              format(signif(x$scale, 5)), x$n,
              if (isTRUE(x$refine)) "" else "  (lambda from the grid search only)"))
  invisible(x)
}

#' @rdname summary.velquor_pls
#' @export
anova.velquor_pls <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L) {
    abort(paste("anova() of one pls_gcv() fit is not available: compare nested fits,",
                "anova(fit_smaller, fit_larger), or see summary()"))
  }
  if (!all(vapply(fits, inherits, NA, "velquor_pls"))) abort("anova() compares fits of pls_gcv() only")
  for (f in fits) require_fit(f)
  n <- vapply(fits, function(f) f$nobs, 1)
  if (length(unique(n)) > 1L) abort("models were not all fitted to the same size of dataset")
  rdf <- vapply(fits, function(f) f$nobs - pls_edf1(f), 1)
  rss <- vapply(fits, function(f) f$rss, 1)
  df <- c(NA, -diff(rdf))
  dev <- c(NA, -diff(rss))
  # The scale is the largest model's own estimate, RSS / (n - edf), as in
  # anova.glm(test = "F").
  big <- fits[[which.min(rdf)]]
  scale <- big$rss / (big$nobs - big$edf)
  f_stat <- dev / df / scale
  # As stats:::stat.anova: no F where it would be negative or without df.
  f_stat[df %in% 0 | (!is.na(f_stat) & f_stat < 0)] <- NA
  p <- stats::pf(f_stat, abs(df), min(rdf), lower.tail = FALSE)
  tab <- data.frame(`Resid. Df` = rdf, `Resid. Dev` = rss, Df = df, Deviance = dev,
                    F = f_stat, `Pr(>F)` = p, check.names = FALSE)
  forms <- vapply(fits, function(f) {
    if (!is.null(f$terms)) deparse_one(stats::formula(f$terms)) else deparse_one(f$call)
  }, "")
  heading <- c("Analysis of Deviance Table\n",
               paste0("Model ", format(seq_along(fits)), ": ", forms, collapse = "\n"))
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}

# mgcv's alternative count of the degrees of freedom, 2 tr(F) - tr(FF).
pls_edf1 <- function(object) {
  xtx <- crossprod(object$x)
  f <- pls_inverse(object) %*% xtx
  2 * sum(diag(f)) - sum(f * t(f))
}
