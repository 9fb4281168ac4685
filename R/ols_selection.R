# Model selection for least-squares fits, as stats gives it for lm:
# extractAIC(), drop1() and add1(), which step() uses.

#' @rdname ols_methods
#' @param fit For `extractAIC()`: a fit of [ols_fit()].
#' @param k For `extractAIC()`: the penalty per degree of freedom.
#' @export
extractAIC.velquor_ols <- function(fit, scale = 0, k = 2, ...) {
  need_fit(fit)
  # As extractAIC.lm(): n counts every row used, those of weight zero too.
  n <- NROW(fit$y)
  edf <- n - fit$df.residual
  dev <- if (scale > 0) fit$rss / scale - n else n * log(fit$rss / n)
  c(edf, dev + k * edf)
}

#' @rdname ols_methods
#' @param scope For `drop1()`: the terms to drop (a formula or term labels;
#'   by default every term that can be dropped); for `add1()`: the terms to
#'   add, a formula such as `~ . + x3 + x4` or term labels.
#' @param all.cols For `drop1()`: as for [drop1.lm()], whether the columns of
#'   the other terms include aliased ones.
#' @export
drop1.velquor_ols <- function(object, scope, scale = 0, all.cols = TRUE,
                              test = c("none", "Chisq", "F"), k = 2, ...) {
  need_fit(object)
  ols_check_exact(object)
  x <- object$x
  n <- nrow(x)
  asgn <- attr(x, "assign")
  tl <- attr(terms(object), "term.labels")
  if (missing(scope)) {
    scope <- stats::drop.scope(object)
  } else {
    if (!is.character(scope)) {
      scope <- attr(stats::terms(stats::update.formula(object, scope)), "term.labels")
    }
    if (!all(match(scope, tl, 0L) > 0L)) abort("`scope` is not a subset of the term labels")
  }
  ndrop <- match(scope, tl)
  kept <- which(!object$aliased)
  dfs <- RSS <- numeric(length(scope))
  for (i in seq_along(scope)) {
    jj <- setdiff(if (all.cols) seq_len(ncol(x)) else kept, which(asgn == ndrop[i]))
    z <- ols_sub_fit(x[, jj, drop = FALSE], object$y, object$weights, object$offset)
    dfs[i] <- z$rank
    RSS[i] <- z$rss
  }
  ols_term_table(c("<none>", scope), c(object$p, dfs), c(object$rss, RSS), n, scale, k,
             match.arg(test), object$df.residual, drop = TRUE,
             head = c("Single term deletions", "\nModel:", deparse(stats::formula(object)),
                      if (scale > 0) paste("\nscale: ", format(scale), "\n")))
}

#' @rdname ols_methods
#' @export
add1.velquor_ols <- function(object, scope, scale = 0, test = c("none", "Chisq", "F"),
                             x = NULL, k = 2, ...) {
  need_fit(object)
  ols_check_exact(object)
  if (missing(scope) || is.null(scope)) abort("no terms in `scope`")
  if (!is.character(scope)) scope <- stats::add.scope(object, stats::update.formula(object, scope))
  if (!length(scope)) abort("no terms in `scope` for adding to the model")
  old_terms <- attr(terms(object), "term.labels")
  add_rhs <- eval(str2lang(paste("~ . +", paste(scope, collapse = "+"))))
  Terms <- stats::terms(stats::update.formula(object, add_rhs))
  y <- object$y
  if (is.null(x)) {
    # The model frame of every variable of the scope: rows missing any of
    # them are left out of every fit of the table, as add1.lm() leaves them.
    m <- ols_scope_frame(object, Terms)
    x <- stats::model.matrix(Terms, m, contrasts.arg = object$contrasts)
    offset <- stats::model.offset(m)
    wt <- stats::model.weights(m)
    oldn <- length(y)
    y <- stats::model.response(m, "numeric")
    ols_check_refit_frame(object, m, x, y)
    if (length(y) < oldn) {
      warning(sprintf(ngettext(length(y), "using the %d/%d row from a combined fit",
                               "using the %d/%d rows from a combined fit"), length(y), oldn),
              call. = FALSE)
    }
  } else {
    wt <- object$weights
    offset <- object$offset
  }
  n <- nrow(x)
  labels <- attr(Terms, "term.labels")
  asgn <- attr(x, "assign")
  ousex <- match(asgn, match(old_terms, labels), 0L) > 0L
  if (attr(terms(object), "intercept")) ousex[1L] <- TRUE
  base <- ols_sub_fit(x[, ousex, drop = FALSE], y, wt, offset)
  dfs <- base$rank
  RSS <- base$rss
  sorted <- vapply(strsplit(labels, ":", fixed = TRUE),
                   function(v) paste(sort(v), collapse = ":"), "")
  for (tt in scope) {
    stt <- paste(sort(strsplit(tt, ":")[[1L]]), collapse = ":")
    usex <- match(asgn, match(stt, sorted), 0L) > 0L
    z <- ols_sub_fit(x[, usex | ousex, drop = FALSE], y, wt, offset)
    dfs <- c(dfs, z$rank)
    RSS <- c(RSS, z$rss)
  }
  ols_term_table(c("<none>", scope), dfs, RSS, n, scale, k, match.arg(test), object$df.residual,
             drop = FALSE,
             head = c("Single term additions", "\nModel:", deparse(stats::formula(object)),
                      if (scale > 0) paste("\nscale: ", format(scale), "\n")))
}

