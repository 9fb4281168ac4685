#' Linear mixed model with a random intercept
#'
#' Fits the model \eqn{y_i = x_i'\beta + b_{g(i)} + e_i} with one random
#' intercept \eqn{b_g \sim N(0, \sigma_b^2)} per group and errors
#' \eqn{e_i \sim N(0, \sigma_e^2)}: the model of `lme4::lmer(y ~ x + (1 | g))`.
#' By default the fit is by maximum likelihood (`REML = FALSE`, as
#' `lmer(REML = FALSE)`); `REML = TRUE` gives lme4's default REML fit. Note
#' that the defaults differ: `lmer()` fits by REML unless told otherwise.
#'
#' The likelihood, profiled over \eqn{\beta} and \eqn{\sigma_e^2}, is a
#' function of the variance ratio \eqn{\theta = \sigma_b^2/\sigma_e^2} alone.
#' It is evaluated at \eqn{\theta = 0} and at each value of a grid of
#' \eqn{\log\theta}; with `refine = TRUE` (the default) the best point is then
#' narrowed by finer grids bracketing it until \eqn{\log\theta} is known to
#' about \eqn{10^{-6}}, which gives the continuous optimum that `lmer()`
#' reports (to its own precision, or better). When the best point lies at an
#' end of the grid, the refinement first extends the search beyond that end
#' (as far as \eqn{\log\theta = \pm 30}). `refine = FALSE` keeps the pure grid
#' search: the chosen \eqn{\theta} is then 0 or a grid point, \eqn{\theta = 0}
#' wins ties, and a warning says when the best point is an end of the grid.
#' The printed fit says which search was made. A long grid is evaluated in
#' pieces of about a quarter of a second each, so that the search can be
#' interrupted, with progress reported through progressr when it is
#' installed (see `progressr::handlers()`); the result is identical to one
#' pass over the whole grid.
#'
#' The maximum-likelihood search runs in the package's native library, which
#' reduces the data to cross-products and per-group sums once per call. The
#' REML fit uses the same sufficient statistics, formed once in R, and
#' optimizes the profiled REML criterion
#' \eqn{\sum_g \log(1 + \theta n_g) + \log|X'H^{-1}X| + (n - p)(1 +
#' \log(2\pi Q/(n - p)))} (with \eqn{H = I + \theta ZZ'} and \eqn{Q} the
#' generalized residual sum of squares) over the same grid and refinement;
#' its cost does not grow with the number of observations beyond that one
#' pass.
#'
#' @section Data the fit refuses or adapts:
#' \describe{
#'   \item{Groups}{The grouping variable may be a factor or any vector; its
#'     distinct values (the levels that occur, in the order of `factor()`)
#'     are the groups. With fewer than 2 groups the model cannot be fitted
#'     (`ok = FALSE`, `reason` "fewer than 2 groups"; `lmer()` refuses too).
#'     When every group has a single row, \eqn{\theta} is not identifiable
#'     (the random intercept cannot be told apart from the residual): the
#'     fit warns, is the model without random intercept (\eqn{\theta = 0}),
#'     and says so when printed. As in lme4, `(1 | a:b)` groups by the
#'     combinations of `a` and `b` that occur (levels named `"a:b"`), whatever
#'     the types of `a` and `b`; a nested grouping `(1 | a/b)` is two random
#'     intercepts and is refused.}
#'   \item{Exact fits}{When the fixed effects fit the response exactly (a
#'     constant response, say), both variances are 0 and the likelihood has
#'     no maximum: the fit is not made (`ok = FALSE`, `reason` "the fixed
#'     effects fit the response exactly (no residual variance)"), where
#'     `lmer()` ends with variances of about 1e-20 and convergence warnings.}
#'   \item{Residual variance near rounding}{The likelihood rests on a
#'     residual quadratic form made by subtraction from \eqn{y'y}. When it
#'     comes out below \eqn{10^{-6}}{1e-6} of \eqn{y'y} (a response of large
#'     mean and small spread, say), so that fewer than about ten of its
#'     digits are sure, the fit is made again on the response less its
#'     least-squares fit on the fixed effects: an exact reparametrisation,
#'     which changes neither \eqn{\theta}, the variances nor the likelihood.
#'     A fit whose residual variance is still lost after that (random
#'     intercepts that leave less than rounding) is not made (`ok = FALSE`,
#'     `reason` "the fixed effects and random intercepts fit the response to
#'     within rounding (the residual variance is lost in cancellation)").}
#'   \item{Aliased columns}{Columns of the fixed-effects design that are
#'     linear combinations of earlier ones are dropped with a message, as
#'     `lmer()` drops them ("fixed-effect model matrix is rank deficient so
#'     dropping k columns / coefficients"), using the same pivoted QR
#'     decomposition as [lm()]. [fixef()] then leaves them out (as lme4's
#'     does) and [coef()] gives them as `NA` (as [lm()] does).}
#'   \item{Offsets}{`offset()` terms and the `offset` argument are added up
#'     and subtracted from the response before the fit, as in `lmer()`;
#'     fitted values and predictions include them.}
#'   \item{Weights}{are not supported: `weights =` is an error.}
#'   \item{Missing and non-finite values}{Rows with a missing value in the
#'     response, the design or the grouping variable are left out by the
#'     default `na.action` (see [velquor-package]), as `lmer()` does; a
#'     missing group kept by `na.action = na.pass` is an error. Infinite
#'     values in the response, the design or the offset are errors naming
#'     the variable, in the formula method. The matrix method leaves out the
#'     rows with missing values and refuses infinite ones.}
#' }
#'
#' @section Default grid:
#' When `log_theta` is `NULL`, the grid is `seq(-8, 6, by = 0.1)`: 141
#' values of \eqn{\theta} from 0.00034 to 403, each 10.5 percent above the
#' last. \eqn{\theta} is a ratio of variances, free of the scale of `y`, so
#' the grid needs no scaling.
#'
#' @param x For the matrix method, the numeric design matrix of the fixed
#'   effects, with one row per observation (add a column of ones for an
#'   intercept).
#'   A character string is taken as the model formula (`"mpg ~ wt"`), as
#'   [lm()] takes it, and fitted by the formula method.
#' @param y The response: a numeric vector with one value per row of `x`.
#' @param group The grouping variable: a factor or any vector with one value
#'   per observation. In the formula method it is evaluated like `weights` in
#'   [lm()] (the bare name of a column of `data`; a string names the column,
#'   as in [ols_fit_batch()]), and may be given in the formula as a term
#'   `(1 | group)` instead.
#' @param log_theta The grid of natural logarithms of \eqn{\theta}, in any
#'   order; may be empty, which fits the model without random effect. `NULL`
#'   for the default grid (see Default grid).
#' @param refine `TRUE` (the default) to narrow the best grid point down to
#'   the continuous optimum; `FALSE` for the grid search alone.
#' @param REML `FALSE` (the default) for the maximum-likelihood fit, `TRUE`
#'   for the restricted (REML) fit of `lmer()`'s default.
#' @param formula A model formula for the fixed effects, with the grouping
#'   as a term `(1 | group)` (as in `lme4::lmer()`) or in `group`, such as
#'   `weight ~ Time + (1 | Chick)`.
#' @param data,subset,na.action As in [lm()].
#' @param offset An optional offset, a numeric vector with one value per row
#'   of `data`, added to `offset()` terms of the formula, as in [lm()]: the
#'   model is fitted to the response less the offset.
#' @param contrasts An optional list of contrasts for factors, passed to
#'   [stats::model.matrix()] as its `contrasts.arg`.
#' @param ... Not used: any further argument is an error (`weights` among them:
#'   the fits are unweighted).
#' @return An object of class `"velquor_lmm"`: a list holding `ok` (`TRUE`
#'   when the model was fitted), `theta` (the chosen variance ratio, not its
#'   logarithm), `sigma_e2` and `sigma_b2` (the variance estimates,
#'   `sigma_b2 = theta * sigma_e2`; for REML fits the REML estimates),
#'   `beta` (the fixed effects of the columns kept, unnamed; [fixef()] and
#'   [coef()] name them) and `loglik` (the maximized log-likelihood, the REML
#'   one for REML fits), or only `ok` (`FALSE`) and `reason` (why not) when
#'   the model could not be fitted; followed by `call`, `log_theta` (the grid
#'   given), `refine`, `REML`, `evaluations` (the number of values of
#'   \eqn{\theta} evaluated besides 0), `at_end` (whether the optimum lies at
#'   an end of what was searched), `identifiable`, `coef_names` (all columns
#'   of the design), `aliased` (named, `TRUE` for the columns dropped), `nobs`,
#'   `n_groups`, `group_name`, `group_levels`, `na.action`, and the data the
#'   methods need (`x`, `y`, `offset`, `codes`, and for the formula method
#'   `terms`, `xlevels`, `contrasts`, `model`).
#' @seealso [lmm_methods] for what can be done with a fit (`fixef()`,
#'   `ranef()`, `predict()`, `anova()`, `summary()`, ...); `lme4::lmer()` for
#'   general mixed models.
#' @examples
#' fit <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)
#' fit
#' fixef(fit)
#' head(ranef(fit)$Chick)
#' VarCorr(fit)
#'
#' # REML, as lmer() does by default.
#' lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight, REML = TRUE)$theta
#'
#' # The grid search alone, and the same model from a matrix.
#' lmm_profile(weight ~ Time, data = ChickWeight, group = Chick, refine = FALSE)$theta
#' X <- cbind(1, ChickWeight$Time)
#' lmm_profile(X, ChickWeight$weight, group = ChickWeight$Chick)$loglik
#' @export
lmm_profile <- function(x, ...) UseMethod("lmm_profile")

