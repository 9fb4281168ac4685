#' Methods for random-intercept fits
#'
#' What lme4's users call on an `lmer()` fit, for fits of [lmm_profile()],
#' with the same names, arguments and shapes of results as lme4's, and the
#' same values as `lmer()` at the same variance ratio \eqn{\theta}.
#'
#' With \eqn{H = I + \theta ZZ'} and \eqn{\hat\sigma^2} the residual variance
#' of the fit (ML or REML):
#' \itemize{
#'   \item `fixef()`: \eqn{\hat\beta}, named; aliased columns left out unless
#'     `add.dropped = TRUE` (then `NA`), as in lme4. `coef()` gives the same
#'     fixed effects with aliased ones as `NA`, as [lm()] does. lme4's `coef()`
#'     gives per-group coefficients instead; velquor's keeps the fixed
#'     effects, which its other fits' `coef()` return too (the per-group
#'     intercepts are `fixef(fit)[["(Intercept)"]] + ranef(fit)[[1]][, 1]`).
#'   \item `ranef()`: the conditional modes of the random intercepts,
#'     \eqn{\hat b_g = \theta n_g / (1 + \theta n_g)} times the mean residual
#'     \eqn{y - X\hat\beta} of group \eqn{g}, as a list holding one data frame
#'     named after the grouping factor with one column `(Intercept)` and one
#'     row per group, with their conditional variances
#'     \eqn{\hat\sigma^2\theta/(1 + \theta n_g)} as attribute `"postVar"` (an
#'     array of dimension 1 x 1 x groups), as `lme4::ranef(condVar = TRUE)`.
#'   \item `vcov()`: \eqn{\hat\sigma^2 (X'H^{-1}X)^{-1}}.
#'   \item `fitted()`, `predict()`: \eqn{X\hat\beta} plus the offset plus the
#'     group's \eqn{\hat b_g}; with `re.form = NA` (or `~0`) without it.
#'     `predict()` on `newdata` gives a group that did not occur in the fit a
#'     random intercept of 0, as `lme4::predict(allow.new.levels = TRUE)`.
#'   \item `residuals()`: \eqn{y} less the fitted values.
#'   \item `logLik()`: the maximized log-likelihood (the REML one for REML
#'     fits), with `df` = p + 2 (fixed effects, \eqn{\sigma_b},
#'     \eqn{\sigma_e}); `AIC()` and `BIC()` follow from it, `deviance()` is
#'     \eqn{-2} times it (the REML criterion for REML fits).
#'   \item `anova()` of one fit: the sequential F table of the fixed-effect
#'     terms, as lme4's; of several: the likelihood-ratio tests of
#'     `anova.merMod()` (REML fits are refitted by ML first, with a message);
#'     the others may be fits of `lmm_profile()`, [ols_fit()] or [lm()], so
#'     that `anova(fit, ols_fit(...))` tests the random intercept.
#'     The ML refit uses the data the fit was made from (the design,
#'     response, offset and groups it holds), as lme4 refits from the
#'     model's own frame, whatever the variables of its call hold now.
#'   \item `update()` re-runs the fit's call with the changes given, as for
#'     any fit: it evaluates the call's arguments (`data` among them) where
#'     `update()` is called, so it reads the data as they are then, not as
#'     they were when the fit was made; pass `data =` to be sure.
#'   \item `VarCorr()`: the variance components, printed as lme4 prints them.
#'   \item `model.frame()`: the model frame, the grouping variable under its
#'     own name; `model.matrix()`: the fixed-effects design that was fitted
#'     (aliased columns left out), as lme4's.
#'   \item `confint()` (the default method): Wald intervals of the fixed
#'     effects from `vcov()`, those of `confint(method = "Wald")` in lme4
#'     (`NA` for aliased columns).
#'   \item `summary()`: the fixed-effects table (estimates, standard errors,
#'     t values), printed as lme4's summary.
#' }
#'
#' @param object,x,formula A fit from [lmm_profile()] (`formula` for
#'   `model.frame()`, whose generic names its first argument so).
#' @param add.dropped For `fixef()`: `TRUE` to include aliased columns as `NA`.
#' @param condVar For `ranef()`: `TRUE` to attach the conditional variances.
#' @param drop For `ranef()`: `TRUE` to give the random intercepts as a named
#'   vector instead of a data frame.
#' @param re.form `NULL` (the default) or `~ (1 | group)` to include the
#'   random intercepts, as lme4 takes them; `NA` or `~0` to leave them out.
#' @param correlation For printing a summary: whether to print the
#'   correlation of the fixed effects (by default, as lme4, when there are
#'   2 to 12 of them).
#' @param newdata For `predict()` and `augment()`: a data frame (formula fits)
#'   or a design matrix with the columns of `x` (matrix fits). `NULL` for the
#'   data of the fit.
#' @param group For `predict()` on a matrix fit: the group of each row of
#'   `newdata`.
#' @param allow.new.levels For `predict()`: `TRUE` (the default) to give
#'   groups unseen in the fit a random intercept of 0; `FALSE` makes them an
#'   error, as lme4's default does.
#' @param na.action For `predict()`: what to do with missing values in
#'   `newdata`, a missing group included (default [na.pass]: their
#'   predictions are `NA`; [na.fail] makes them an error, [na.omit] leaves
#'   their rows out). Without the random intercepts (`re.form = NA`) the
#'   group is not needed, and not looked at.
#' @param type For `residuals()`: `"response"` (the default) or
#'   `"pearson"` (the same here: the fits are unweighted).
#' @param scaled For `residuals()`: `TRUE` to divide by \eqn{\hat\sigma}.
#' @param sigma For `VarCorr()`: the residual standard deviation to report,
#'   by default that of the fit.
#' @param comp For printing `VarCorr()`: `"Std.Dev."`, `"Variance"` or both.
#' @param digits Significant digits to print.
#' @param effects For `tidy()`: any of `"fixed"`, `"ran_pars"` (the standard
#'   deviations) and `"ran_vals"` (the random intercepts).
#' @param scales For `tidy()`: `NULL` or `"sdcor"` (the default) for the
#'   random parameters as standard deviations (terms `sd__...`), `"vcov"` for
#'   variances (terms `var__...`), as broom.mixed's `tidy()` of an `lmer` fit.
#' @param conf.int,conf.level For `tidy()`: add Wald confidence limits of the
#'   fixed effects.
#' @param data For `augment()`: the data to add columns to, by default the
#'   model frame of the fit. The data the fit was made from, rows with
#'   missing values included, will do too: those rows get `NA` columns when
#'   the fit's `na.action` was [na.exclude()] and are left out otherwise, as
#'   in broom.
#' @param row.names,optional Not used; for [as.data.frame()] compatibility.
#' @param ... Further fits (for `anova()`); otherwise not used.
#' @return `fixef()` a named vector; `ranef()` an object of class
#'   `"ranef.velquor_lmm"` (a list of one data frame, see above);
#'   `vcov()` a matrix; `fitted()`, `predict()`, `residuals()` named vectors;
#'   `logLik()` a `"logLik"` object; `model.frame()` a data frame;
#'   `model.matrix()` a matrix; `anova()` an `"anova"` data frame;
#'   `VarCorr()` an object of class `"VarCorr.velquor_lmm"` (its
#'   `as.data.frame()` has lme4's columns `grp`, `var1`, `var2`, `vcov`,
#'   `sdcor`); `summary()` an object of class `"summary.velquor_lmm"` whose
#'   `coefficients` is the fixed-effects table; `tidy()`, `glance()`,
#'   `augment()` data frames with broom.mixed's column names (`effect`,
#'   `group`, `term`, `estimate`, `std.error`, `statistic`; `nobs`, `sigma`,
#'   `logLik`, `AIC`, `BIC`, `deviance` (`REMLcrit` for REML fits),
#'   `df.residual`; `.fitted`, `.resid`, `.fixed`).
#' @name lmm_methods
#' @importFrom stats anova deviance df.residual fitted formula logLik model.frame
#'   model.matrix nobs predict residuals sigma vcov
#' @examples
#' fit <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)
#' fixef(fit)
#' re <- ranef(fit)
#' head(re$Chick)
#' vcov(fit)
#' summary(fit)
#' head(predict(fit, re.form = NA))
#' predict(fit, newdata = data.frame(Time = 21, Chick = c("1", "new")))
#' fit2 <- lmm_profile(weight ~ Time * Diet + (1 | Chick), data = ChickWeight)
#' anova(fit, fit2)
#' tidy(fit)
#' glance(fit)
NULL


