# broom's tidy(), glance() and augment() for mixed-model fits.

#' @rdname lmm_methods
#' @export
tidy.velquor_lmm <- function(x, effects = c("ran_pars", "fixed"), conf.int = FALSE,
                             conf.level = 0.95, scales = NULL, ...) {
  effects <- match.arg(effects, c("fixed", "ran_pars", "ran_vals"), several.ok = TRUE)
  variances <- !is.null(scales) && identical(match.arg(scales, c("sdcor", "vcov")), "vcov")
  need_fit(x)
  out <- list()
  if ("fixed" %in% effects) {
    tab <- lmm_coef_table(x)
    fixed <- data.frame(effect = "fixed", group = NA_character_, term = rownames(tab),
                        estimate = tab[, 1L], std.error = tab[, 2L], statistic = tab[, 3L],
                        stringsAsFactors = FALSE)
    if (conf.int) {
      z <- stats::qnorm((1 + conf.level) / 2)
      fixed$conf.low <- fixed$estimate - z * fixed$std.error
      fixed$conf.high <- fixed$estimate + z * fixed$std.error
    }
    out$fixed <- fixed
  }
  if ("ran_pars" %in% effects) {
    vc <- VarCorr.velquor_lmm(x)
    out$ran_pars <- data.frame(effect = "ran_pars", group = c(x$group_name, "Residual"),
                               term = paste0(if (variances) "var__" else "sd__",
                                             c("(Intercept)", "Observation")),
                               estimate = if (variances) vc$sd^2 else vc$sd,
                               std.error = NA_real_, statistic = NA_real_,
                               stringsAsFactors = FALSE)
  }
  if ("ran_vals" %in% effects) {
    re <- as.data.frame(ranef.velquor_lmm(x))
    out$ran_vals <- data.frame(effect = "ran_vals", group = x$group_name,
                               level = as.character(re$grp), term = "(Intercept)",
                               estimate = re$condval, std.error = re$condsd,
                               statistic = NA_real_, stringsAsFactors = FALSE)
  }
  cols <- unique(unlist(lapply(out, names)))
  out <- lapply(out, function(d) {
    for (k in setdiff(cols, names(d))) d[[k]] <- if (k == "level") NA_character_ else NA_real_
    d[cols]
  })
  res <- do.call(rbind, unname(out))
  rownames(res) <- NULL
  first <- c("effect", "group", "level", "term")
  as_tidy(res[c(intersect(first, names(res)), setdiff(names(res), first))])
}

#' @rdname lmm_methods
#' @export
glance.velquor_lmm <- function(x, ...) {
  need_fit(x)
  ll <- logLik.velquor_lmm(x)
  out <- data.frame(nobs = x$nobs, sigma = sqrt(x$sigma_e2), logLik = x$loglik,
                    AIC = stats::AIC(ll), BIC = stats::BIC(ll), deviance = -2 * x$loglik,
                    df.residual = df.residual.velquor_lmm(x))
  if (isTRUE(x$REML)) names(out)[names(out) == "deviance"] <- "REMLcrit"
  as_tidy(out)
}

#' @rdname lmm_methods
#' @export
augment.velquor_lmm <- function(x, data = NULL, newdata = NULL, ...) {
  need_fit(x)
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    out$.fitted <- predict.velquor_lmm(x, newdata)
    out$.fixed <- predict.velquor_lmm(x, newdata, re.form = NA)
    if (!is.null(x$terms)) {
      resp <- tryCatch(eval(x$terms[[2L]], newdata, environment(x$terms)),
                       error = function(e) NULL)
      if (!is.null(resp) && length(resp) == nrow(out)) out$.resid <- resp - out$.fitted
    }
    rownames(out) <- NULL
    return(as_tidy(out))
  }
  if (is.null(data)) {
    if (!is.null(x$model)) {
      data <- x$model
      names(data)[names(data) == "(group)"] <- x$group_name
      data <- as.data.frame(lapply(data, function(v) if (is.matrix(v)) v else as.vector(v)),
                            check.names = FALSE, stringsAsFactors = FALSE)
    } else {
      data <- data.frame(x$x, check.names = FALSE)
      data$.group <- x$group_levels[x$codes + 1L]
    }
  } else if (nrow(data) != x$nobs) {
    # The data the fit was made from, rows with missing values included: as
    # broom does, they are kept with NA columns when the fit's na.action was
    # na.exclude, and left out otherwise.
    rows <- augment_rows(data, x$nobs, x$na.action)
    if (is.null(rows)) abort("`data` must have the %d rows of the fit, not %d", x$nobs, nrow(data))
    fill <- function(v) if (rows$pad) stats::naresid(x$na.action, v) else v
    data <- rows$data
    fixed <- lmm_fixed_part(x)
    fit <- fixed + lmm_blups(x)[x$codes + 1L]
    data$.fitted <- fill(fit)
    data$.resid <- fill(x$y - fit)
    data$.fixed <- fill(fixed)
    return(as_tidy(data))
  }
  data$.fitted <- unname(lmm_fixed_part(x) + lmm_blups(x)[x$codes + 1L])
  data$.resid <- unname(x$y - data$.fitted)
  data$.fixed <- unname(lmm_fixed_part(x))
  rownames(data) <- x$row_names
  as_tidy(data)
}