#' @rdname lmm_profile
#' @export
lmm_profile.default <- function(x, y, group, log_theta = NULL, refine = TRUE,
                                REML = FALSE, ...) {
  if (...length()) check_dots(..., fun = "lmm_profile")
  # The arguments named, so that update(fit, y = ) replaces the response
  # instead of shifting the others into the wrong places.
  call <- match.call()
  call[[1L]] <- quote(lmm_profile)
  if (missing(group)) abort("`group` is required: one group value per row of `x`")
  group_name <- deparse_one(substitute(group))
  x <- check_design(x)
  y <- check_response(y, nrow(x))
  group <- check_group(group, nrow(x))
  kept <- drop_incomplete(x, y, group)
  x <- kept$pieces[[1L]]
  y <- kept$pieces[[2L]]
  group <- kept$pieces[[3L]]
  # As ols_fit() refuses them: an Inf would otherwise pass for an exact fit.
  if (!all_finite(y)) abort("`y` has non-finite values (Inf or -Inf)")
  if (!all_finite(x)) abort("`x` has non-finite values (Inf or -Inf)")
  fit_lmm(x, y, NULL, group, log_theta, refine, REML, call, group_name,
          kept$na_action, list(row_names = rownames(x)))
}

#' @rdname lmm_profile
#' @export
lmm_profile.character <- function(x, ...) {
  fit_formula_string("lmm_profile", x, parent.frame(), ...)
}

