# alias() and dummy.coef() of least-squares fits, as for lm fits: both are
# computed by the lm methods themselves from what a fit holds (its terms,
# factor levels, contrasts, model frame and coefficients), and alias() from
# the QR decomposition that lm() makes of the design, which a fit does not
# keep and which qr() makes when asked for.

#' Aliases and dummy coefficients of least-squares fits
#'
#' `alias()` gives what [alias.lm()] gives for the same `lm()` fit: the
#' complete aliasing of the design, each aliased column as the linear
#' combination of the kept columns that it equals (`NULL` when none is
#' aliased). `dummy.coef()` gives what [dummy.coef.lm()] gives: the
#' coefficients of every level of every factor, the reference levels (0)
#' included.
#'
#' @param object A fit of [ols_fit()] (a formula fit for `dummy.coef()`).
#' @param complete For `alias()`: whether to report complete aliasing, as
#'   for `alias.lm()`.
#' @param partial For `alias()`: partial aliasing is not available (it needs
#'   `summary.lm()` of the lm object), so only `FALSE`.
#' @param use.na For `dummy.coef()`: as for [dummy.coef.lm()].
#' @param ... Further arguments of [alias.lm()] (`partial.pattern`), or not
#'   used.
#' @return `alias()` a list of class `"listof"` with `Model` and `Complete`;
#'   `dummy.coef()` a list of class `"dummy_coef"`.
#' @examples
#' fit <- ols_fit(mpg ~ wt + I(2 * wt) + factor(cyl), data = mtcars)
#' alias(fit)
#' dummy.coef(ols_fit(breaks ~ wool + tension, data = warpbreaks))
#' @name ols_alias
NULL

#' @rdname ols_alias
#' @importFrom stats alias
#' @export
alias.velquor_ols <- function(object, complete = TRUE, partial = FALSE, ...) {
  need_fit(object)
  if (!isFALSE(partial)) abort("partial aliasing is not available for ols_fit() fits")
  # The QR decomposition that lm() makes (qr.velquor_ols(), ols_qr.R).
  view <- list(terms = object$terms, qr = qr(object), rank = object$p)
  class(view) <- "lm"
  utils::getS3method("alias", "lm")(view, complete = complete, partial = FALSE, ...)
}

#' @rdname ols_alias
#' @importFrom stats dummy.coef
#' @export
dummy.coef.velquor_ols <- function(object, use.na = FALSE, ...) {
  need_fit(object)
  if (is.null(object$terms)) abort("dummy.coef() needs a formula fit of ols_fit()")
  # dummy.coef.lm() reads the coefficients, aliased ones NA, from the lm
  # element `coefficients`.
  view <- object
  view$coefficients <- coef(object)
  utils::getS3method("dummy.coef", "lm")(view, use.na = use.na, ...)
}
