# Methods for a batch of least-squares fits: one row per model in
# as.data.frame() and glance(), one row per model and term in tidy(), the
# coefficients as a matrix in coef(), and summary() with standard errors as
# summary(nlme::lmList()) gives them. The coefficients are computed when
# asked for, from the designs kept in the object, so that a plain batch
# costs only its statistics.

# Positions of the models that were fitted (a fit list has eight elements,
# the status list one, a left-out model none).
batch_fitted <- function(object) lengths(object$fits) == 8L

# The statistics of the routine as columns, one row per model; NA for the
# models not fitted.
batch_stats <- function(object) {
  fits <- object$fits
  m <- length(fits)
  ok <- batch_fitted(object)
  values <- matrix(NA_real_, 7L, m)
  if (any(ok)) values[, ok] <- matrix(unlist(fits[ok], use.names = FALSE), nrow = 8L)[-1L, ]
  status <- rep(NA, m)
  status[lengths(fits) > 0L] <- FALSE
  status[ok] <- TRUE
  p <- as.integer(rowSums(object$kept))
  p[is.na(object$nobs)] <- NA_integer_
  data.frame(group = object$group, ok = status, n = object$nobs, p = p,
             rss = values[3L, ], tss = values[4L, ], r_squared = values[5L, ],
             aic = values[6L, ], p_value = values[7L, ], reason = object$reason,
             stringsAsFactors = FALSE)
}

# The least-squares coefficients of each fitted model (a list of vectors in
# the order of its kept columns), each from the single fit's solve,
# ols_solve(): the same Cholesky kernels, with its scaling and refinement.
# In calls of about a quarter of a second, as the fits.
batch_betas <- function(x, y, n, p) {
  m <- length(x)
  if (m == 0L) return(list())
  one <- function(i) ols_solve(x[[i]], y[[i]])
  chunks <- chunk_indices(m, mean(batch_cost(n, p)))
  do.call(c, run_chunks(chunks, function(idx) lapply(idx, one), label = "coefficients"))
}

# Spreads per-model vectors over the kept columns of a models x terms
# matrix: the models that kept every column in one assignment.
spread_coef <- function(values, rows, kept, out) {
  if (!length(rows)) return(out)
  full <- rowSums(kept[rows, , drop = FALSE]) == ncol(kept)
  if (any(full)) {
    out[rows[full], ] <- matrix(unlist(values[full], use.names = FALSE),
                                ncol = ncol(kept), byrow = TRUE)
  }
  for (k in which(!full)) out[rows[k], kept[rows[k], ]] <- values[[k]]
  out
}

#' @rdname ols_fit_batch
#' @param object A batch of fits from `ols_fit_batch()`.
#' @return `coef()` gives a matrix with one row per model (named by the
#'   groups) and one column per coefficient, as `coef(nlme::lmList())` does:
#'   `NA` for a column aliased in that model's data and a whole row of `NA`
#'   for a model that could not be fitted.
#' @export
coef.velquor_ols_batch <- function(object, ...) {
  ok <- which(batch_fitted(object))
  p <- as.integer(rowSums(object$kept))
  out <- matrix(NA_real_, length(object$fits), length(object$coefnames),
                dimnames = list(object$group, object$coefnames))
  betas <- batch_betas(object$x[ok], object$y[ok], object$nobs[ok], p[ok])
  spread_coef(betas, ok, object$kept, out)
}

# Per fitted model: coefficients, unscaled standard errors (the square roots
# of the diagonal of (X'X)^-1), residual degrees of freedom and sigma.
batch_inference <- function(object) {
  ok <- which(batch_fitted(object))
  p <- as.integer(rowSums(object$kept))
  n <- object$nobs
  betas <- batch_betas(object$x[ok], object$y[ok], n[ok], p[ok])
  unscaled <- lapply(object$x[ok], unscaled_se)
  rss <- vapply(object$fits[ok], `[[`, 1, "rss")
  df <- n[ok] - p[ok]
  list(ok = ok, betas = betas, unscaled = unscaled, rss = rss, df = df,
       sigma = sqrt(rss / df))
}