#' @rdname lmm_profile
#' @export
lmm_profile.formula <- function(formula, data, group, log_theta = NULL, refine = TRUE,
                                REML = FALSE, subset, na.action, offset,
                                contrasts = NULL, ...) {
  if (...length()) check_dots(..., fun = "lmm_profile")
  call <- match.call()
  call[[1L]] <- quote(lmm_profile)
  check_formula(formula)
  parts <- split_random_intercept(formula)
  if (!is.null(parts$group) && !missing(group)) {
    abort("give the grouping once: as (1 | group) in `formula` or as `group`, not both")
  }
  group_expr <- if (!is.null(parts$group)) parts$group else call$group
  if (is.null(group_expr)) {
    abort("`group` is required: add a term (1 | group) to `formula` or give `group`")
  }
  # A column named by a string (or by a variable holding one), as
  # ols_fit_batch() and lmList() take it.
  if (is.null(parts$group)) {
    group_expr <- batch_formula(parts$fixed, group_expr, call$data, parent.frame())$group
  }
  group_name <- deparse_one(group_expr)
  group_expr <- grouping_expression(group_expr)
  md <- model_data(call, parent.frame(), formula = parts$fixed, group = group_expr,
                   contrasts = contrasts)
  check_group(md$group, nrow(md$x), rows_of = "the data")
  fit_lmm(md$x, md$y, md$offset, md$group_factor, log_theta, refine, REML, call,
          group_name, md$na.action,
          list(terms = md$terms, xlevels = md$xlevels, contrasts = md$contrasts,
               model = md$model, group_expr = group_expr, assign = attr(md$x, "assign"),
               formula = formula, row_names = row.names(md$model)))
}

