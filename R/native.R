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

# The batch routine's result as a table, one row per model, with its
# fields as columns: `ok` TRUE for a fitted model, FALSE for one not fitted
# (its statistics NA) and NA for one left out.
native_batch_stats <- function(fits) {
  m <- length(fits)
  ok <- rep(NA, m)
  ok[lengths(fits) > 0L] <- FALSE
  fitted <- native_batch_fitted(fits)
  ok[fitted] <- TRUE
  table <- native_batch_table(fits, fitted)
  stat <- function(name) {
    v <- rep(NA_real_, m)
    if (any(fitted)) v[fitted] <- table[name, ]
    v
  }
  batch_stats_frame(ok = ok, n = stat("n"), p = stat("p"), rss = stat("rss"),
                    tss = stat("tss"), r_squared = stat("r_squared"), aic = stat("aic"),
                    p_value = stat("p_value"))
}
