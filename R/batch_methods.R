# Methods for a batch of least-squares fits: one row per model in
# as.data.frame() and glance(), one row per model and term in tidy(), the
# coefficients as a matrix in coef(), and summary() with standard errors as
# summary(nlme::lmList()) gives them. The coefficients are computed when
# asked for, from the designs kept in the object, so that a plain batch
# costs only its statistics.

# Whether each model was fitted.
batch_fitted <- function(object) object$stats$ok %in% TRUE

# The number of models of a batch.
batch_size <- function(object) length(object$group)

# The designs (reduced to their kept columns) and responses of the models
# `i` as fitted, as lists: the one way the methods read a batch's data. A
# batch of lists holds them so; a formula batch holds the design and
# response of the data with each group's rows (`order`, `first`, `size`),
# and the lists are cut from them in one reordering.
batch_designs <- function(object, i) {
  d <- object$data
  if (is.null(d$order)) return(list(x = d$x[i], y = d$y[i]))
  if (!length(i)) return(list(x = list(), y = list()))
  rows <- group_rows(d$order, d$first, d$size, i)
  codes <- rep.int(seq_along(i), d$size[i])
  parts <- split_groups(d$x[rows, , drop = FALSE], d$y[rows], codes, length(i))
  aliased <- object$aliased[i, , drop = FALSE]
  for (k in which(.rowSums(aliased, nrow(aliased), ncol(aliased)) > 0)) {
    parts$x[[k]] <- parts$x[[k]][, !aliased[k, ], drop = FALSE]
  }
  list(x = parts$x, y = parts$y)
}

# The statistics of the routine as columns, one row per model; NA for the
# models not fitted.
batch_stats <- function(object) {
  s <- object$stats
  p <- as.integer(rowSums(!object$aliased))
  p[is.na(object$nobs)] <- NA_integer_
  data.frame(group = object$group, ok = s$ok, n = object$nobs, p = p,
             rss = s$rss, tss = s$tss, r_squared = s$r_squared,
             aic = s$aic, p_value = s$p_value, reason = object$reason,
             stringsAsFactors = FALSE)
}

# The batch's table of statistics as as.data.frame() and print() show it:
# the routine's, with summary.lm's R-squared and F-test p-value for models
# without an intercept (the routine's compare with the intercept-only
# model) and the total sum of squares about zero that it is measured
# against, and `aic` that of AIC(), which counts the error variance's
# parameter (the routine's plus 2).
batch_table <- function(object) {
  df <- batch_stats(object)
  df$aic <- df$aic + 2
  if (isFALSE(object$intercept)) {
    gl <- batch_glance(object, df)
    ok <- df$ok %in% TRUE
    df$r_squared[ok] <- gl$r.squared[ok]
    df$p_value[ok] <- gl$p.value[ok]
    # The total beside that R-squared is the one it is measured against.
    df$tss[ok] <- batch_tss_zero(object, ok)[ok]
  }
  if (isTRUE(object$intercept)) {
    # A model left with its intercept alone has nothing to test, as for
    # summary.lm(): R-squared 0 (not the routine's rounding of 1 - RSS/TSS)
    # and no F-test.
    alone <- df$ok %in% TRUE & df$p == 1L
    df$r_squared[alone] <- 0
    df$p_value[alone] <- NA_real_
  }
  df
}

# The least-squares coefficients of each fitted model (a list of vectors in
# the order of its kept columns), each from the solve of a single fit,
# ols_solve() with its scaling and refinement, so that a model of a batch
# has the coefficients it has alone.
# In calls of about a quarter of a second, as the fits.
# `also` models of `width` columns were solved together already (they count
# towards the models solved together).
batch_betas <- function(x, y, n, p, also = 0L, width = NA_integer_) {
  m <- length(x)
  if (m == 0L) return(list())
  # Many small well-conditioned models are solved together (batch_ordered.R).
  out <- vector("list", m)
  for (q in unique(p)) {
    i <- which(p == q)
    out[i] <- batch_betas_together(x[i], y[i], n[i], q, also = if (q %in% width) also else 0L)
  }
  rest <- which(vapply(out, is.null, NA))
  if (!length(rest)) return(out)
  one <- function(i) ols_solve(x[[i]], y[[i]])
  chunks <- chunk_indices(length(rest), mean(batch_cost(n[rest], p[rest])))
  out[rest] <- do.call(c, run_chunks(chunks, function(idx) lapply(rest[idx], one),
                                     label = "coefficients"))
  out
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
  out <- object$beta
  if (is.null(out)) out <- matrix(NA_real_, batch_size(object), length(object$coef_names))
  dimnames(out) <- list(object$group, object$coef_names)
  rest <- batch_unsolved(object)
  spread_coef(batch_solve(object, rest), rest, !object$aliased, out)
}

