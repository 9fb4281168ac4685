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
#'   `"model.offset"`); the columns fitted, so without an aliased column
#'   (see [pls_gcv()]), whose `NA` coefficient is then left out.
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
#'   `NA` for an aliased unpenalized column (as for [lm()]; see [pls_gcv()]),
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
  need_fit(object)
  f <- drop(object$x %*% object$beta)
  if (!is.null(object$offset)) f <- f + object$offset
  names(f) <- pls_row_names(object)
  f
}

pls_row_names <- function(object) {
  if (!is.null(object$model)) row.names(object$model) else rownames(object$x)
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
  need_fit(object)
  object$rss / (object$nobs - object$edf)
}

# (X'X + lambda S)^-1, by Cholesky; solve() when rounding makes R's
# Cholesky refuse a matrix that the library's factorization accepted.
pls_inverse <- function(object) {
  xtx <- crossprod(object$x)
  a <- xtx + object$lambda * object$penalty
  inv <- tryCatch(chol2inv(chol(a)), error = function(e) solve(a))
  dimnames(inv) <- rep(list(pls_kept_names(object)), 2L)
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
  # A basis the fit holds as its variable is given dense, as
  # model.frame() makes it.
  mf <- formula$model
  for (v in which(vapply(mf, inherits, NA, "velquor_pspline_variable"))) {
    b <- mf[[v]]
    dense <- pspline_variable_dense(b)
    for (a in setdiff(pspline_attributes, "class")) attr(dense, a) <- attr(b, a)
    rownames(dense) <- rownames(b)
    class(dense) <- c("velquor_pspline", "matrix")
    mf[[v]] <- dense
  }
  mf
}

# The terms of the fit: label, design columns, whether penalized, and for
# pspline_basis() terms the basis of the fitted data (with its settings).
# A matrix fit has one term per unpenalized column and one for all the
# penalized columns together.
pls_term_info <- function(object) {
  penalized_col <- rowSums(object$penalty != 0) > 0
  if (is.null(object$terms)) {
    free <- which(!penalized_col)
    kept <- pls_kept_names(object)
    info <- lapply(free, function(j) list(label = kept[j], cols = j, penalized = FALSE))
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
         basis = if (is_pspline_term(basis)) basis)
  })
}

pls_has_intercept <- function(object) {
  if (!is.null(object$terms)) return(attr(object$terms, "intercept") == 1L)
  any(pls_kept_names(object) == "(Intercept)")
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
  # The means of all columns at once: no copy of the terms' columns.
  means <- colMeans(object$x)
  lapply(info, function(t) if (t$penalized) means[t$cols] else rep(0, length(t$cols)))
}

# Each term's effective degrees of freedom: the trace of its block of
# (X'X + lambda S)^-1 X'X, with the penalized terms centred when the model
# has an intercept (the parametrization of mgcv's centred smooths, in which
# the intercept carries one degree of freedom).
term_edf <- function(object, info) {
  xtx <- crossprod(pls_centred_design(object, info))
  influence <- diag(solve(xtx + object$lambda * object$penalty, xtx))
  vapply(info, function(t) sum(influence[t$cols]), 0)
}

# The design with its penalized terms centred when the model has an
# intercept.
pls_centred_design <- function(object, info) {
  x <- object$x
  if (pls_has_intercept(object)) {
    centres <- term_centres(object, info)
    for (t in seq_along(info)) {
      if (info[[t]]$penalized) {
        cols <- info[[t]]$cols
        x[, cols] <- x[, cols, drop = FALSE] - rep(centres[[t]], each = nrow(x))
      }
    }
  }
  x
}

# The design (and offset) of new data, built as predict.lm() builds it.
pls_new_design <- function(object, newdata, na.action) {
  if (is.null(object$terms)) {
    x <- check_design(if (is.data.frame(newdata)) as.matrix(newdata) else newdata,
                      "`newdata`")
    if (ncol(x) != length(object$aliased)) {
      abort("`newdata` must have %d columns, one per coefficient, not %d",
            length(object$aliased), ncol(x))
    }
    return(list(x = pls_kept_columns(object, x), offset = NULL))
  }
  design <- new_design(object, newdata, na.action)
  design$x <- pls_kept_columns(object, design$x)
  design
}

