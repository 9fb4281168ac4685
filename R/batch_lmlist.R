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

# Each fitted model's coefficients of its kept columns (NULL for the others).
batch_kept_coef <- function(object) {
  ok <- which(batch_fitted(object))
  p <- as.integer(rowSums(object$kept))
  out <- vector("list", length(object$fits))
  out[ok] <- batch_betas(object$x[ok], object$y[ok], object$nobs[ok], p[ok])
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
  if (!is.null(object$codes)) {
    # Rows were taken group by group, each group's in the order of the data.
    rows <- unlist(split(seq_along(object$codes), factor(object$codes, seq_along(n))),
                   use.names = FALSE)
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

batch_fitted_values <- function(object, beta = batch_kept_coef(object)) {
  lapply(seq_along(beta), function(i) {
    if (is.null(beta[[i]])) NULL else drop(object$x[[i]] %*% beta[[i]])
  })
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
  f <- batch_fitted_values(object)
  # The responses kept are less the offset, as the fits are.
  r <- lapply(seq_along(f), function(i) if (is.null(f[[i]])) NULL else object$y[[i]] - f[[i]])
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
  beta <- batch_kept_coef(object)
  s2 <- sigma(object)^2
  nm <- object$coefnames
  out <- lapply(seq_along(beta), function(i) {
    if (is.null(beta[[i]])) return(NULL)
    x <- object$x[[i]]
    # tol = 0: the kept columns are of full rank, none may be pivoted away.
    u <- if (ncol(x)) chol2inv(qr.R(qr(x, tol = 0))) else matrix(0, 0L, 0L)
    v <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
    kept <- object$kept[i, ]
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
#' @export
predict.velquor_ols_batch <- function(object, newdata, ...) {
  if (...length()) check_dots(..., fun = "predict")
  if (missing(newdata) || is.null(newdata)) return(fitted(object))
  cf <- coef(object)
  # An aliased column adds nothing to the predictions, as in predict.lm().
  fitted_rows <- batch_fitted(object)
  cf[fitted_rows, ][is.na(cf[fitted_rows, ])] <- 0
  if (is.null(object$terms)) {
    if (!is.list(newdata) || length(newdata) != length(object$fits)) {
      abort("`newdata` of a batch of lists must be a list of %d design matrices",
            length(object$fits))
    }
    out <- lapply(seq_along(newdata), function(i) {
      x <- check_design(newdata[[i]], "each element of `newdata`")
      if (ncol(x) != ncol(cf)) abort("the designs of `newdata` must have %d columns", ncol(cf))
      drop(x %*% cf[i, ])
    })
    return(stats::setNames(unlist(out, use.names = FALSE), rep(object$group, lengths(out))))
  }
  newdata <- as.data.frame(newdata)
  tt <- stats::delete.response(object$terms)
  mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  x <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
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