lmm_response <- function(object) {
  if (is.null(object$offset)) object$y else object$y - object$offset
}

# X'H^-1 X at the fit's theta, as its upper Cholesky factor.
lmm_chol <- function(object) {
  s <- lmm_suff_stats(object$x, lmm_response(object), object$codes, object$n_groups)
  ev <- lmm_eval(s, object$theta, isTRUE(object$REML))
  if (!ev$ok) abort("X'H^-1 X is not positive definite at the fitted theta")
  ev$chol
}

lmm_fixed_part <- function(object) {
  f <- if (length(object$beta)) as.vector(object$x %*% object$beta) else numeric(object$nobs)
  if (!is.null(object$offset)) f <- f + object$offset
  f
}

lmm_blups <- function(object) {
  r <- object$y - lmm_fixed_part(object)
  sums <- as.vector(rowsum(r, object$codes, reorder = TRUE))
  object$theta / (1 + object$theta * object$group_sizes) * sums
}

lmm_name_rows <- function(object, v) {
  names(v) <- if (is.null(object$row_names)) as.character(seq_along(v)) else object$row_names
  stats::naresid(object$na.action, v)
}

# Positions of the columns kept, in the order of the design.
lmm_kept <- function(object) which(!unname(object$aliased))

#' @rdname lmm_methods
#' @export
coef.velquor_lmm <- function(object, ...) {
  full_coef(if (isTRUE(object$ok)) object$beta else NA_real_, object$aliased)
}