# The columns of a design of new data that the fit kept (aliased ones are
# not part of it).
pls_kept_columns <- function(object, x) {
  if (!any(object$aliased)) return(x)
  x[, !object$aliased, drop = FALSE]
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
  need_fit(object)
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
  need_fit(object)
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

# predict() of penalized fits as mgcv's predict.gam() takes it: the linear
# predictor matrix (type = "lpmatrix") and terms left out (exclude =).

# The labels of `exclude`, checked against the model's terms.
pls_excluded <- function(object, exclude) {
  if (is.null(object$terms)) abort("`exclude` needs a fit made from a formula")
  labels <- vapply(pls_term_info(object), `[[`, "", "label")
  if (!is.character(exclude)) abort("`exclude` must be term labels, not %s", describe(exclude))
  unknown <- setdiff(exclude, labels)
  if (length(unknown)) {
    abort("`exclude` has labels that are not terms of the model: %s", toString(unknown))
  }
  exclude
}

# The terms that predict(type = "terms") returns.
pls_kept_terms <- function(object, terms, exclude) {
  if (is.null(exclude)) return(terms)
  if (is.null(terms)) terms <- vapply(pls_term_info(object), `[[`, "", "label")
  setdiff(terms, pls_excluded(object, exclude))
}

# The design with the excluded terms' contributions taken out: as in mgcv,
# whose smooths are centred, an excluded penalized term adds nothing to the
# prediction relative to its mean over the data, so its columns become their
# means over the fitted data (an unpenalized term's become 0). The design
# stays a linear predictor matrix: the predictions, their standard errors
# and type = "lpmatrix" all follow from it.
pls_exclude_terms <- function(object, x, exclude) {
  exclude <- pls_excluded(object, exclude)
  info <- pls_term_info(object)
  centres <- term_centres(object, info)
  for (t in seq_along(info)) {
    if (!info[[t]]$label %in% exclude) next
    cols <- info[[t]]$cols
    x[, cols] <- rep(centres[[t]], each = nrow(x))
  }
  x
}

# The linear predictor matrix, as predict.gam(type = "lpmatrix"): the design
# of the rows, the columns fitted (x %*% coef() gives the predictions less
# the offset, aliased columns' NA coefficients left out), with
# the offset as attribute "model.offset".
pls_lpmatrix <- function(object, x, offset, fitted_data) {
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  colnames(x) <- pls_kept_names(object)
  if (fitted_data) {
    rownames(x) <- pls_row_names(object)
    x <- stats::napredict(object$na.action, x)
  }
  attr(x, "model.offset") <- if (is.null(offset)) 0 else offset
  x
}

# Partial residuals of a penalized term, as plot.gam(residuals = TRUE) draws
# them: the residuals plus the term's centred contribution, at the data.
pls_partial_residuals <- function(object, label) {
  unname(residuals(object) + predict(object, type = "terms", terms = label)[, label])
}

# ---- summary and anova, as mgcv's -------------------------------------------

#' Summary and analysis of deviance of penalized least-squares fits
#'
#' `summary()` of a [pls_gcv()] fit gives what `mgcv::summary.gam()` gives for
#' a Gaussian model fitted by GCV: the table of the unpenalized (parametric)
#' coefficients with t tests on n - edf degrees of freedom (as
#' [tidy()][tidy.velquor_pls] with `parametric = TRUE`), the table of the
#' penalized terms (see below), the adjusted R-squared
#' \eqn{1 - (n - 1) \mathrm{var}(r) / ((n - edf) \mathrm{var}(y))}, the
#' deviance explained (1 - RSS over the null deviance: the sum of squares
#' of `y` less the offset, about its mean when the model has an intercept,
#' as mgcv's null deviance; a design whose columns span the constant, such
#' as a [pspline_basis()] with `intercept = TRUE`, has an intercept in
#' effect),
#' the GCV score, the scale estimate RSS / (n - edf) and n.
#'
#' The table of the penalized terms is `summary.gam()`'s `s.table`: each
#' term's effective degrees of freedom (`edf`), and the approximate test of
#' Wood (2013) that the term is zero, on `Ref.df` degrees of freedom (the
#' term's \eqn{2\,tr(F) - tr(FF)}, see below, at most its number of
#' columns), with its statistic `F` and p-value on n - edf residual degrees
#' of freedom; the p-value of a fractional `Ref.df` is the upper tail of a
#' mixture of chi-squared variables, computed by Imhof's integral (mgcv
#' computes it by Davies' method, to within 2e-5). With the same basis,
#' knots and \eqn{\lambda}{lambda} as mgcv's fit, the values are mgcv's: on
#' `MASS::mcycle` (`k = 23`, knots matched as in [pls_gcv()]) `edf`,
#' `Ref.df` and `F` agree to about 1e-7 relative and the p-value to about
#' 1e-5. mgcv computes the test from 3000 sampled rows when the data have
#' more; here it uses every row. Like mgcv's, the test is approximate: it
#' takes the smoothing parameters as known.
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
#' @references Wood, S. N. (2013). On p-values for smooth components of an
#'   extended generalized additive model. *Biometrika*, 100(1), 221--228.
#'
#'   Imhof, J. P. (1961). Computing the distribution of quadratic forms in
#'   normal variables. *Biometrika*, 48(3/4), 419--426.
#' @param ... For `anova()`, further fits; otherwise not used.
#' @return `summary()`: an object of class `"summary.velquor_pls"`, a list
#'   with `p.table` (the parametric coefficients' table), `s.table` (the
#'   penalized terms' table, columns `edf`, `Ref.df`, `F` and `p-value`),
#'   `edf` (its first column), `r.sq`, `dev.expl`, `gcv`, `scale`, `n`,
#'   `residual.df`, `lambda` (with several penalized terms, one per term,
#'   named by its label, and then `lambda_end`, each term's end as
#'   [pls_gcv()] reports it), `formula`, `call` and `aliased` (the fit's,
#'   whose count the printed table notes, as [summary.lm()] does). `anova()`: an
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
  need_fit(object)
  par <- tidy.velquor_pls(object, parametric = TRUE)
  p_table <- cbind(Estimate = par$estimate, `Std. Error` = par$std.error,
                   `t value` = par$statistic, `Pr(>|t|)` = par$p.value)
  rownames(p_table) <- par$term
  s_table <- pls_smooth_table(object)
  edf <- s_table[, "edf"]
  n <- object$nobs
  y <- object$y
  r <- y - fitted_pls(object)
  rdf <- n - object$edf
  # The null model keeps the offset, as mgcv's does: the fit does not
  # explain what the offset gives.
  off <- if (is.null(object$offset)) 0 else object$offset
  null_target <- if (pls_has_intercept(object) || spans_constant(object$x)) {
    off + mean(y - off)
  } else off
  null_dev <- sum((y - null_target)^2)
  out <- list(p.table = p_table, s.table = s_table, edf = edf,
              r.sq = 1 - stats::var(r) * (n - 1) / (stats::var(y) * rdf),
              dev.expl = (null_dev - object$rss) / null_dev, gcv = object$gcv,
              scale = object$rss / rdf, n = n, residual.df = rdf,
              lambda = if (is.null(object$lambdas)) object$lambda else object$lambdas,
              formula = if (!is.null(object$terms)) stats::formula(object$terms),
              call = object$call, refine = object$refine, aliased = object$aliased)
  out$lambda_end <- object$lambda_end
  class(out) <- "summary.velquor_pls"
  out
}

