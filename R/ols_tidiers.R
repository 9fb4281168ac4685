# broom's tidy(), glance() and augment() for least-squares fits.

#' @rdname ols_methods
#' @export
tidy.velquor_ols <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  if (...length()) check_dots(..., fun = "tidy")
  need_fit(x)
  s <- summary(x)$coefficients
  cf <- coef(x)
  out <- data.frame(term = names(cf), estimate = unname(cf), std.error = NA_real_,
                    statistic = NA_real_, p.value = NA_real_, stringsAsFactors = FALSE)
  rows <- match(rownames(s), out$term)
  out$std.error[rows] <- s[, 2L]
  out$statistic[rows] <- s[, 3L]
  out$p.value[rows] <- s[, 4L]
  if (conf.int) {
    ci <- confint(x, level = conf.level)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  as_tidy(out)
}

#' @rdname ols_methods
#' @export
glance.velquor_ols <- function(x, ...) {
  if (...length()) check_dots(..., fun = "glance")
  need_fit(x)
  s <- summary(x)
  fs <- s$fstatistic
  int_only <- nrow(s$coefficients) == 1L
  has_f <- !int_only && !is.null(fs)
  ll <- stats::logLik(x)
  as_tidy(data.frame(r.squared = s$r.squared, adj.r.squared = s$adj.r.squared, sigma = s$sigma,
             statistic = if (has_f) unname(fs["value"]) else NA_real_,
             p.value = if (has_f) {
               unname(stats::pf(fs["value"], fs["numdf"], fs["dendf"], lower.tail = FALSE))
             } else NA_real_,
             df = if (has_f) unname(fs["numdf"]) else NA_real_,
             logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll),
             deviance = x$rss, df.residual = x$df.residual, nobs = x$nobs))
}

#' @rdname ols_methods
#' @export
augment.velquor_ols <- function(x, data = NULL, newdata = NULL, se_fit = FALSE,
                                interval = c("none", "confidence", "prediction"),
                                level = 0.95, ...) {
  if (...length()) check_dots(..., fun = "augment")
  need_fit(x)
  interval <- match.arg(interval)
  if (!is.null(newdata)) {
    df <- augment_frame(newdata)
    pred <- predict(x, newdata = newdata, se.fit = se_fit, interval = interval, level = level)
    df <- add_predictions(df, pred, se_fit, interval)
    y <- response_of(x, newdata)
    if (!is.null(y)) df$.resid <- unname(y - df$.fitted)
    return(as_tidy(df))
  }
  if (is.null(data)) {
    data <- x$model
    if (is.null(data)) {
      data <- x$x
      colnames(data) <- x$coef_names
    }
  }
  df <- augment_frame(data)
  # The rows used, those of weight zero included.
  n_used <- NROW(x$y)
  padded <- !is.null(x$na.action) && nrow(df) != n_used
  pick <- function(v) if (padded) stats::naresid(x$na.action, v) else v
  if (nrow(df) != length(pick(numeric(n_used)))) {
    abort("`data` must have the %d rows the model was fitted to", n_used)
  }
  xk <- kept_x(x)
  q <- unscaled_cov(x)
  f <- fitted_used(x)
  df <- add_predictions(df, list(fit = f), FALSE, "none", pick = pick)
  if (interval != "none" || se_fit) {
    ip <- row_variances(xk, q$qr) * sigma2(x)
    if (interval != "none") {
      tfrac <- stats::qt((1 - level) / 2, x$df.residual)
      # A new response at a fitted row has variance sigma^2 / weight.
      pv <- if (is.null(x$weights)) sigma2(x) else sigma2(x) / x$weights
      hwid <- tfrac * switch(interval, confidence = sqrt(ip), prediction = sqrt(ip + pv))
      df$.lower <- unname(pick(f + hwid))
      df$.upper <- unname(pick(f - hwid))
    }
    if (se_fit) df$.se.fit <- unname(pick(sqrt(ip)))
  }
  df$.resid <- unname(pick(residuals_used(x)))
  infl <- influence_measures(x, weighted_residuals(x), q$qr)
  # Rows of weight zero have no influence on the fit: leverage 0, Cook's
  # distance 0, the fit's own sigma when left out, no standardized residual.
  pos <- positive_rows(x)
  fill <- function(v, value) {
    if (is.null(pos)) return(v)
    out <- rep(value, length(pos))
    out[pos] <- v
    out
  }
  df$.hat <- unname(pick(fill(infl$hat, 0)))
  df$.sigma <- unname(pick(fill(infl$sigma, sqrt(sigma2(x)))))
  df$.cooksd <- unname(pick(fill(infl$cooksd, 0)))
  df$.std.resid <- unname(pick(fill(infl$std.resid, NA_real_)))
  as_tidy(df)
}

# broom's data frames keep meaningful row names as a first column.
augment_frame <- function(data) {
  if (is.matrix(data)) {
    if (is.null(colnames(data))) colnames(data) <- paste0("x", seq_len(ncol(data)))
  }
  rn <- rownames(data)
  df <- as.data.frame(data, stringsAsFactors = FALSE)
  auto <- is.null(rn) || identical(rn, as.character(seq_len(nrow(df))))
  rownames(df) <- NULL
  if (!auto) df <- cbind(data.frame(.rownames = rn, stringsAsFactors = FALSE), df)
  df
}

add_predictions <- function(df, pred, se_fit, interval, pick = identity) {
  fit <- if (is.list(pred)) pred$fit else pred
  if (is.matrix(fit)) {
    df$.fitted <- unname(pick(fit[, "fit"]))
    df$.lower <- unname(pick(fit[, "lwr"]))
    df$.upper <- unname(pick(fit[, "upr"]))
  } else {
    df$.fitted <- unname(pick(fit))
  }
  if (se_fit) df$.se.fit <- unname(pick(pred$se.fit))
  df
}

# The response in new data, when it is there.
response_of <- function(x, newdata) {
  if (is.null(x$terms) || !is.data.frame(newdata)) return(NULL)
  lhs <- x$terms[[2L]]
  if (!all(all.vars(lhs) %in% names(newdata))) return(NULL)
  y <- eval(lhs, newdata, environment(x$terms))
  if (is.numeric(y)) y else NULL
}