#' @rdname lmm_methods
#' @export
fixef.velquor_lmm <- function(object, add.dropped = FALSE, ...) {
  b <- coef.velquor_lmm(object)
  if (add.dropped) b else b[lmm_kept(object)]
}

#' @rdname lmm_methods
#' @export
ranef.velquor_lmm <- function(object, condVar = TRUE, drop = FALSE, ...) {
  need_fit(object)
  b <- lmm_blups(object)
  cv <- object$sigma_e2 * object$theta / (1 + object$theta * object$group_sizes)
  if (drop) {
    out <- stats::setNames(b, object$group_levels)
    if (condVar) attr(out, "postVar") <- stats::setNames(cv, object$group_levels)
  } else {
    out <- data.frame(`(Intercept)` = b, row.names = object$group_levels,
                      check.names = FALSE)
    if (condVar) attr(out, "postVar") <- array(cv, c(1L, 1L, length(cv)))
  }
  out <- list(out)
  names(out) <- object$group_name
  class(out) <- "ranef.velquor_lmm"
  out
}

#' @export
print.ranef.velquor_lmm <- function(x, ...) {
  print(unclass(x), ...)
  if (!is.null(attr(x[[1L]], "postVar"))) {
    cat("with conditional variances for \"", names(x), "\"\n", sep = "")
  }
  invisible(x)
}

#' @rdname lmm_methods
#' @export
as.data.frame.ranef.velquor_lmm <- function(x, row.names = NULL, optional = FALSE, ...) {
  re <- x[[1L]]
  val <- if (is.data.frame(re)) re[[1L]] else unname(re)
  lev <- if (is.data.frame(re)) rownames(re) else names(re)
  pv <- attr(re, "postVar")
  data.frame(grpvar = names(x), term = factor("(Intercept)"),
             grp = factor(lev, levels = lev), condval = val,
             condsd = if (is.null(pv)) NA_real_ else sqrt(as.vector(pv)),
             stringsAsFactors = FALSE)
}

#' @rdname lmm_methods
#' @export
vcov.velquor_lmm <- function(object, ...) {
  need_fit(object)
  nm <- object$coef_names[lmm_kept(object)]
  v <- object$sigma_e2 * chol2inv(lmm_chol(object))
  dimnames(v) <- list(nm, nm)
  v
}

#' @rdname lmm_methods
#' @export
fitted.velquor_lmm <- function(object, ...) {
  need_fit(object)
  lmm_name_rows(object, lmm_fixed_part(object) + lmm_blups(object)[object$codes + 1L])
}

#' @rdname lmm_methods
#' @export
residuals.velquor_lmm <- function(object, type = c("response", "pearson"), scaled = FALSE, ...) {
  type <- match.arg(type)
  need_fit(object)
  r <- object$y - lmm_fixed_part(object) - lmm_blups(object)[object$codes + 1L]
  if (scaled) r <- r / sqrt(object$sigma_e2)
  lmm_name_rows(object, r)
}

