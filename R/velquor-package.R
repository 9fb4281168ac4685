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
#' * [ols_fit()]: the statistics of one ordinary least-squares fit (residual
#'   and total sums of squares, R-squared, AIC, the p-value of the overall
#'   F-test), like `summary(lm(...))` without the coefficient table.
#' * [ols_fit_batch()]: many independent least-squares fits in one call, one
#'   per group of a data frame or one per element of two lists, optionally
#'   spread over a cluster from the \pkg{parallel} package.
#' * [pls_gcv()]: penalized least squares with the smoothing parameter chosen
#'   by generalized cross-validation over a grid; [pspline_basis()] builds a
#'   P-spline basis and its difference penalty for a one-dimensional smooth.
#' * [lmm_profile()]: a linear mixed model with one random intercept per
#'   group, fitted by maximum likelihood over a grid of variance ratios.
#'
#' A model that the library cannot fit (too few observations, a design that
#' is not of full column rank, no usable grid point) is returned as an object
#' whose `ok` element is `FALSE` and which prints "model could not be
#' fitted"; arguments of the wrong kind are R errors raised before the native
#' code runs.
#'
#' @section Missing values:
#' Rows with a missing value (`NA` or `NaN`) in the response, the design or
#' the grouping variable are left out of the fit, as `na.omit` does and as
#' [lm()] and `lme4::lmer()` do by default. In the formula interfaces this is
#' done by [stats::model.frame()] and follows its `na.action` argument; in
#' the matrix interfaces incomplete rows are always dropped. The number of
#' rows left out is shown when a fit is printed. Infinite values are not
#' missing: they enter the arithmetic as they are.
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