#' @rdname summary.velquor_pls
#' @export
print.summary.velquor_pls <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nPenalized least squares, smoothing parameter by GCV\n\n")
  if (!is.null(x$formula)) cat("Formula:\n", deparse_one(x$formula), "\n", sep = "")
  if (nrow(x$p.table)) {
    # As summary.lm() says it of aliased columns.
    k <- sum(x$aliased)
    cat("\nParametric coefficients:",
        if (k) sprintf(" (%d not defined because of singularities)", k), "\n", sep = "")
    stats::printCoefmat(x$p.table, digits = digits, has.Pvalue = TRUE, na.print = "NA")
  }
  if (length(x$edf)) {
    cat("\nApproximate significance of penalized terms:\n")
    stats::printCoefmat(x$s.table, digits = digits, has.Pvalue = TRUE, na.print = "NA",
                        cs.ind = 1L)
  }
  cat(sprintf("\nR-sq.(adj) = %s   Deviance explained = %s%%\n",
              formatC(x$r.sq, digits = 3, format = "fg"),
              formatC(100 * x$dev.expl, digits = 3, format = "fg")))
  if (length(x$lambda) > 1L) {
    cat("\nSmoothing parameters:\n")
    ends <- x$lambda_end
    print(data.frame(lambda = signif(x$lambda, digits),
                     ` ` = ifelse(is.na(ends), "", ifelse(ends == "linear", "(linear)",
                                                           paste("(at the", ends, "end)"))),
                     row.names = names(x$lambda), check.names = FALSE))
  }
  cat(sprintf("%sGCV = %s  Scale est. = %s  n = %d%s\n",
              if (length(x$lambda) > 1L) "" else paste0("lambda = ", format(signif(x$lambda, digits)), "  "),
              format(signif(x$gcv, 5)),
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
  for (f in fits) need_fit(f)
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

# The coefficients, named; all NA when no fit was made, and for aliased
# columns.
named_beta <- function(object) {
  full_coef(if (isTRUE(object$ok)) object$beta else NA_real_, object$aliased)
}

# The names of the columns fitted (all but the aliased ones).
pls_kept_names <- function(object) object$coef_names[!object$aliased]

#' @rdname pls_gcv
#' @param digits The number of significant digits to print.
#' @details `print()` shows a fit as `print()` of an `mgcv::gam()` fit shows
#'   it: the family, the formula (for the matrix method, the call), the
#'   estimated degrees of freedom of each penalized term in formula order
#'   with the total (the edf of the whole fit, unpenalized coefficients
#'   included), the GCV score and the number of observations; then the
#'   chosen \eqn{\lambda} and how it was found. [coef()] gives the
#'   coefficients, [summary()][summary.velquor_pls] the table of the
#'   unpenalized ones.
#' @export
print.velquor_pls <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (!isTRUE(x$ok)) {
    print_call(x$call)
    cat("Penalized least squares: model could not be fitted\n")
    if (!is.null(x$reason)) cat("  reason: ", x$reason, "\n", sep = "")
    format_na_action(x$na.action)
    return(invisible(x))
  }
  cat("\nFamily: gaussian \nLink function: identity \n\n")
  if (!is.null(x$terms)) {
    cat("Formula:\n", deparse_one(stats::formula(x$terms)), "\n", sep = "")
  } else {
    cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  }
  info <- pls_term_info(x)
  penalized <- vapply(info, `[[`, NA, "penalized")
  if (any(penalized)) {
    # As mgcv::print.gam(): the terms' edf in formula order, seven a line.
    edf <- term_edf(x, info)[penalized]
    shown <- format(round(edf, 4), digits = 3, scientific = FALSE)
    lines <- split(shown, (seq_along(shown) - 1L) %/% 7L)
    cat("\nEstimated degrees of freedom:\n",
        paste(vapply(lines, paste, "", collapse = " "), collapse = "\n"),
        "  total = ", round(x$edf, 2), " \n", sep = "")
  } else {
    cat("\nTotal model degrees of freedom", round(x$edf, 2), "\n")
  }
  cat(sprintf("\nGCV score: %s   n = %d\n", format(signif(x$gcv, digits + 3L)), x$nobs))
  if (!is.null(x$lambdas)) {
    print_lambdas(x, digits)
    format_na_action(x$na.action)
    return(invisible(x))
  }
  grid <- x$log_lambda
  cat(sprintf("lambda: %s  (log lambda %s)\n", format(signif(x$lambda, digits)),
              format(signif(log(x$lambda), digits))))
  range_text <- grid_range_text(grid)
  if (isTRUE(x$exact)) {
    cat("  arbitrary: the fit is exact (RSS = 0) at every lambda, GCV 0 across the\n  ",
        range_text, "\n", sep = "")
  } else if (!any(x$penalty != 0)) {
    cat("  arbitrary: the penalty is zero, the same fit at every lambda of the\n  ",
        range_text, "\n", sep = "")
  } else if (isTRUE(x$refine) && !anyNA(x$bracket)) {
    cat("  GCV optimum, refined to within 1e-6 in log(lambda)\n",
        "  from the best of ", range_text, "\n", sep = "")
  } else {
    cat("  the best GCV score of ", range_text, "\n  ",
        if (isTRUE(x$refine)) "(no neighbouring grid values to refine between)" else
          "(grid search, not refined)", "\n", sep = "")
  }
  if (!is.na(x$at_end)) cat(grid_end_note(x))
  format_na_action(x$na.action)
  invisible(x)
}

# The printed smoothing parameters of an additive fit, one line per term,
# and how they were found.
print_lambdas <- function(x, digits) {
  grid <- x$log_lambda
  ends <- x$lambda_end
  note <- ifelse(is.na(ends), "",
                 ifelse(ends == "linear", "  linear (the penalty's null space)",
                        sprintf("  at the %s end of the grid", ends)))
  cat("lambda (log lambda) per term:\n")
  labels <- format(names(x$lambdas))
  for (j in seq_along(x$lambdas)) {
    cat(sprintf("  %s  %s (%s)%s\n", labels[j], format(signif(x$lambdas[j], digits)),
                format(signif(log(x$lambdas[j]), digits)), note[j]))
  }
  range_text <- grid_range_text(grid)
  if (isTRUE(x$exact)) {
    cat("  arbitrary: the fit is exact (RSS = 0) at every lambda, GCV 0 on the\n  ",
        range_text, "\n", sep = "")
  } else if (isTRUE(x$refined)) {
    cat("  joint GCV optimum (Newton's method) from the best joint point of the\n  ",
        range_text, " for each term\n", sep = "")
  } else {
    cat("  the best GCV score of a joint search on the\n  ", range_text,
        " for each term (grid search, not refined)\n", sep = "")
  }
  if (any(ends %in% c("lower", "upper"))) {
    cat("  note: a lambda lies at an end of the grid; a wider grid may do better\n")
  }
}

# "81 grid values of log(lambda) in [-10, 10]", as the prints say it.
grid_range_text <- function(grid) {
  sprintf("%d grid value%s of log(lambda) in [%s, %s]", length(grid),
          if (length(grid) == 1L) "" else "s",
          format(signif(min(grid), 4)), format(signif(max(grid), 4)))
}