# The fit in three stages, as lme4 separates lFormula(), the deviance
# function with its optimizer, and mkMerMod(): lmm_prepare() checks the
# arguments, codes the groups and drops aliased columns, lmm_optimize()
# finds the optimum of the likelihood over theta, lmm_build() makes the
# object.
fit_lmm <- function(x, y, offset, group, log_theta, refine, REML, call, group_name,
                    na_action, extra) {
  prep <- lmm_prepare(x, y, offset, group, log_theta, refine, REML, group_name)
  found <- lmm_optimize(prep)
  if (isTRUE(found$shift)) {
    return(lmm_refit_shifted(x, y, offset, group, log_theta, refine, REML, call, group_name,
                             na_action, extra, prep$kept, prep$yf))
  }
  lmm_build(prep, found, call, na_action, extra)
}

# The flags and grid checked, the groups coded, the aliased columns dropped
# (with lmer's message), the response less the offset, and the grid to
# search: none when no group has two rows (with a warning).
lmm_prepare <- function(x, y, offset, group, log_theta, refine, REML, group_name) {
  check_flag(refine, "refine")
  check_flag(REML, "REML")
  log_theta <- if (is.null(log_theta)) {
    default_log_theta()
  } else {
    check_grid(log_theta, "log_theta", empty_ok = TRUE)
  }
  coded <- group_codes(group)
  sizes <- tabulate(coded$codes + 1L, coded$n_groups)
  kept <- lmm_kept_columns(x)
  if (length(kept) < ncol(x)) {
    k <- ncol(x) - length(kept)
    message(lmm_rankdrop_message(k))
    xf <- x[, kept, drop = FALSE]
  } else {
    xf <- x
  }
  yf <- if (is.null(offset)) y else y - offset
  identifiable <- coded$n_groups >= 2L && any(sizes > 1L)
  grid <- log_theta
  if (coded$n_groups >= 2L && !identifiable) {
    warning(sprintf(paste("every group of `%s` has a single row, so theta is not identifiable",
                          "(the random intercept cannot be told apart from the residual);",
                          "fitted without random intercept"), group_name), call. = FALSE)
    grid <- numeric(0)
  }
  list(x = x, y = y, offset = offset, xf = xf, yf = yf, coded = coded, sizes = sizes,
       kept = kept, log_theta = log_theta, grid = grid, refine = refine, REML = REML,
       identifiable = identifiable, group_name = group_name)
}