no_random_effects <- function(re.form) {
  if (is.null(re.form) || is_random_intercept_form(re.form)) return(FALSE)
  if (length(re.form) == 1L && !inherits(re.form, "formula") && is.na(re.form)) return(TRUE)
  if (inherits(re.form, "formula") && identical(re.form[[length(re.form)]], 0) ||
      inherits(re.form, "formula") && identical(re.form[[length(re.form)]], 0L)) return(TRUE)
  abort("`re.form` must be NULL or ~ (1 | group) (with the random intercepts) or NA or ~0 (without)")
}

# Whether `re.form` names the model's random intercept, `~ (1 | g)`, as lme4
# takes it: the same as re.form = NULL, the fit's only random term.
is_random_intercept_form <- function(re.form) {
  if (!inherits(re.form, "formula")) return(FALSE)
  rhs <- re.form[[length(re.form)]]
  while (is.call(rhs) && identical(rhs[[1L]], as.name("("))) rhs <- rhs[[2L]]
  is.call(rhs) && identical(rhs[[1L]], as.name("|")) && identical(rhs[[2L]], 1)
}

#' @rdname lmm_methods
#' @export
predict.velquor_lmm <- function(object, newdata = NULL, re.form = NULL, group = NULL,
                                allow.new.levels = TRUE, na.action = stats::na.pass, ...) {
  need_fit(object)
  fixed_only <- no_random_effects(re.form)
  na.action <- match.fun(na.action)
  if (is.null(newdata)) {
    f <- lmm_fixed_part(object)
    if (!fixed_only) f <- f + lmm_blups(object)[object$codes + 1L]
    return(lmm_name_rows(object, f))
  }
  if (!is.null(object$terms)) {
    if (!is.data.frame(newdata) && !is.list(newdata)) {
      abort("`newdata` must be a data frame, not %s", describe(newdata))
    }
    # The group is a variable of the prediction like the others: a row
    # missing it is handled by `na.action` (NA, or an error with na.fail).
    design <- new_design(object, newdata, na.action,
                         group = if (!fixed_only) object$group_expr)
    mf <- design$frame
    x <- design$x[, lmm_kept(object), drop = FALSE]
    off <- design$offset
    rows <- row.names(mf)
    g <- if (fixed_only) NULL else mf[["(group)"]]
  } else {
    x <- check_design(newdata, "`newdata`")
    if (ncol(x) != length(object$coef_names)) {
      abort("`newdata` must have the %d columns of the design, not %d",
            length(object$coef_names), ncol(x))
    }
    x <- x[, lmm_kept(object), drop = FALSE]
    off <- NULL
    rows <- rownames(x)
    if (!fixed_only && is.null(group)) {
      abort("`group` is required with `newdata` for a fit from a matrix (or use re.form = NA)")
    }
    g <- if (fixed_only) NULL else check_group(group, nrow(x), rows_of = "`newdata`")
    if (!is.null(g) && anyNA(g)) {
      # Only the rows' groups can be missing here (the design is numeric);
      # na.action sees them as the formula method's frame would.
      rows_group <- data.frame(row = seq_along(g), group = ifelse(is.na(g), NA, 0))
      keep <- na.action(rows_group)$row
      x <- x[keep, , drop = FALSE]
      g <- g[keep]
      rows <- rows[keep]
    }
  }
  f <- if (length(object$beta)) as.vector(x %*% object$beta) else numeric(nrow(x))
  if (!is.null(off)) f <- f + off
  if (!fixed_only) {
    if (length(dim(g)) == 2L) g <- g[, 1L]
    idx <- match(as.character(g), object$group_levels)
    unseen <- is.na(idx) & !is.na(g)
    if (any(unseen) && !allow.new.levels) {
      abort("new levels detected in newdata: %s",
            paste(utils::head(unique(as.character(g[unseen])), 5L), collapse = ", "))
    }
    b <- c(lmm_blups(object), 0)
    f <- f + b[ifelse(is.na(idx), length(b), idx)]
    # A missing group is not a new level: its random intercept is unknown.
    f[is.na(g)] <- NA_real_
  }
  names(f) <- rows
  f
}

#' @rdname lmm_methods
#' @export
nobs.velquor_lmm <- function(object, ...) object$nobs