#' @rdname ols_fit_batch
#' @param pool For `summary()`, whether the standard errors use the residual
#'   standard error pooled over the fitted models (`TRUE`, the default of
#'   `summary(nlme::lmList())`) or each model's own (`FALSE`, as
#'   `summary(lm())` on each group).
#' @return `summary()` gives an object of class
#'   `"summary.velquor_ols_batch"` with, as `summary(nlme::lmList())`,
#'   `coefficients` (an array models x statistics x terms: `Estimate`,
#'   `Std. Error`, `t value`, `Pr(>|t|)`), `sigma` (each model's residual
#'   standard error), `df` (a matrix of the rank, the residual degrees of
#'   freedom and the number of columns), `r.squared`, `adj.r.squared`,
#'   `pool`, and with `pool = TRUE` the pooled `RSE` and its `df.residual`
#'   (pooled over the fitted models; `lmList()` also pools groups with
#'   fewer than `p + 2` rows, which the routine does not fit).
#' @export
summary.velquor_ols_batch <- function(object, pool = TRUE, ...) {
  inf <- batch_inference(object)
  m <- length(object$fits)
  terms <- object$coefnames
  est <- spread_coef(inf$betas, inf$ok, object$kept,
                     matrix(NA_real_, m, length(terms)))
  unscaled <- spread_coef(inf$unscaled, inf$ok, object$kept,
                          matrix(NA_real_, m, length(terms)))
  sigma <- rep(NA_real_, m)
  sigma[inf$ok] <- inf$sigma
  df_res <- rep(NA_real_, m)
  df_res[inf$ok] <- inf$df
  out <- list(call = object$call, pool = pool, sigma = stats::setNames(sigma, object$group))
  if (pool) {
    rse <- sqrt(sum(inf$rss) / sum(inf$df))
    se <- unscaled * rse
    dfp <- sum(inf$df)
    pv <- 2 * stats::pt(abs(est / se), dfp, lower.tail = FALSE)
    out$RSE <- rse
    out$df.residual <- dfp
  } else {
    se <- unscaled * sigma
    pv <- 2 * stats::pt(abs(est / se), df_res, lower.tail = FALSE)
  }
  coefs <- array(c(est, se, est / se, pv), c(m, length(terms), 4L))
  coefs <- aperm(coefs, c(1L, 3L, 2L))
  dimnames(coefs) <- list(object$group, c("Estimate", "Std. Error", "t value", "Pr(>|t|)"),
                          terms)
  out$coefficients <- coefs
  stats_df <- batch_stats(object)
  p <- stats_df$p
  p[!stats_df$ok %in% TRUE] <- NA_integer_
  out$df <- cbind(p, df_res, length(terms))
  dimnames(out$df) <- list(object$group, NULL)
  gl <- batch_glance(object, stats_df)
  out$r.squared <- stats::setNames(gl$r.squared, object$group)
  out$adj.r.squared <- stats::setNames(gl$adj.r.squared, object$group)
  out$reason <- stats::setNames(object$reason, object$group)
  class(out) <- "summary.velquor_ols_batch"
  out
}

#' @rdname ols_fit_batch
#' @export
print.summary.velquor_ols_batch <- function(x, digits = max(3L, getOption("digits") - 3L),
                                            n_rows = 10L, ...) {
  print_call(x$call)
  coefs <- x$coefficients
  m <- dim(coefs)[1L]
  cat("Coefficients:\n")
  for (term in dimnames(coefs)[[3L]]) {
    cat("   ", term, "\n")
    rows <- seq_len(min(m, n_rows))
    tab <- matrix(coefs[rows, , term], length(rows), 4L,
                  dimnames = list(dimnames(coefs)[[1L]][rows], dimnames(coefs)[[2L]]))
    stats::printCoefmat(tab, digits = digits, na.print = "NA", has.Pvalue = TRUE,
                        P.values = TRUE, signif.legend = FALSE)
    if (m > n_rows) cat(sprintf("... %d more models\n", m - n_rows))
  }
  if (isTRUE(x$pool)) {
    cat("\nResidual standard error (pooled):", format(signif(x$RSE, digits)), "on",
        x$df.residual, "degrees of freedom\n")
  }
  failed <- which(!is.na(x$reason))
  if (length(failed)) {
    cat(sprintf("\nmodel could not be fitted for %d model%s:\n", length(failed),
                if (length(failed) == 1L) "" else "s"))
    show <- utils::head(failed, n_rows)
    cat(paste0("  ", names(x$reason)[show], ": ", x$reason[show], "\n"), sep = "")
  }
  invisible(x)
}

