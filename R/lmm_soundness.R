# Soundness of mixed-model fits. The profiled likelihood rests on the
# residual quadratic form Q = y'H^-1 y - b'A^-1 b, which the native routine
# forms by subtraction: when Q is far below y'y (a response of large mean
# and small spread, or random intercepts that leave almost nothing, as at an
# extreme theta) the subtraction leaves few or no correct digits, and Q (and
# with it the variances, theta and the likelihood) is rounding. The response
# less its least-squares fit on the fixed effects is an exact
# reparametrisation (beta shifts by those coefficients; theta, the variances
# and the likelihood do not change) that leaves little to cancel, so such a
# fit is made again on it; one that is still rounding after that is refused.

# The fraction of y'y below which Q is taken to have lost digits: with
# about 16 in y'y, under 1e-6 of it leaves at most ten.
lmm_cancellation_limit <- function() 1e-6

# Whether the fit's Q lies in the region where cancellation may have eaten
# it, and the response is not one the fixed effects fit exactly (that case is
# refused as it always was).
lmm_needs_shift <- function(fit, x, y, offset, df) {
  if (!isTRUE(fit$ok) || !is.null(attr(offset, "velquor_shift"))) return(FALSE)
  total <- sum(y * y)
  if (!(total > 0) || fit$sigma_e2 * df > lmm_cancellation_limit() * total) return(FALSE)
  left <- if (ncol(x)) qr.resid(qr(x), y) else y
  sum(left * left) > 1e-20 * total
}

# The fit made again on the response less its least-squares fit, put back
# on the original scale: the coefficients gain the least-squares ones and
# the offset is the one given.
lmm_refit_shifted <- function(x, y, offset, group, log_theta, refine, REML, call,
                              group_name, na_action, extra, kept, yf) {
  xf <- x[, kept, drop = FALSE]
  b0 <- if (ncol(xf)) qr.coef(qr(xf), yf) else numeric()
  shift <- drop(xf %*% b0)
  inner <- if (is.null(offset)) shift else offset + shift
  attr(inner, "velquor_shift") <- TRUE
  fit <- suppressMessages(fit_lmm(x, y, inner, group, log_theta, refine, REML, call, group_name,
                                  na_action, extra))
  fit["offset"] <- list(offset)
  if (isTRUE(fit$ok)) {
    fit$beta <- fit$beta + unname(b0)
  } else if (identical(fit$reason, "the fixed effects fit the response exactly (no residual variance)")) {
    fit$reason <- paste("the fixed effects and random intercepts fit the response to within",
                        "rounding (the residual variance is lost in cancellation)")
  }
  fit
}