#' @rdname lmm_methods
#' @export
logLik.velquor_lmm <- function(object, ...) {
  need_fit(object)
  structure(object$loglik, nobs = object$nobs, nall = object$nobs,
            df = length(lmm_kept(object)) + 2L, class = "logLik")
}

#' @rdname lmm_methods
#' @export
deviance.velquor_lmm <- function(object, ...) {
  need_fit(object)
  -2 * object$loglik
}

#' @rdname lmm_methods
#' @export
df.residual.velquor_lmm <- function(object, ...) object$nobs - (length(lmm_kept(object)) + 2L)

#' @rdname lmm_methods
#' @export
sigma.velquor_lmm <- function(object, ...) {
  need_fit(object)
  sqrt(object$sigma_e2)
}

#' @rdname lmm_methods
#' @export
formula.velquor_lmm <- function(x, ...) {
  if (!is.null(x$formula)) x$formula else x$call
}

#' @rdname lmm_methods
#' @export
model.frame.velquor_lmm <- function(formula, ...) {
  mf <- formula$model
  if (is.null(mf)) abort("the fit was made from matrices and has no model frame")
  # The grouping under its own name, as in lme4's model frame.
  names(mf)[names(mf) == "(group)"] <- formula$group_name
  mf
}

#' @rdname lmm_methods
#' @export
model.matrix.velquor_lmm <- function(object, ...) {
  # The fixed-effects design that was fitted: aliased columns are left out,
  # as in lme4's.
  x <- object$x
  colnames(x) <- object$coef_names[lmm_kept(object)]
  rownames(x) <- object$row_names
  if (!is.null(object$assign)) attr(x, "assign") <- object$assign[lmm_kept(object)]
  if (length(object$contrasts)) attr(x, "contrasts") <- object$contrasts
  dropped <- setdiff(seq_along(object$coef_names), lmm_kept(object))
  if (length(dropped)) attr(x, "col.dropped") <- stats::setNames(dropped, object$coef_names[dropped])
  x
}

#' @rdname lmm_methods
#' @export
VarCorr.velquor_lmm <- function(x, sigma = NULL, ...) {
  need_fit(x)
  s <- if (is.null(sigma)) sqrt(x$sigma_e2) else sigma
  sd_b <- s * sqrt(x$theta)
  structure(list(group = x$group_name, sd = c(sd_b, s)), class = "VarCorr.velquor_lmm")
}

#' @rdname lmm_methods
#' @export
print.VarCorr.velquor_lmm <- function(x, digits = max(3L, getOption("digits") - 2L),
                                      comp = "Std.Dev.", ...) {
  comp <- match.arg(comp, c("Variance", "Std.Dev."), several.ok = TRUE)
  m <- cbind(Groups = c(x$group, "Residual"), Name = c("(Intercept)", ""))
  if ("Variance" %in% comp) m <- cbind(m, Variance = format(x$sd^2, digits = digits))
  if ("Std.Dev." %in% comp) m <- cbind(m, Std.Dev. = format(x$sd, digits = digits))
  rownames(m) <- rep("", nrow(m))
  print(m, quote = FALSE, right = FALSE)
  invisible(x)
}

#' @rdname lmm_methods
#' @export
as.data.frame.VarCorr.velquor_lmm <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(grp = c(x$group, "Residual"), var1 = c("(Intercept)", NA), var2 = NA_character_,
             vcov = x$sd^2, sdcor = x$sd, stringsAsFactors = FALSE)
}

# The fixed-effects table: estimates, standard errors, t values.
lmm_coef_table <- function(object) {
  b <- fixef.velquor_lmm(object)
  se <- sqrt(diag(vcov.velquor_lmm(object)))
  cbind(Estimate = b, `Std. Error` = se, `t value` = b / se)
}

#' @rdname lmm_methods
#' @export
summary.velquor_lmm <- function(object, ...) {
  need_fit(object)
  ll <- logLik.velquor_lmm(object)
  v <- vcov.velquor_lmm(object)
  se <- sqrt(diag(v))
  b <- fixef.velquor_lmm(object)
  out <- list(call = object$call, REML = isTRUE(object$REML), formula = object$formula,
              coefficients = cbind(Estimate = b, `Std. Error` = se, `t value` = b / se),
              vcov = v, logLik = ll,
              AICtab = c(AIC = stats::AIC(ll), BIC = stats::BIC(ll), logLik = object$loglik,
                         deviance = -2 * object$loglik,
                         df.resid = df.residual.velquor_lmm(object)),
              residuals = residuals.velquor_lmm(object, scaled = TRUE),
              varcor = VarCorr.velquor_lmm(object), nobs = object$nobs,
              group_name = object$group_name, n_groups = object$n_groups,
              theta = object$theta, refine = object$refine, na.action = object$na.action,
              correlation = stats::cov2cor(v))
  class(out) <- "summary.velquor_lmm"
  out
}

