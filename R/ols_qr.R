# The QR decomposition of a least-squares fit and what lm derives from it:
# qr(), effects(), kappa() and proj(), as for lm fits. A fit does not keep
# the decomposition (it would double its size); it is made from the design
# the fit holds when asked for, as lm() makes it.

#' QR decomposition, effects, condition number and projections of
#' least-squares fits
#'
#' `qr()` gives the QR decomposition that [lm()] keeps in its fit (`qr.lm()`):
#' that of the design, the rows of non-zero weight scaled by the square roots
#' of their weights for a weighted fit, with `lm()`'s tolerance `1e-7`, the
#' aliased columns pivoted to the end and the names of the coefficients as
#' column names (rows left out by `na.action` are not in it). `effects()`
#' gives the orthogonal effects of [effects.lm()] (\eqn{Q'y}{Q'y} of the
#' weighted response, the first named by the coefficients estimated, the rest
#' `""`), `kappa()` the condition number of [kappa.lm()], and `proj()` the
#' projections of [proj.lm()], each from that decomposition, so each equals
#' the value for the same `lm()` fit. What takes a QR decomposition works on
#' `qr(fit)` as on `qr(lm(...))`: [hat()], [qr.coef()], [qr.resid()], ...
#' ([influence.measures()] reads the element `qr` of an lm object itself,
#' which a fit does not hold.)
#'
#' @param x,z,object A fit of [ols_fit()].
#' @param set.sign For `effects()`: as for [effects.lm()], whether the
#'   effects of the coefficients take their signs.
#' @param onedf,unweighted.scale For `proj()`: as for [proj.lm()].
#' @param ... Further arguments of [kappa.qr()] for `kappa()`; not used by
#'   the others.
#' @return `qr()` an object of class `"qr"` with elements `qr`, `qraux`,
#'   `pivot`, `tol` and `rank`; `effects()` a named vector of class `"coef"`
#'   with the attribute `"assign"`; `kappa()` a number; `proj()` a matrix with
#'   a column per term and one for the residuals.
#' @examples
#' fit <- ols_fit(mpg ~ wt + I(2 * wt) + hp, data = mtcars)
#' qr(fit)$pivot
#' effects(fit)[1:4]
#' kappa(fit)
#' head(proj(ols_fit(breaks ~ wool + tension, data = warpbreaks)))
#' @name ols_qr
NULL

#' @rdname ols_qr
#' @export
qr.velquor_ols <- function(x, ...) {
  if (...length()) check_dots(..., fun = "qr")
  need_fit(x)
  # The design as lm.fit() and lm.wfit() hand it to the decomposition: its
  # attributes kept, except where rows of weight zero are taken out.
  xs <- stats::model.matrix(x)
  colnames(xs) <- x$coef_names
  if (!is.null(x$weights)) xs <- scale_rows(xs, x$weights, positive_rows(x))
  q <- qr(xs, tol = 1e-7)
  structure(list(qr = q$qr, qraux = q$qraux, pivot = q$pivot, tol = 1e-7, rank = q$rank),
            class = "qr")
}

#' @rdname ols_qr
#' @importFrom stats effects
#' @export
effects.velquor_ols <- function(object, set.sign = FALSE, ...) {
  if (...length()) check_dots(..., fun = "effects")
  eff <- ols_effects(object, qr(object))
  if (set.sign) {
    # As effects.lm(): the first effects, in pivoted order, take the signs of
    # the coefficients in the design's order.
    dd <- coef(object)
    r <- seq_along(dd)
    eff[r] <- sign(dd) * abs(eff[r])
  }
  structure(eff, assign = attr(object$x, "assign"), class = "coef")
}

# Q'y of the solved response, named as lm names its effects.
ols_effects <- function(object, q) {
  eff <- qr.qty(q, unname(solved_response(object)))
  r1 <- seq_len(q$rank)
  names(eff) <- c(object$coef_names[q$pivot[r1]], rep.int("", length(eff) - q$rank))
  eff
}

#' @rdname ols_qr
#' @export
kappa.velquor_ols <- function(z, ...) {
  kappa.qr(qr(z), ...)
}

#' @rdname ols_qr
#' @importFrom stats proj
#' @export
proj.velquor_ols <- function(object, onedf = FALSE, unweighted.scale = FALSE, ...) {
  if (...length()) check_dots(..., fun = "proj")
  if (is.null(object$terms) && !onedf) abort("projections by term need a formula fit")
  q <- qr(object)
  # proj.lm() reads these elements of an lm fit; residuals and fitted values
  # of the rows fitted, unpadded, as lm keeps them.
  view <- list(qr = q, effects = ols_effects(object, q), rank = q$rank,
               assign = attr(object$x, "assign"), terms = object$terms,
               residuals = residuals_used(object), fitted.values = fitted_used(object),
               weights = object$weights, df.residual = object$df.residual, call = object$call)
  class(view) <- "lm"
  utils::getS3method("proj", "lm")(view, onedf = onedf, unweighted.scale = unweighted.scale)
}