# The best of theta = 0 and the grid, refined to the continuous optimum:
# the fit there (or the reason there is none), the number of values
# evaluated, and whether the optimum lies at an end of what was searched.
lmm_optimize <- function(prep) {
  xf <- prep$xf
  yf <- prep$yf
  coded <- prep$coded
  grid <- prep$grid
  identifiable <- prep$identifiable
  search <- if (prep$REML) lmm_reml_search(xf, yf, coded$codes, coded$n_groups) else
    lmm_native_search(xf, yf, coded$codes, coded$n_groups)
  fit <- if (coded$n_groups < 2L) list(ok = FALSE) else lmm_grid_search(search, grid)
  evaluations <- length(grid)
  at_end <- FALSE
  if (isTRUE(fit$ok) && prep$refine && identifiable) {
    refined <- lmm_refine(search, fit, grid, points = attr(search, "points"))
    fit <- refined$fit
    evaluations <- evaluations + refined$evaluations
    at_end <- refined$at_end
  } else if (isTRUE(fit$ok) && identifiable) {
    at_end <- lmm_at_grid_end(fit$theta, grid)
  }
  df <- nrow(xf) - if (prep$REML) ncol(xf) else 0L
  # A residual form lost to cancellation is computed again on the response
  # less its least-squares fit (lmm_soundness.R): fit_lmm() makes that fit.
  if (lmm_needs_shift(fit, xf, yf, prep$offset, df)) return(list(shift = TRUE))
  if (isTRUE(fit$ok) && lmm_fits_exactly(fit, yf, df)) {
    # Both variances are 0 and the likelihood is unbounded: no estimate of
    # theta exists (lmer ends with variances of 1e-20 and convergence
    # warnings).
    fit <- list(ok = FALSE,
                reason = "the fixed effects fit the response exactly (no residual variance)")
    at_end <- FALSE
  }
  list(fit = fit, evaluations = evaluations, at_end = at_end)
}

# The fit object: the fit with the reason when there is none, the search's
# record, the groups and what the methods need; warns when the optimum lies
# at an end of what was searched.
lmm_build <- function(prep, found, call, na_action, extra) {
  x <- prep$x
  coded <- prep$coded
  refine <- prep$refine
  fit <- found$fit
  at_end <- found$at_end
  if (!isTRUE(fit$ok)) {
    if (is.null(fit$reason)) fit <- list(ok = FALSE, reason = lmm_failure_reason(coded$n_groups, prep$xf))
  } else {
    fit$reason <- NULL
    if (at_end) {
      warning(sprintf(paste("the optimum lies at an end of the %s (log theta = %s):",
                            "a wider grid may do better%s"),
                      if (refine) "range searched" else "grid",
                      format(signif(log(fit$theta), 4)),
                      if (refine) "" else ", or use refine = TRUE"), call. = FALSE)
    }
  }
  fit <- c(fit, list(call = call, log_theta = prep$log_theta, refine = refine, REML = prep$REML,
                     evaluations = found$evaluations, at_end = at_end,
                     identifiable = prep$identifiable, coef_names = coef_names(x),
                     aliased = stats::setNames(!seq_len(ncol(x)) %in% prep$kept, coef_names(x)),
                     nobs = nrow(x), n_groups = coded$n_groups,
                     group_name = prep$group_name, group_levels = coded$levels,
                     group_sizes = prep$sizes, na.action = na_action,
                     x = prep$xf, y = prep$y, offset = prep$offset, codes = coded$codes),
           extra)
  class(fit) <- "velquor_lmm"
  fit
}

# Whether the fixed effects leave no residual: the generalized residual sum
# of squares Q is rounding (the cross-products hold y'y to about 1e-16 of
# itself), or y is 0.
lmm_fits_exactly <- function(fit, y, df) {
  q <- fit$sigma_e2 * df
  !(q > 1e-12 * sum(y * y)) || all(y == 0)
}

# The reason is decided from what is known: the number of groups first, then
# the design (its aliased columns are already dropped, so a failure of the
# factorization at theta = 0 means X'X overflowed or lost its scale).
lmm_failure_reason <- function(n_groups, x) {
  if (n_groups < 2L) return("fewer than 2 groups")
  if (nrow(x) <= ncol(x)) return("fewer rows than fixed effects")
  if (!all(is.finite(x))) return("non-finite values in the design")
  "X'X not positive definite (overflow or scaling)"
}

# The ML search: each call of the native routine evaluates theta = 0 and a
# grid, keeping the best point with ties to the earlier. A call costs one
# pass over the data (n p^2) and G p^2 per grid value, so the refinement
# evaluates about n / G values on each side of the best point per call
# (between 50 and 500): fewer passes when the data are long.
lmm_native_search <- function(x, y, codes, n_groups) {
  p <- ncol(x)
  points <- as.integer(min(500, max(50, nrow(x) / max(n_groups, 1L))))
  structure(function(grid) {
    native_lmm_profile(x, y, codes, n_groups, grid)
  }, seconds_per_item = 2e-9 * (n_groups * (p * p + 2 * p + 2) + p^3 + 50), points = points)
}