#' @rdname lmm_methods
#' @export
print.summary.velquor_lmm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                      correlation = NULL, ...) {
  cat("Linear mixed model fit by", if (x$REML) "REML" else "maximum likelihood",
      " ['velquor_lmm']\n")
  if (!is.null(x$formula)) cat("Formula:", deparse_one(x$formula), "\n")
  if (!is.null(x$call$data)) cat("   Data:", deparse_one(x$call$data), "\n")
  cat("\n")
  if (x$REML) {
    cat("REML criterion at convergence:", format(round(-2 * x$AICtab[["logLik"]], 1)), "\n\n")
  } else {
    # As lme4 prints it: one format for the criteria, df.resid on its own.
    tab <- format(round(x$AICtab, 1))
    tab[["df.resid"]] <- format(x$AICtab[["df.resid"]])
    print(tab, quote = FALSE)
    cat("\n")
  }
  cat("Scaled residuals: \n")
  rq <- stats::setNames(zapsmall(stats::quantile(x$residuals, na.rm = TRUE), digits + 1L),
                        c("Min", "1Q", "Median", "3Q", "Max"))
  print(rq, digits = digits)
  cat("\nRandom effects:\n")
  print(x$varcor, digits = digits, comp = c("Variance", "Std.Dev."))
  cat(sprintf("Number of obs: %d, groups:  %s, %d\n", x$nobs, x$group_name, x$n_groups))
  format_na_action(x$na.action)
  cat("\nFixed effects:\n")
  stats::printCoefmat(x$coefficients, digits = digits, zap.ind = 3L, signif.stars = FALSE)
  print_fixef_correlation(x$correlation, correlation)
  if (!isTRUE(x$refine)) cat("\n(theta from the grid search only: refine = FALSE)\n")
  invisible(x)
}

# The correlation of the fixed effects as lme4's summary prints it: the
# lower triangle, rounded to 3 places, names abbreviated; by default for 2
# to 12 fixed effects.
print_fixef_correlation <- function(corr, show = NULL) {
  p <- NCOL(corr)
  if (is.null(corr) || p < 2L) return(invisible())
  if (is.null(show)) show <- p <= 12L
  if (!show) return(invisible())
  rn <- rownames(corr)
  corf <- matrix(format(round(corr, 3), nsmall = 3), ncol = p,
                 dimnames = list(abbreviate(rn, minlength = 11), abbreviate(rn, minlength = 6)))
  corf[!lower.tri(corf)] <- ""
  cat("\nCorrelation of Fixed Effects:\n")
  print(corf[-1L, -p, drop = FALSE], quote = FALSE)
  invisible()
}