# The fitted models whose coefficients the batch does not hold.
batch_unsolved <- function(object) {
  ok <- batch_fitted(object)
  if (!is.null(object$beta)) ok <- ok & is.na(object$beta[, 1L])
  which(ok)
}

# The coefficients of the kept columns of the fitted models `i` that the
# batch does not hold, solved now (batch_betas()).
batch_solve <- function(object, i, designs = batch_designs(object, i)) {
  p <- as.integer(rowSums(!object$aliased))
  held <- if (is.null(object$beta)) 0L else sum(!is.na(object$beta[, 1L]))
  batch_betas(designs$x, designs$y, object$nobs[i], p[i], also = held,
              width = ncol(object$aliased))
}

# Per fitted model: coefficients, unscaled standard errors (the square roots
# of the diagonal of (X'X)^-1), residual degrees of freedom and sigma.
batch_inference <- function(object) {
  ok <- which(batch_fitted(object))
  p <- as.integer(rowSums(!object$aliased))
  n <- object$nobs
  designs <- batch_designs(object, ok)
  betas <- batch_kept_coef(object, designs)[ok]
  unscaled <- lapply(designs$x, unscaled_se)
  rss <- object$stats$rss[ok]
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
#'   (pooled over the fitted models, as `lmList()` pools them).
#' @export
summary.velquor_ols_batch <- function(object, pool = TRUE, ...) {
  inf <- batch_inference(object)
  m <- batch_size(object)
  terms <- object$coef_names
  est <- spread_coef(inf$betas, inf$ok, !object$aliased,
                     matrix(NA_real_, m, length(terms)))
  unscaled <- spread_coef(inf$unscaled, inf$ok, !object$aliased,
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
#'   fitted; `aic` is [AIC()] of the model's `lm()` fit, 2 more than the
#'   routine's own criterion in `stats`, and for a formula without intercept
#'   `tss` is about zero and `r_squared` and `p_value` are [summary.lm()]'s, against the zero
#'   model, as print() shows them too), `reason` (why a model could not be fitted, `NA` when it was)
#'   and, unless `coefficients = FALSE`, one column per coefficient.
#' @export
as.data.frame.velquor_ols_batch <- function(x, row.names = NULL, optional = FALSE, ...,
                                            coefficients = TRUE) {
  out <- batch_table(x)
  if (coefficients && length(x$coef_names)) {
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

#' @rdname ols_fit_batch
#' @param digits The number of significant digits to print.
#' @param n_rows The number of models to list when printing.
#' @export
print.velquor_ols_batch <- function(x, digits = max(3L, getOption("digits") - 3L),
                                    n_rows = 10L, ...) {
  print_call(x$call)
  df <- batch_table(x)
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

# The methods of nlme::lmList() fits, for a batch: fitted values and
# residuals in the order of the data, each group's sigma, residual sum of
# squares and degrees of freedom, predictions for new data by group, each
# group's covariance and confidence intervals (as lm() on the group gives
# them), the pooled log-likelihood, and the formula with its `| g`. All come
# from the designs and responses kept in the batch and its coefficients.

#' Methods of a batch as nlme::lmList() has them
#'
#' A batch of [ols_fit_batch()] answers the methods of an [nlme::lmList()]
#' fit with their values: each group's model is the `lm()` fit to that
#' group's rows.
#'
#' * `fitted()`, `residuals()`: one value per row used, in the order of the
#'   data for a formula batch (padded with `NA` for rows left out by
#'   [na.exclude()]) and model after model for lists, named by the group of
#'   the row; `NA` for the rows of a model not fitted.
#' * `sigma()`, `deviance()`, `df.residual()`: each model's residual standard
#'   error, residual sum of squares and residual degrees of freedom, named by
#'   the groups (`NA` for a model not fitted).
#' * `predict()`: without `newdata`, the fitted values. With a data frame
#'   `newdata` holding the grouping variable, each row is predicted by its
#'   group's model, in the order of the rows; without it, as for `lmList`,
#'   each row by every model, model after model. For a batch of lists,
#'   `newdata` is a list of design matrices, one per model.
#' * `vcov()`, `confint()`: for each model, a list element named by the
#'   group with what `vcov()` and `confint()` give for the `lm()` fit of the
#'   group (`NA` rows for aliased columns, `NULL` for a model not fitted).
#' * `logLik()`: the log-likelihood of all the models with one pooled
#'   residual variance (`pool = TRUE`, as `lmList`'s default) or the sum of
#'   the models' own (`pool = FALSE`); an error when some model was not
#'   fitted, as for `lmList`.
#' * `formula()`: the model formula with its grouping, `y ~ x | g`, as for
#'   `lmList`.
#' * `update()`: the batch fitted again with the call's arguments changed;
#'   `formula.` updates the model formula within the groups (`. ~ . - x`),
#'   or also the grouping when it ends in `| g`.
#'
#' @param object,x A batch from [ols_fit_batch()].
#' @param newdata For `predict()`: new data (see above).
#' @param parm,level For `confint()`: the coefficients (all by default) and
#'   the confidence level.
#' @param pool For `logLik()`: whether the models share one residual
#'   variance.
#' @param ... Not used.
#' @return See above.
#' @examples
#' b <- ols_fit_batch(weight ~ Time | Chick, data = ChickWeight)
#' head(fitted(b))
#' head(sigma(b))
#' predict(b, newdata = data.frame(Time = 21, Chick = c("1", "2")))
#' confint(b)[["1"]]
#' logLik(b)
#' formula(b)
#' @name batch_lmlist
NULL

# Each fitted model's coefficients of its kept columns (NULL for the
# others); `designs` the data of all fitted models when at hand.
batch_kept_coef <- function(object, designs = NULL) {
  ok <- which(batch_fitted(object))
  out <- vector("list", batch_size(object))
  rest <- batch_unsolved(object)
  held <- setdiff(ok, rest)
  if (length(held)) {
    b <- object$beta[held, , drop = FALSE]
    out[held] <- split.default(t(b), rep(seq_along(held), each = ncol(b)))
  }
  if (length(rest)) {
    d <- if (is.null(designs)) batch_designs(object, rest) else
      lapply(designs, `[`, match(rest, ok))
    out[rest] <- batch_solve(object, rest, d)
  }
  out
}

# Per model values (a list, NULL for models not fitted, each as long as the
# model's rows) put back in the order of the data's rows, named by group.
batch_by_row <- function(object, values) {
  n <- object$nobs
  n[is.na(n)] <- 0L
  filled <- lapply(seq_along(values), function(i) {
    if (is.null(values[[i]])) rep(NA_real_, n[i]) else as.vector(values[[i]])
  })
  v <- unlist(filled, use.names = FALSE)
  groups <- rep(object$group, n)
  rows <- object$data$order
  if (!is.null(rows)) {
    # Rows were taken group by group, each group's in the order of the data.
    out <- numeric(length(v))
    out[rows] <- v
    g <- character(length(v))
    g[rows] <- groups
    names(out) <- g
    return(stats::naresid(object$na.action, out))
  }
  names(v) <- groups
  v
}

# The fitted values of each model (NULL for a model not fitted), and its
# response when `response` is TRUE (as attribute "y").
batch_fitted_values <- function(object, response = FALSE) {
  ok <- which(batch_fitted(object))
  designs <- batch_designs(object, ok)
  beta <- batch_kept_coef(object, designs)
  out <- vector("list", batch_size(object))
  out[ok] <- lapply(seq_along(ok), function(k) drop(designs$x[[k]] %*% beta[[ok[k]]]))
  if (response) {
    y <- vector("list", batch_size(object))
    y[ok] <- designs$y
    attr(out, "y") <- y
  }
  out
}

#' @rdname batch_lmlist
#' @export
fitted.velquor_ols_batch <- function(object, ...) {
  if (...length()) check_dots(..., fun = "fitted")
  f <- batch_by_row(object, batch_fitted_values(object))
  if (!is.null(object$offset)) f <- f + stats::naresid(object$na.action, object$offset)
  f
}

#' @rdname batch_lmlist
#' @export
residuals.velquor_ols_batch <- function(object, ...) {
  if (...length()) check_dots(..., fun = "residuals")
  f <- batch_fitted_values(object, response = TRUE)
  y <- attr(f, "y")
  # The responses kept are less the offset, as the fits are.
  r <- lapply(seq_along(f), function(i) if (is.null(f[[i]])) NULL else y[[i]] - f[[i]])
  batch_by_row(object, r)
}

#' @rdname batch_lmlist
#' @export
deviance.velquor_ols_batch <- function(object, ...) {
  if (...length()) check_dots(..., fun = "deviance")
  stats::setNames(batch_stats(object)$rss, object$group)
}

#' @rdname batch_lmlist
#' @export
df.residual.velquor_ols_batch <- function(object, ...) {
  if (...length()) check_dots(..., fun = "df.residual")
  s <- batch_stats(object)
  stats::setNames(ifelse(s$ok %in% TRUE, s$n - s$p, NA_integer_), object$group)
}

#' @rdname batch_lmlist
#' @export
sigma.velquor_ols_batch <- function(object, ...) {
  if (...length()) check_dots(..., fun = "sigma")
  sqrt(deviance(object) / df.residual(object))
}

#' @rdname batch_lmlist
#' @export
vcov.velquor_ols_batch <- function(object, ...) {
  if (...length()) check_dots(..., fun = "vcov")
  ok <- batch_fitted(object)
  designs <- vector("list", batch_size(object))
  designs[ok] <- batch_designs(object, which(ok))$x
  s2 <- sigma(object)^2
  nm <- object$coef_names
  out <- lapply(seq_along(designs), function(i) {
    if (!ok[i]) return(NULL)
    x <- designs[[i]]
    # tol = 0: the kept columns are of full rank, none may be pivoted away.
    u <- if (ncol(x)) chol2inv(qr.R(qr(x, tol = 0))) else matrix(0, 0L, 0L)
    v <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
    kept <- !object$aliased[i, ]
    v[kept, kept] <- u * s2[i]
    v
  })
  names(out) <- object$group
  out
}

#' @rdname batch_lmlist
#' @export
confint.velquor_ols_batch <- function(object, parm, level = 0.95, ...) {
  if (...length()) check_dots(..., fun = "confint")
  cf <- coef(object)
  v <- vcov(object)
  df <- df.residual(object)
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  pct <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3), "%")
  all_parm <- missing(parm)
  out <- lapply(seq_along(v), function(i) {
    if (is.null(v[[i]])) return(NULL)
    ses <- sqrt(diag(v[[i]]))
    pnames <- names(ses)
    p <- if (all_parm) pnames else if (is.numeric(parm)) pnames[parm] else parm
    ci <- array(NA_real_, dim = c(length(p), 2L), dimnames = list(p, pct))
    # An exact fit has no interval: NaN, as from confint() of lm, without
    # its warning.
    ci[] <- cf[i, p] + ses[p] %o% if (df[i] > 0) stats::qt(a, df[i]) else c(NaN, NaN)
    ci
  })
  names(out) <- object$group
  out
}

#' @rdname batch_lmlist
#' @param REML Not supported: `FALSE` only.
#' @export
logLik.velquor_ols_batch <- function(object, REML = FALSE, pool = TRUE, ...) {
  if (...length()) check_dots(..., fun = "logLik")
  if (!isFALSE(REML)) abort("the restricted log-likelihood of a batch is not available")
  s <- batch_stats(object)
  if (!all(s$ok %in% TRUE)) abort("log-likelihood not available with models not fitted")
  n <- as.numeric(s$n)
  if (pool) {
    nn <- sum(n)
    val <- -nn * (log(2 * pi) + 1 - log(nn) + log(sum(s$rss))) / 2
    return(structure(val, nall = nn, nobs = nn, df = sum(s$p) + 1, class = "logLik"))
  }
  val <- sum(-n * (log(2 * pi) + 1 - log(n) + log(s$rss)) / 2)
  structure(val, nobs = sum(n), df = sum(s$p + 1), class = "logLik")
}

#' @rdname batch_lmlist
#' @export
formula.velquor_ols_batch <- function(x, ...) {
  if (is.null(x$terms)) abort("a batch of lists has no formula")
  f <- stats::formula(x$terms)
  if (!is.null(x$group_expr)) f[[3L]] <- call("|", f[[3L]], x$group_expr)
  f
}

#' @rdname batch_lmlist
#' @param formula.,evaluate For `update()`: as for [stats::update()].
#' @export
update.velquor_ols_batch <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (!missing(formula.)) {
    # The model within the groups is updated apart from its grouping, which
    # update.formula() would take for part of the model.
    if (is.null(object$terms)) abort("a batch of lists has no formula")
    f <- stats::formula(object$terms)
    rhs <- formula.[[length(formula.)]]
    group <- if (is.null(call$group)) object$group_expr
    if (is.call(rhs) && identical(rhs[[1L]], as.name("|"))) {
      group <- rhs[[3L]]
      formula.[[length(formula.)]] <- rhs[[2L]]
      call$group <- NULL
    }
    f <- stats::update.formula(f, formula.)
    if (!is.null(group)) f[[3L]] <- call("|", f[[3L]], group)
    call$formula <- f
  }
  extras <- match.call(expand.dots = FALSE)$...
  for (a in names(extras)) call[[a]] <- extras[[a]]
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname batch_lmlist
#' @export
predict.velquor_ols_batch <- function(object, newdata, ...) {
  if (...length()) check_dots(..., fun = "predict")
  if (missing(newdata) || is.null(newdata)) return(fitted(object))
  cf <- coef(object)
  # An aliased column adds nothing to the predictions, as in predict.lm().
  fitted_rows <- batch_fitted(object)
  cf[fitted_rows, ][is.na(cf[fitted_rows, ])] <- 0
  if (is.null(object$terms)) {
    if (!is.list(newdata) || length(newdata) != batch_size(object)) {
      abort("`newdata` of a batch of lists must be a list of %d design matrices",
            batch_size(object))
    }
    out <- lapply(seq_along(newdata), function(i) {
      x <- check_design(newdata[[i]], "each element of `newdata`")
      if (ncol(x) != ncol(cf)) abort("the designs of `newdata` must have %d columns", ncol(cf))
      drop(x %*% cf[i, ])
    })
    return(stats::setNames(unlist(out, use.names = FALSE), rep(object$group, lengths(out))))
  }
  newdata <- as.data.frame(newdata)
  x <- new_design(object, newdata, stats::na.pass)$x
  g <- tryCatch(eval(object$group_expr, newdata, environment(object$terms)),
                error = function(e) NULL)
  if (is.null(g) || length(g) != nrow(x)) {
    # As lmList: every model predicts every row.
    out <- lapply(seq_len(nrow(cf)), function(i) drop(x %*% cf[i, ]))
    return(stats::setNames(unlist(out, use.names = FALSE), rep(object$group, each = nrow(x))))
  }
  g <- as.character(g)
  i <- match(g, object$group)
  if (anyNA(i[!is.na(g)])) {
    abort("`newdata` has groups the batch has no model for: %s",
          paste(unique(g[!is.na(g) & is.na(i)]), collapse = ", "))
  }
  stats::setNames(rowSums(x * cf[i, , drop = FALSE]), g)
}
