#' velquor: fast and exact linear model fits
#'
#' velquor fits linear models with a small native library of its own dense
#' Cholesky kernels. Every sum in it runs in a fixed order, one term at a
#' time, so a fit gives the same bits on every run and every machine.
#'
#' The package has one function per job, each taking either a formula and a
#' data frame (the design is built by [stats::model.matrix()], so the
#' formula's intercept, factors and interactions are honoured) or prepared
#' matrices:
#'
#' * [ols_fit()]: one ordinary least-squares fit, returned as a model object
#'   with the native routine's statistics (residual and total sums of
#'   squares, R-squared, its criterion `aic`, the p-value of the overall
#'   F-test) and the coefficients, answering the methods of an [lm()] fit:
#'   [summary()] with the coefficient table, [confint()], [predict()],
#'   [anova()] and the others (see [ols_methods]).
#' * [ols_fit_batch()]: many independent least-squares fits in one call, one
#'   per group of a data frame or one per element of two lists, optionally
#'   spread over a cluster from the \pkg{parallel} package.
#' * [pls_gcv()]: penalized least squares with the smoothing parameter chosen
#'   by generalized cross-validation over a grid; [pspline_basis()] builds a
#'   P-spline basis and its difference penalty for a one-dimensional smooth.
#' * [lmm_profile()]: a linear mixed model with one random intercept per
#'   group, fitted by maximum likelihood over a grid of variance ratios.
#'
#' Linearly dependent (aliased) columns of a least-squares design are dropped
#' as [lm()] drops them, with coefficients `NA` ([ols_fit()],
#' [ols_fit_batch()]; [lmm_profile()] drops them as `lme4::lmer()` does,
#' with its message). Least-squares models with one residual degree of
#' freedom or none are fitted as `lm()` fits them, though the native routine
#' needs two (see [ols_fit()]). A model that the library cannot fit (a
#' cross-product matrix that overflows, no usable grid point) is returned as
#' an object whose `ok` element is `FALSE` and which prints "model could not
#' be fitted"; arguments of the wrong kind are R errors raised before the
#' native code runs.
#'
#' @section Missing values:
#' Rows with a missing value (`NA` or `NaN`) in the response, the design or
#' the grouping variable are left out of the fit, as `na.omit` does and as
#' [lm()] and `lme4::lmer()` do by default. In the formula interfaces this is
#' done by [stats::model.frame()] and follows its `na.action` argument; in
#' the matrix interfaces incomplete rows are always dropped. The number of
#' rows left out is shown when a fit is printed. Infinite values are not
#' missing: in the formula interfaces, and in the matrix methods of
#' [ols_fit()] and [pls_gcv()], they are an error naming the variable, as in
#' [lm()]; in the matrix method of [lmm_profile()] and the lists of
#' [ols_fit_batch()] a model with one is returned as not fitted ("non-finite
#' values in the design"). The one exception is a variable inside
#' [pspline_basis()]: the basis is a function of it that has no value at an
#' infinite point (the same function gives predictions at new data, where a
#' row of `NA` is the answer), so such a row is `NA` and is left out by
#' `na.action` like a missing value.
#'
#' Finite results are the same bits on every run, machine and kernel path. A
#' statistic that is not a number (infinite data can make one, as can `NA`
#' or `NaN` passed straight to the native routines) is `NA` or `NaN`; which
#' of the two appears is not guaranteed and may differ between kernel paths,
#' as R does not guarantee it for its own arithmetic (see [NA]).
#'
#' @useDynLib velquor, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef model.frame model.matrix model.response
#'   complete.cases setNames
"_PACKAGE"
