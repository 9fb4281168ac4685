# broom's tidy(), glance() and augment() for penalized least-squares fits.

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
#' `nobs`, and the smoothing parameter `lambda` with its `gcv` score
#' (`lambda` is `NA` for a fit with several penalized terms, whose
#' \eqn{\lambda_j} [summary()][summary.velquor_pls] lists).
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
  need_fit(x)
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
  out <- data.frame(term = pls_kept_names(x)[cols], estimate = est, std.error = unname(se),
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
             lambda = if (isTRUE(x$ok) && is.null(x$lambdas)) x$lambda else NA_real_,
             gcv = if (isTRUE(x$ok)) x$gcv else NA_real_))
}

#' @rdname tidy.velquor_pls
#' @export
augment.velquor_pls <- function(x, data = NULL, newdata = NULL, se_fit = TRUE, ...) {
  if (...length()) check_dots(..., fun = "augment")
  need_fit(x)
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
  pad <- FALSE
  if (is.null(data)) {
    out <- if (!is.null(x$model)) frame_variables(x$model) else data.frame(row.names = seq_len(n))
  } else {
    rows <- augment_rows(data, n, x$na.action)
    if (is.null(rows)) {
      abort("`data` must have one row per observation of the fit (%d), not %d", n, NROW(data))
    }
    out <- rows$data
    pad <- rows$pad
  }
  fill <- function(v) if (pad) stats::naresid(x$na.action, v) else v
  fit <- fitted_pls(x)
  out$.fitted <- fill(unname(fit))
  if (se_fit) out$.se.fit <- fill(pls_se_fit(x))
  out$.resid <- fill(unname(x$y - fit))
  as_tidy(out)
}

pls_se_fit <- function(x) unname(sqrt(pmax(rowSums((x$x %*% vcov(x)) * x$x), 0)))

# The model frame with each pspline_basis() matrix replaced by the variable
# it was built from, as the data held it.
frame_variables <- function(mf) {
  out <- mf
  for (v in names(mf)) {
    basis <- mf[[v]]
    if (!is_pspline_term(basis) || is.null(attr(basis, "x"))) next
    out[[v]] <- NULL
    name <- deparse_one(str2lang(v)[[2L]])
    if (!name %in% names(out)) out[[name]] <- attr(basis, "x")
  }
  out
}
