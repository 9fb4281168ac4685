# Every call into the native library, in one place: the four routines, the
# least-squares coefficient solve that the single fit and the batch share,
# and the reading of native results by the names the routines give them.
# Nothing else in the R layer calls .Call().

# The statistics of one least-squares fit: a list (ok, n, p, rss, tss,
# r_squared, aic, p_value), or list(ok = FALSE).
native_ols_fit <- function(x, y) .Call(`_velquor_ols_fit_cpp`, x, y)

# The statistics of many least-squares fits: one list as native_ols_fit()
# gives per model, list(ok = FALSE) for a model not fitted and NULL for a
# model left out.
native_ols_fit_batch <- function(x, y) .Call(`_velquor_ols_fit_batch_cpp`, x, y)

# The penalized fit at the best GCV value of the grid `log_lambda` (ok,
# lambda, gcv, beta, rss, edf; ties to the earlier value), or list(ok = FALSE).
native_pls_gcv <- function(x, y, penalty, log_lambda) {
  .Call(`_velquor_pls_gcv_cpp`, x, y, penalty, log_lambda)
}

# The ML fit of the random-intercept model at the best of theta = 0 and the
# grid `log_theta` (ties to the earlier), or list(ok = FALSE).
native_lmm_profile <- function(x, y, codes, n_groups, log_theta) {
  .Call(`_velquor_lmm_profile_cpp`, x, y, codes, n_groups, log_theta)
}

# Which models of a batch were fitted: their lists carry the statistics
# beside `ok`; a model not fitted has `ok` alone, a model left out nothing.
native_batch_fitted <- function(fits) lengths(fits) > 1L

# The statistics of the fitted models `ok` of a batch as a matrix with one
# row per statistic, named as the routine names them, and one column per
# model; NULL when none was fitted.
native_batch_table <- function(fits, ok) {
  if (!any(ok)) return(NULL)
  fields <- names(fits[[which(ok)[1L]]])
  matrix(unlist(fits[ok], use.names = FALSE), nrow = length(fields),
         dimnames = list(fields, NULL))
}

# Least-squares coefficients of a design of full column rank, from the
# penalized routine with a zero penalty at lambda = 0: the same cross-product
# and Cholesky kernels as the fit. A QR solve stands in should it refuse.
#
# A solve through X'X loses accuracy as the square of the design's condition
# number (longley's coefficients came out 3e-8 away from lm's, and a
# constant response got a "significant" slope of 1e-14). One step of
# iterative refinement, solving again for the residuals of the first solve,
# brings them to the accuracy of lm's QR solve. It costs a second pass, so
# it is taken for designs of up to `refine_max` values, where that is a
# fraction of a millisecond; bigger designs keep the single solve.
ols_solve <- function(x, y, refine_max = 1e6) {
  k <- ncol(x)
  zero <- matrix(0, k, k)
  res <- native_pls_gcv(x, y, zero, -Inf)
  if (!isTRUE(res$ok)) return(qr.coef(qr(x), y))
  beta <- res$beta
  if (length(x) <= refine_max) {
    r <- y - drop(x %*% beta)
    step <- native_pls_gcv(x, r, zero, -Inf)
    if (isTRUE(step$ok) && all(is.finite(step$beta))) beta <- beta + step$beta
  }
  beta
}