# The grid search, in pieces of about a quarter of a second. Each piece
# starts from theta = 0, and the pieces' winners are combined in order with
# strict improvement, so the result is identical to one call on the whole
# grid.
lmm_grid_search <- function(search, grid,
                            seconds_per_item = attr(search, "seconds_per_item")) {
  best <- grid_search(search, grid, seconds_per_item,
                      better = function(a, b) a$loglik > b$loglik, label = "lmm_profile grid")
  attr(best, "calls") <- NULL
  best
}

lmm_at_grid_end <- function(theta, grid) {
  finite <- grid[is.finite(grid)]
  if (theta == 0 || length(unique(finite)) < 2L) return(FALSE)
  v <- log(theta)
  v <= min(finite) + 1e-8 || v >= max(finite) - 1e-8
}

# Narrows the best point of a grid search down to the continuous optimum.
# The best grid point's neighbours bracket the optimum (of a profile with one
# peak); each further search evaluates `points` values on each side of the
# best point within that bracket, shrinking it by that factor, until the
# half-width is below `tol` on the log scale. A best point at an end of the
# grid first extends the search beyond that end in steps of 1, up to
# `limit`; theta = 0 (no grid value better) is checked against the values
# below the grid, since an optimum there would be missed.
lmm_refine <- function(search, best, grid, tol = 1e-6, points = 50L, limit = 30) {
  evaluations <- 0L
  improve <- function(g) {
    evaluations <<- evaluations + length(g)
    cand <- search(g)
    if (isTRUE(cand$ok) && isTRUE(cand$loglik > best$loglik)) best <<- cand
  }
  done <- function(at_end = FALSE) list(fit = best, evaluations = evaluations, at_end = at_end)
  pts <- sort(unique(grid[is.finite(grid)]))
  if (!length(pts)) return(done())
  low <- min(-limit, pts[1L])
  high <- max(limit, pts[length(pts)])
  if (best$theta == 0) {
    below <- pts[1L] - seq_len(floor(pts[1L] - low))
    if (!length(below)) return(done())
    at_zero <- best
    improve(below)
    # A gain within rounding of the log-likelihood is no optimum away from 0.
    if (best$loglik - at_zero$loglik <= 1e-10 * (1 + abs(at_zero$loglik))) best <- at_zero
    if (best$theta == 0) return(done())
    pts <- sort(c(pts, below))
  }
  repeat {
    i <- nearest_point(pts, log(best$theta))
    m <- length(pts)
    if (i < m && i > 1L) break
    ext <- if (i == m) pts[m] + seq_len(floor(high - pts[m])) else
      pts[1L] - seq_len(floor(pts[1L] - low))
    if (!length(ext)) return(done(at_end = TRUE))
    improve(ext)
    pts <- sort(c(pts, ext))
  }
  rounds <- 0L
  candidates <- function(lo, v, hi) {
    unique(c(seq(lo, v, length.out = points + 1L), seq(v, hi, length.out = points + 1L)))
  }
  search_round <- function(g) {
    rounds <<- rounds + 1L
    improve(g[-c(1L, length(g))])
    log(best$theta)
  }
  narrow_bracket(log(best$theta), pts[i - 1L], pts[i + 1L], search_round, candidates, tol,
                 go_on = function() rounds < 30L)
  done()
}

# The columns of the design that lm() and lmer() keep, in their order; a
# design with non-finite values keeps them all and fails in the fit, with
# its reason.
lmm_kept_columns <- function(x) {
  dropped <- aliased_columns(x)
  if (anyNA(dropped) || !length(dropped)) seq_len(ncol(x)) else seq_len(ncol(x))[-dropped]
}

default_log_theta <- function() seq(-8, 6, by = 0.1)
