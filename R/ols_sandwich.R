# Robust and clustered covariances: the methods the sandwich package asks a
# fit for, registered on its generics when it is loaded (sandwich is only
# suggested). With them every estimator of sandwich (vcovHC() of each type,
# vcovCL(), vcovHAC(), NeweyWest(), kernHAC(), vcovPL(), vcovPC(),
# sandwich()) and lmtest::coeftest(fit, vcov = ...) give for an ols_fit() fit
# what they give for the same lm() fit: estfun() and bread() are those of an
# lm fit, and sandwich reads the design, the residuals, the weights and the
# leverages through model.matrix(), residuals(), weights() and hatvalues().

#' Robust covariances with the sandwich package
#'
#' Methods of the generics [sandwich::estfun()] and [sandwich::bread()] for
#' fits of [ols_fit()], so that the covariance estimators of the sandwich
#' package and [lmtest::coeftest()] work on them as on an [lm()] fit:
#' `sandwich::vcovHC(fit, type = "HC3")`, `sandwich::vcovCL(fit, cluster = ~ g)`,
#' `sandwich::NeweyWest(fit)`, `lmtest::coeftest(fit, vcov = sandwich::vcovHC)`
#' give the values of the same call on the `lm()` fit, weighted fits and fits
#' with aliased columns (whose coefficients are left out, as for `lm`)
#' included. The methods are registered when sandwich is loaded, before or
#' after velquor.
#'
#' `estfun()` gives the scores \eqn{w_i e_i x_i}{w * e * x} of the rows
#' (residuals times the kept columns of the design, times the weights), and
#' `bread()` \eqn{n (X'WX)^{-1}}{n (X'WX)^-1}, as for `lm`.
#'
#' **`vcovCL()`'s default type.** For an `lm` fit `vcovCL()` defaults to
#' `type = "HC1"`, for other classes to `"HC0"`, and it warns that clustered
#' `"HC2"` and `"HC3"` are meant for linear models. Where sandwich's
#' `vcovCL()` is a generic, the method here gives a least-squares fit lm's
#' default and no warning; sandwich releases whose `vcovCL()` is not a
#' generic (3.0 and earlier) cannot be told, so there pass `type = "HC1"` to
#' get the value of the same call on `lm` (the values agree for every type).
#'
#' @param x A fit of [ols_fit()].
#' @param cluster,type For `vcovCL()`: as for [sandwich::vcovCL()].
#' @param ... Passed on by `vcovCL()` to sandwich's default method; not used
#'   by `estfun()` and `bread()`.
#' @return `estfun()` a matrix with a row per row of the fit and a column per
#'   coefficient estimated; `bread()` a square matrix; `vcovCL()` the
#'   covariance matrix.
#' @examples
#' if (requireNamespace("sandwich", quietly = TRUE)) {
#'   fit <- ols_fit(mpg ~ wt + hp, data = mtcars)
#'   sandwich::vcovHC(fit, type = "HC3")
#'   sandwich::vcovCL(fit, cluster = ~ cyl)
#' }
#' @name ols_sandwich
NULL

#' @rdname ols_sandwich
#' @exportS3Method sandwich::estfun velquor_ols
estfun.velquor_ols <- function(x, ...) {
  need_fit(x)
  xmat <- stats::naresid(x$na.action, kept_x_named(x))
  w <- stats::weights(x)
  if (is.null(w)) w <- 1
  out <- as.vector(stats::residuals(x)) * w * xmat
  attr(out, "assign") <- NULL
  attr(out, "contrasts") <- NULL
  out
}

#' @rdname ols_sandwich
#' @exportS3Method sandwich::bread velquor_ols
bread.velquor_ols <- function(x, ...) {
  need_fit(x)
  # As bread.lm(): (X'WX)^{-1} times the rows of non-zero weight (rank plus
  # residual degrees of freedom).
  unscaled_cov(x)$cov * (x$p + x$df.residual)
}

#' @rdname ols_sandwich
#' @exportS3Method sandwich::vcovCL velquor_ols
vcovCL.velquor_ols <- function(x, cluster = NULL, type = NULL, ...) {
  if (is.null(type)) type <- "HC1"
  # sandwich warns that clustered HC2/HC3 are meant for linear models when
  # the class is not "lm"; a least-squares fit is one.
  withCallingHandlers(
    NextMethod(type = type),
    warning = function(w) {
      if (grepl("only applicable to (generalized) linear regression", conditionMessage(w),
                fixed = TRUE)) {
        invokeRestart("muffleWarning")
      }
    })
}

# The design's kept columns with the coefficients' names, as model.matrix()
# of an lm fit with its aliased columns taken out.
kept_x_named <- function(x) {
  xm <- stats::model.matrix(x)
  xm <- xm[, !x$aliased, drop = FALSE]
  colnames(xm) <- names(x$aliased)[!x$aliased]
  xm
}

#' @rdname ols_sandwich
#' @param object,test For `lmtest::waldtest()`: the fit, then further fits or
#'   updates as for that function; `test` is `"F"` (the default, as for an
#'   `lm` fit) or `"Chisq"`. With one fit it tests it against the
#'   intercept-only model (the empty model without intercept), as for `lm`.
#' @exportS3Method lmtest::waldtest velquor_ols
waldtest.velquor_ols <- function(object, ..., test = c("F", "Chisq")) {
  test <- match.arg(test)
  need_fit(object)
  # As lmtest's method for lm: its default method would use the
  # chi-squared test, and cannot drop aliased coefficients.
  if (any(object$aliased)) abort("there are aliased coefficients in the model")
  default <- get("waldtest.default", envir = asNamespace("lmtest"))
  if (...length()) return(default(object, ..., test = test))
  default(object, if (has_intercept(object)) . ~ 1 else . ~ 0, test = test)
}