#' @rdname lmm_methods
#' @export
anova.velquor_lmm <- function(object, ...) {
  dots <- list(...)
  if (!length(dots)) return(lmm_anova_terms(object))
  is_model <- vapply(dots, function(m) inherits(m, c("velquor_lmm", "lm", "velquor_ols")), NA)
  names_all <- vapply(as.list(match.call())[-1L], deparse_one, "")
  mods <- c(list(object), dots[is_model])
  names(mods) <- names_all[c(TRUE, is_model)]
  if (any(!is_model)) {
    abort("anova() compares fits of lmm_profile() (or of ols_fit() or lm()) only")
  }
  for (m in mods) if (inherits(m, c("velquor_lmm", "velquor_ols"))) need_fit(m)
  n <- vapply(mods, stats::nobs, 1)
  if (length(unique(n)) > 1L) abort("models were not all fitted to the same size of dataset")
  reml <- vapply(mods, function(m) inherits(m, "velquor_lmm") && isTRUE(m$REML), NA)
  if (any(reml)) {
    message("refitting model(s) with ML (instead of REML)")
    mods[reml] <- lapply(mods[reml], lmm_refit_ml)
  }
  llk <- lapply(mods, stats::logLik)
  npar <- vapply(llk, attr, 1, "df")
  ord <- order(npar)
  mods <- mods[ord]
  llk <- llk[ord]
  npar <- npar[ord]
  ll <- vapply(llk, as.numeric, 1)
  chisq <- 2 * pmax(0, c(NA, diff(ll)))
  df <- c(NA, diff(npar))
  tab <- data.frame(npar = npar, AIC = vapply(llk, stats::AIC, 1),
                    BIC = vapply(llk, stats::BIC, 1), logLik = ll, deviance = -2 * ll,
                    Chisq = chisq, Df = df,
                    `Pr(>Chisq)` = stats::pchisq(chisq, df, lower.tail = FALSE),
                    row.names = names(mods), check.names = FALSE)
  # A least-squares fit of the matrix method has no formula: its call
  # stands for it, as a mixed fit's call does.
  forms <- vapply(mods, function(m) {
    deparse_one(if (inherits(m, "velquor_ols") && is.null(m$terms)) m$call else stats::formula(m))
  }, "")
  data <- object$call$data
  heading <- c(if (!is.null(data)) paste("Data:", deparse_one(data)),
               paste0("Models:\n", paste(names(mods), forms, sep = ": ", collapse = "\n")))
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}

# Sequential F tests of the fixed-effect terms, as lme4 computes them: the
# squared elements of R beta (R the Cholesky factor of X'H^-1 X) summed by
# term, over the residual variance.
lmm_anova_terms <- function(object) {
  need_fit(object)
  assign <- if (!is.null(object$assign)) object$assign[lmm_kept(object)] else lmm_kept(object)
  labels <- if (!is.null(object$terms)) attr(object$terms, "term.labels") else
    object$coef_names
  effects <- as.vector(lmm_chol(object) %*% object$beta)
  ss <- vapply(split(effects^2, assign), sum, 1)
  df <- vapply(split(assign, assign), length, 1L)
  terms <- as.integer(names(ss))
  keep <- terms > 0L
  ms <- ss / df
  tab <- data.frame(npar = df[keep], `Sum Sq` = ss[keep], `Mean Sq` = ms[keep],
                    `F value` = ms[keep] / object$sigma_e2, check.names = FALSE,
                    row.names = labels[terms[keep]])
  structure(tab, heading = "Analysis of Variance Table", class = c("anova", "data.frame"))
}

#' @rdname lmm_profile
#' @param digits The number of significant digits to print.
#' @export
print.velquor_lmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call)
  grid <- x$log_theta
  if (!isTRUE(x$ok)) {
    cat("Linear mixed model with a random intercept: model could not be fitted\n")
    if (!is.null(x$reason)) cat("reason:", x$reason, "\n")
    cat(sprintf("Number of obs: %d, groups: %s, %d\n", x$nobs, x$group_name, x$n_groups))
    format_na_action(x$na.action)
    return(invisible(x))
  }
  cat(sprintf("Linear mixed model with a random intercept, fit by %s\n",
              if (isTRUE(x$REML)) "REML" else "maximum likelihood"))
  range <- if (length(grid)) {
    sprintf(" of log(theta) in [%s, %s]", format(signif(min(grid), 4)),
            format(signif(max(grid), 4)))
  } else ""
  if (!isTRUE(x$identifiable) && x$n_groups >= 2L) {
    cat("theta = sigma_b2 / sigma_e2: not searched (0, the model without random intercept)\n")
  } else if (isTRUE(x$refine) && length(grid)) {
    cat(sprintf("theta = sigma_b2 / sigma_e2: best of 0 and %d grid values%s,\n",
                length(grid), range))
    cat(sprintf("  refined to the continuous optimum (%d values evaluated in all)\n",
                x$evaluations))
  } else {
    cat(sprintf("theta = sigma_b2 / sigma_e2: grid search only, best of 0 and %d grid values%s\n",
                length(grid), range))
  }
  cat("\n")
  cat(if (isTRUE(x$REML)) "REML log-likelihood:" else "log-likelihood:",
      format(signif(x$loglik, digits)), "\n")
  cat("theta:", format(signif(x$theta, digits)), "\n")
  if (!isTRUE(x$identifiable) && x$n_groups >= 2L) {
    cat("  note: every group has a single row, so theta is not identifiable;",
        "fitted without random intercept\n")
  } else if (x$theta == 0 && length(grid) && isTRUE(x$refine)) {
    cat("  note: the optimum is at theta = 0 (a boundary fit: no random intercept variance)\n")
  } else if (x$theta == 0) {
    cat("  note: no grid value improved on the model without random intercept",
        if (!length(grid)) "(the grid is empty)", "\n")
  } else if (isTRUE(x$at_end)) {
    cat(sprintf("  note: theta lies at an end of the %s; a wider grid may do better\n",
                if (isTRUE(x$refine)) "range searched" else "grid"))
  }
  cat("\nRandom effects:\n")
  print(VarCorr(x), digits = digits + 1L, comp = c("Variance", "Std.Dev."))
  cat(sprintf("Number of obs: %d, groups: %s, %d\n", x$nobs, x$group_name, x$n_groups))
  format_na_action(x$na.action)
  if (length(lmm_kept(x)) < length(x$coef_names)) {
    cat(sprintf("  (%d aliased column%s dropped: %s)\n", length(x$coef_names) - length(lmm_kept(x)),
                if (length(x$coef_names) - length(lmm_kept(x)) == 1L) "" else "s",
                paste(x$coef_names[-lmm_kept(x)], collapse = ", ")))
  }
  cat("\n")
  print_coefficients(fixef(x), digits, "Fixed effects")
  invisible(x)
}