#' @rdname ols_fit_batch
#' @param coefficients For `as.data.frame()`, whether to add the
#'   coefficients as columns (named as in `coef()`).
#' @param row.names,optional Not used; present for compatibility with
#'   [as.data.frame()].
#' @return `as.data.frame()` gives one row per model with columns `group`,
#'   `ok` (`TRUE` fitted, `FALSE` could not be fitted, `NA` left out),
#'   `n` (rows used), `p` (columns estimated, after dropping aliased ones),
#'   `rss`, `tss`, `r_squared`, `aic`, `p_value` (`NA` for a model not
#'   fitted), `reason` (why a model could not be fitted, `NA` when it was)
#'   and, unless `coefficients = FALSE`, one column per coefficient.
#' @export
as.data.frame.velquor_ols_batch <- function(x, row.names = NULL, optional = FALSE, ...,
                                            coefficients = TRUE) {
  out <- batch_stats(x)
  if (coefficients && length(x$coefnames)) {
    b <- coef(x)
    rownames(b) <- NULL
    out <- cbind(out, as.data.frame(b, optional = TRUE))
  }
  out
}

#' @rdname ols_fit_batch
#' @return `nobs()` gives the number of rows each model used, named by the
#'   groups (`NA` for a model left out).
#' @importFrom stats nobs
#' @export
nobs.velquor_ols_batch <- function(object, ...) {
  stats::setNames(object$nobs, object$group)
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
    tss <- rep(NA_real_, length(n))
    tss[ok] <- vapply(object$y[ok], function(v) sum(as.double(v)^2), 1)
    r2 <- 1 - rss / tss
  }
  df_num <- p - intercept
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
glance.velquor_ols_batch <- function(x, ...) batch_glance(x)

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
    q <- stats::qt((1 + conf.level) / 2, df)
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  out
}

#' @rdname ols_fit_batch
#' @param digits The number of significant digits to print.
#' @param n_rows The number of models to list when printing.
#' @export
print.velquor_ols_batch <- function(x, digits = max(3L, getOption("digits") - 3L),
                                    n_rows = 10L, ...) {
  print_call(x$call)
  df <- batch_stats(x)
  k <- nrow(df)
  fitted <- sum(df$ok, na.rm = TRUE)
  failed <- sum(!df$ok, na.rm = TRUE)
  empty <- sum(is.na(df$ok))
  cat(sprintf("Ordinary least squares fits of %d model%s: %d fitted", k,
              if (k == 1L) "" else "s", fitted))
  if (failed) cat(sprintf(", %d could not be fitted", failed))
  if (empty) cat(sprintf(", %d left out (NULL)", empty))
  cat("\n")
  used <- sum(df$n, na.rm = TRUE)
  cat(sprintf("%d observation%s used\n", used, if (used == 1) "" else "s"))
  dropped <- batch_dropped(x$na.action)
  if (dropped > 0) {
    cat(sprintf("  (%d observation%s deleted due to missingness)\n", dropped,
                if (dropped == 1) "" else "s"))
  }
  if (k == 0L) return(invisible(x))
  if (fitted > 1L) {
    r2 <- stats::quantile(df$r_squared, na.rm = TRUE, names = FALSE)
    cat("R-squared: min", format(signif(r2[1], digits)),
        "  median", format(signif(r2[3], digits)),
        "  max", format(signif(r2[5], digits)), "\n")
  }
  if (failed) {
    bad <- which(!is.na(df$ok) & !df$ok)
    if (failed == 1L) {
      cat(sprintf("model could not be fitted for group: %s, %s\n", df$group[bad], df$reason[bad]))
    } else {
      cat(sprintf("model could not be fitted for %d groups:\n", failed))
      show <- utils::head(bad, 10L)
      cat(paste0("  ", df$group[show], ": ", df$reason[show], "\n"), sep = "")
      if (failed > 10L) cat("  ...\n")
    }
  }
  cat("\n")
  df$reason <- NULL
  print(utils::head(df, n_rows), digits = digits, row.names = FALSE)
  if (k > n_rows) cat(sprintf("... %d more models: use as.data.frame()\n", k - n_rows))
  invisible(x)
}

# The number of rows left out for missing values: the length of an
# na.action record (formula interface) or the count kept by the list one.
batch_dropped <- function(na_action) {
  if (is.null(na_action)) return(0L)
  if (inherits(na_action, c("omit", "exclude"))) return(length(na_action))
  as.integer(sum(na_action))
}
