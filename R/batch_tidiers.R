# broom's tidy() and glance() for a batch of least-squares fits: one row
# per model, or per model and term.

# The total sums of squares about zero of the fitted models (NA for the
# others): the total that R-squared measures against without an intercept.
batch_tss_zero <- function(object, ok) {
  tss <- rep(NA_real_, length(ok))
  tss[ok] <- vapply(batch_designs(object, which(ok))$y, function(v) sum(as.double(v)^2), 1)
  tss
}

# glance() columns of every model as summary.lm() defines them: R-squared
# and the F-test against the intercept-only model when the model has an
# intercept, against the zero model when it has none.
batch_glance <- function(object, stats_df = batch_stats(object)) {
  n <- stats_df$n
  p <- stats_df$p
  rss <- stats_df$rss
  ok <- stats_df$ok %in% TRUE
  intercept <- !isFALSE(object$intercept)
  tss <- stats_df$tss
  r2 <- stats_df$r_squared
  if (!intercept) {
    tss <- batch_tss_zero(object, ok)
    r2 <- 1 - rss / tss
  }
  df_num <- p - intercept
  # Only the intercept: R-squared 0, as summary.lm() has it.
  if (intercept) r2[ok & df_num == 0L] <- 0
  df_res <- n - p
  fstat <- ((tss - rss) / df_num) / (rss / df_res)
  fstat[!ok | df_num < 1L] <- NA_real_
  loglik <- 0.5 * (-n * (log(2 * pi) + 1 - log(n) + log(rss)))
  data.frame(
    group = object$group,
    r.squared = ifelse(ok, r2, NA_real_),
    adj.r.squared = ifelse(ok, 1 - (1 - r2) * ((n - intercept) / df_res), NA_real_),
    sigma = ifelse(ok, sqrt(rss / df_res), NA_real_),
    statistic = fstat,
    p.value = stats::pf(fstat, df_num, df_res, lower.tail = FALSE),
    df = ifelse(ok, df_num, NA_integer_),
    logLik = ifelse(ok, loglik, NA_real_),
    AIC = ifelse(ok, -2 * loglik + 2 * (p + 1), NA_real_),
    BIC = ifelse(ok, -2 * loglik + log(n) * (p + 1), NA_real_),
    deviance = ifelse(ok, rss, NA_real_),
    df.residual = ifelse(ok, df_res, NA_integer_),
    nobs = ifelse(ok, n, NA_integer_),
    stringsAsFactors = FALSE)
}

#' @rdname ols_fit_batch
#' @return `glance()` gives one row per model with `group` and broom's
#'   columns for [lm()] (`r.squared`, `adj.r.squared`, `sigma`, `statistic`,
#'   `p.value`, `df`, `logLik`, `AIC`, `BIC`, `deviance`, `df.residual`,
#'   `nobs`), as `broom::glance()` gives them for `lm()` on each group;
#'   `NA` for a model not fitted. R-squared and the F-test compare with the
#'   intercept-only model when the formula has an intercept and with the
#'   zero model when it has none, as [summary.lm()] does; for lists they are
#'   taken about the mean, as the routine takes them.
#' @export
glance.velquor_ols_batch <- function(x, ...) as_tidy(batch_glance(x))

#' @rdname ols_fit_batch
#' @param conf.int,conf.level For `tidy()`, whether to add confidence
#'   intervals (`conf.low`, `conf.high`) and their level.
#' @return `tidy()` gives one row per fitted model and estimated term, with
#'   `group`, `term`, `estimate`, `std.error`, `statistic`, `p.value`, each
#'   model with its own standard error (as `broom::tidy()` of `lm()` on each
#'   group; `pool = TRUE` uses the pooled one instead).
#' @export
tidy.velquor_ols_batch <- function(x, conf.int = FALSE, conf.level = 0.95, pool = FALSE, ...) {
  s <- summary.velquor_ols_batch(x, pool = pool)
  co <- s$coefficients
  m <- dim(co)[1L]
  terms <- dimnames(co)[[3L]]
  # Rows in the order group by group, term by term.
  est <- t(matrix(co[, 1L, ], m))
  keep <- !is.na(est)
  grp <- matrix(x$group, length(terms), m, byrow = TRUE)
  trm <- matrix(terms, length(terms), m)
  se <- t(matrix(co[, 2L, ], m))
  st <- t(matrix(co[, 3L, ], m))
  pv <- t(matrix(co[, 4L, ], m))
  out <- data.frame(group = grp[keep], term = trm[keep], estimate = est[keep],
                    std.error = se[keep], statistic = st[keep], p.value = pv[keep],
                    stringsAsFactors = FALSE)
  if (conf.int) {
    df <- if (pool) s$df.residual else t(matrix(s$df[, 2L], m, length(terms)))[keep]
    # An exact fit (no residual degree of freedom) has no interval: NaN, as
    # confint() of lm gives, without its warning for each such model.
    q <- rep(NaN, length(df))
    q[df > 0] <- stats::qt((1 + conf.level) / 2, df[df > 0])
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  as_tidy(out)
}