# drop1() of a mixed fit: each fixed-effect term left out in turn, the
# smaller model fitted by maximum likelihood, and the AIC and
# likelihood-ratio test against the full model, as lme4's drop1() gives them
# for an lmer fit (which compares maximum likelihood fits too).

#' @rdname lmm_methods
#' @param scope For `drop1()`: the terms to consider leaving out (a formula
#'   or a character vector of term labels); by default every term that may be
#'   dropped by marginality ([drop.scope()]).
#' @param test For `drop1()`: `"none"` or `"Chisq"` (the likelihood-ratio
#'   test).
#' @param k For `drop1()`: the penalty per parameter of the AIC.
#' @importFrom stats drop1
#' @export
drop1.velquor_lmm <- function(object, scope, test = c("none", "Chisq"), k = 2, ...) {
  if (...length()) check_dots(..., fun = "drop1")
  test <- match.arg(test)
  need_fit(object)
  if (is.null(object$terms)) abort("drop1() needs a formula fit of lmm_profile()")
  tl <- attr(object$terms, "term.labels")
  if (missing(scope)) {
    scope <- stats::drop.scope(object$terms)
  } else if (!is.character(scope)) {
    scope <- attr(stats::terms(stats::update.formula(stats::formula(object$terms), scope)),
                  "term.labels")
  }
  if (!all(scope %in% tl)) abort("scope is not a subset of term labels")
  # Every fit by maximum likelihood, as lme4's refitML(), and from the data
  # the fit holds: the smaller models leave out their term's columns of the
  # fitted design (as drop1.lm() does), so no refit reads the call's
  # variables as they are now.
  full <- if (isTRUE(object$REML)) lmm_refit_ml(object) else object
  assign <- object$assign[lmm_kept(object)]
  criterion <- function(fit) {
    ll <- logLik(fit)
    edf <- attr(ll, "df")
    c(edf, -2 * as.numeric(ll) + k * edf)
  }
  ans <- matrix(NA_real_, length(scope) + 1L, 2L)
  ans[1L, ] <- criterion(full)
  for (i in seq_along(scope)) {
    fit <- lmm_refit_ml(object, keep = assign != match(scope[i], tl))
    ans[i + 1L, ] <- criterion(fit)
  }
  dfs <- ans[1L, 1L] - ans[, 1L]
  dfs[1L] <- NA
  aod <- data.frame(npar = dfs, AIC = ans[, 2L], row.names = c("<none>", scope))
  if (test == "Chisq") {
    dev <- ans[, 2L] - k * ans[, 1L]
    dev <- dev - dev[1L]
    dev[1L] <- NA
    aod[, c("LRT", "Pr(Chi)")] <- list(dev, stats::pchisq(dev, dfs, lower.tail = FALSE))
  }
  structure(aod, heading = c("Single term deletions", "\nModel:",
                             deparse_one(stats::formula(object))),
            class = c("anova", "data.frame"))
}