# drop1.lm()'s and add1.lm()'s warning: model selection on an exact fit.
ols_check_exact <- function(object) {
  f <- fitted_used(object)
  r <- residuals_used(object)
  w <- object$weights
  if (is.null(w)) {
    mss <- sum(f^2)
    rss <- sum(r^2)
  } else {
    mss <- sum(w * f^2)
    rss <- sum(w * r^2)
  }
  if (rss < 1e-10 * mss) {
    warning("attempting model selection on an essentially perfect fit is nonsense", call. = FALSE)
  }
}

# The model frame of the fit's call with other terms, as model.frame.lm()
# evaluates it.
ols_scope_frame <- function(object, Terms) {
  fc <- object$call
  m <- match(c("formula", "data", "subset", "weights", "na.action", "offset"), names(fc), 0L)
  fc <- fc[c(1L, m)]
  fc$drop.unused.levels <- TRUE
  fc[[1L]] <- quote(stats::model.frame)
  fc$xlev <- object$xlevels
  fc$formula <- Terms
  env <- environment(object$terms)
  if (is.null(env)) env <- parent.frame()
  eval(fc, env)
}

# The rank and (weighted) residual sum of squares of the least-squares fit of
# `y` (less `offset`) on the columns of `x`, from the native fit; a fit it
# cannot make (too few rows) is made by a QR decomposition, as lm.fit() makes
# every fit.
ols_sub_fit <- function(x, y, w, offset) {
  z <- if (is.null(offset)) y else y - offset
  if (!is.null(w)) {
    pos <- w != 0
    x <- x[pos, , drop = FALSE] * sqrt(w[pos])
    z <- z[pos] * sqrt(w[pos])
  }
  if (ncol(x)) {
    fit <- fit_ols(x, z, NULL, NULL, NULL, solve = FALSE)
    if (isTRUE(fit$ok)) return(list(rank = fit$p, rss = fit$rss))
    q <- qr(x, tol = 1e-7)
    return(list(rank = q$rank, rss = sum(qr.resid(q, z)^2)))
  }
  list(rank = 0L, rss = sum(z^2))
}

# The table of drop1.lm() and add1.lm(), from the ranks `dfs` and residual
# sums of squares `RSS` of the fit (first) and of the fits with a term
# dropped or added.
ols_term_table <- function(rows, dfs, RSS, n, scale, k, test, rdf, drop, head) {
  aic <- if (scale > 0) RSS / scale - n + k * dfs else n * log(RSS / n) + k * dfs
  dfs <- if (drop) dfs[1L] - dfs else dfs - dfs[1L]
  dfs[1L] <- NA
  ssq <- if (drop) RSS - RSS[1L] else RSS[1L] - RSS
  ssq[1L] <- NA
  aod <- data.frame(Df = dfs, `Sum of Sq` = ssq, RSS = RSS, AIC = aic, row.names = rows,
                    check.names = FALSE)
  if (scale > 0) names(aod) <- c("Df", "Sum of Sq", "RSS", "Cp")
  if (test == "Chisq") {
    dev <- aod$"Sum of Sq"
    if (scale == 0) {
      dev <- n * log(RSS / n)
      dev <- if (drop) dev - dev[1L] else dev[1L] - dev
      dev[1L] <- NA
    } else {
      dev <- dev / scale
    }
    nas <- !is.na(dfs)
    dev[nas] <- stats::pchisq(dev[nas], positive_df(dfs[nas]), lower.tail = FALSE)
    aod[, "Pr(>Chi)"] <- dev
  } else if (test == "F") {
    ssq <- aod$"Sum of Sq"
    if (drop) {
      # Each term against the full model's residual mean square.
      Fs <- (ssq / dfs) / (RSS[1L] / rdf)
      Fs[dfs < 1e-4] <- NA
      df2 <- rep(rdf, length(dfs))
    } else {
      # Each added term against the residual mean square of the bigger model.
      Fs <- (ssq / dfs) / ((RSS[1L] - ssq) / (rdf - dfs))
      Fs[dfs < .Machine$double.eps] <- NA
      df2 <- rdf - dfs
    }
    P <- Fs
    nas <- !is.na(Fs)
    P[nas] <- stats::pf(Fs[nas], positive_df(dfs[nas]), df2[nas], lower.tail = FALSE)
    aod[, c("F value", "Pr(>F)")] <- list(Fs, P)
  }
  structure(aod, heading = head, class = c("anova", "data.frame"))
}

# A term that changes no degree of freedom gets no p-value.
positive_df <- function(df) {
  df[df <= 0] <- NA
  df
}
