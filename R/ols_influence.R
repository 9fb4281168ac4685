# Influence measures of least-squares fits, as lm.influence() and its
# users give them.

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
    kept <- model$coef_names[!model$aliased]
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
  n <- x$nobs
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
