#' Linear mixed model with a random intercept, by maximum likelihood
#'
#' Fits the model \eqn{y_i = x_i'\beta + b_{g(i)} + e_i} with one random
#' intercept \eqn{b_g \sim N(0, \sigma_b^2)} per group and errors
#' \eqn{e_i \sim N(0, \sigma_e^2)}, by maximum likelihood (not REML). The
#' likelihood, profiled over \eqn{\beta} and \eqn{\sigma_e^2}, is evaluated
#' at the variance ratio \eqn{\theta = \sigma_b^2/\sigma_e^2 = 0} and at each
#' value of a grid of \eqn{\log\theta}; the best point is returned with its
#' estimates. This is the model of `lme4::lmer(y ~ x + (1 | g), REML =
#' FALSE)`, with a grid search in place of a continuous optimizer: the chosen
#' \eqn{\theta} is always 0 or a grid point, and \eqn{\theta = 0} wins ties.
#'
#' The grouping variable may be a factor or any vector; its distinct values
#' (the levels that occur, in the order of `factor()`) are the groups. At
#' least two groups are needed, and the design must be of full column rank;
#' otherwise the result has `ok = FALSE` and prints "model could not be
#' fitted". Rows with a missing value in the response, the design or the
#' grouping variable are left out (see the Missing values section of
#' [velquor-package]), as `lmer()` does by default.
#'
#' @section Default grid:
#' When `log_theta` is `NULL`, the grid is `seq(-8, 6, by = 0.1)`: 141
#' values of \eqn{\theta} from 0.00034 to 403, each 10.5 percent above the
#' last. \eqn{\theta} is a ratio of variances, free of the scale of `y`, so
#' the grid needs no scaling. For more precision, pass a finer grid around
#' the chosen value.
#'
#' @param x For the matrix method, the numeric design matrix of the fixed
#'   effects, with one row per observation (add a column of ones for an
#'   intercept).
#' @param y The response: a numeric vector with one value per row of `x`.
#' @param group The grouping variable: a factor or any vector with one value
#'   per observation. In the formula method it is evaluated like `weights` in
#'   [lm()] (the bare name of a column of `data`), and may be given in the
#'   formula as a term `(1 | group)` instead.
#' @param log_theta The grid of natural logarithms of \eqn{\theta}, in any
#'   order; may be empty, which fits the model without random effect. `NULL`
#'   for the default grid (see Default grid).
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
#' @return An object of class `"velquor_lmm"`: a list holding the routine's
#'   result, `ok` (`TRUE` when the model was fitted), `theta` (the chosen
#'   variance ratio, not its logarithm), `sigma_e2` and `sigma_b2` (the
#'   variance estimates, `sigma_b2 = theta * sigma_e2`), `beta` (the fixed
#'   effects, unnamed; [coef()] names them) and `loglik` (the maximized
#'   log-likelihood), or only `ok` (`FALSE`) when the model could not be
#'   fitted; followed by `call`, `log_theta` (the grid used), `coef_names`,
#'   `nobs`, `n_groups`, `group_name` and `na.action`.
#' @seealso `lme4::lmer()` for general mixed models.
#' @examples
#' fit <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)
#' fit
#' coef(fit)
#' c(sigma_b = sqrt(fit$sigma_b2), sigma_e = sqrt(fit$sigma_e2))
#'
#' # The same with the grouping given separately, and from a matrix.
#' lmm_profile(weight ~ Time, data = ChickWeight, group = Chick)$theta
#' X <- cbind(1, ChickWeight$Time)
#' lmm_profile(X, ChickWeight$weight, group = ChickWeight$Chick)$loglik
#' @export
lmm_profile <- function(x, ...) UseMethod("lmm_profile")

#' @rdname lmm_profile
#' @export
lmm_profile.default <- function(x, y, group, log_theta = NULL, ...) {
  if (...length()) check_dots(..., fun = "lmm_profile")
  call <- sys.call()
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
  na_action <- kept$na_action
  fit_lmm(x, y, group, log_theta, call, group_name, na_action)
}

#' @rdname lmm_profile
#' @export
lmm_profile.formula <- function(formula, data, group, log_theta = NULL, subset,
                                na.action, offset, contrasts = NULL, ...) {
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
  md <- model_data(call, parent.frame(), formula = parts$fixed, group = group_expr,
                   contrasts = contrasts)
  group <- check_group(md$group, nrow(md$x), rows_of = "the data")
  y <- if (is.null(md$offset)) md$y else md$y - md$offset
  fit_lmm(md$x, y, group, log_theta, call, deparse_one(group_expr), md$na.action)
}

fit_lmm <- function(x, y, group, log_theta, call, group_name, na_action) {
  log_theta <- if (is.null(log_theta)) {
    default_log_theta()
  } else {
    check_grid(log_theta, "log_theta", empty_ok = TRUE)
  }
  coded <- group_codes(group)
  fit <- .Call(`_velquor_lmm_profile_cpp`, x, y, coded$codes, coded$n_groups, log_theta)
  fit <- c(fit, list(call = call, log_theta = log_theta, coef_names = coef_names(x),
                 nobs = nrow(x), n_groups = coded$n_groups, group_name = group_name,
                 na.action = na_action))
  class(fit) <- "velquor_lmm"
  fit
}

# 0-based codes of the groups that occur, in the order of factor(group); a
# factor whose levels all occur is used as it is, sparing factor()'s sort.
group_codes <- function(group) {
  if (length(dim(group)) == 2L) group <- group[, 1L]
  if (!is.factor(group) || !all(tabulate(group, nlevels(group)) > 0L)) group <- factor(group)
  list(codes = as.integer(group) - 1L, n_groups = nlevels(group))
}

default_log_theta <- function() seq(-8, 6, by = 0.1)

# Splits `y ~ x + (1 | g)` into the fixed-effects formula `y ~ x` and the
# grouping expression `g`; a formula without such a term gives group NULL.
split_random_intercept <- function(formula) {
  bars <- list()
  strip <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
      l <- strip(e[[2L]])
      r <- strip(e[[3L]])
      if (is.null(l)) return(r)
      if (is.null(r)) return(l)
      return(call("+", l, r))
    }
    inner <- e
    while (is.call(inner) && identical(inner[[1L]], as.name("("))) inner <- inner[[2L]]
    if (is.call(inner) && identical(inner[[1L]], as.name("|"))) {
      bars[[length(bars) + 1L]] <<- inner
      return(NULL)
    }
    e
  }
  rhs <- strip(formula[[length(formula)]])
  if (is.null(rhs)) rhs <- 1
  if (any(c("|", "||") %in% all.names(rhs))) {
    abort("the random intercept must be added to the fixed effects as `+ (1 | group)`")
  }
  if (length(bars) > 1L) abort("`formula` may hold only one random-intercept term (1 | group)")
  if (length(bars) == 1L && !(identical(bars[[1L]][[2L]], 1) || identical(bars[[1L]][[2L]], 1L))) {
    abort("only a random intercept is supported: write the term as (1 | %s)",
          deparse_one(bars[[1L]][[3L]]))
  }
  fixed <- formula
  fixed[[length(fixed)]] <- rhs
  list(fixed = fixed, group = if (length(bars)) bars[[1L]][[3L]])
}

#' @rdname lmm_profile
#' @param object A fit from `lmm_profile()`.
#' @return `coef()` gives the fixed effects named after the columns of the
#'   design (`x1`, `x2`, ... when it has no column names), all `NA` when the
#'   model could not be fitted.
#' @export
coef.velquor_lmm <- function(object, ...) {
  named_beta(object)
}

#' @rdname lmm_profile
#' @param digits The number of significant digits to print.
#' @export
print.velquor_lmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call)
  grid <- x$log_theta
  if (!isTRUE(x$ok)) {
    cat("Linear mixed model with a random intercept: model could not be fitted\n",
        "(it needs at least 2 groups and a fixed-effects design of full column rank)\n",
        sep = "")
    cat(sprintf("Number of obs: %d, groups: %s, %d\n", x$nobs, x$group_name, x$n_groups))
    format_na_action(x$na.action)
    return(invisible(x))
  }
  cat("Linear mixed model with a random intercept, fit by maximum likelihood\n")
  cat(sprintf("theta = sigma_b2 / sigma_e2 chosen from 0 and %d grid values", length(grid)))
  if (length(grid)) {
    cat(sprintf(" of log(theta) in [%s, %s]", format(signif(min(grid), 4)),
                format(signif(max(grid), 4))))
  }
  cat("\n\n")
  cat("log-likelihood:", format(signif(x$loglik, digits)), "\n")
  cat("theta:", format(signif(x$theta, digits)), "\n")
  finite <- grid[is.finite(grid)]
  if (x$theta == 0) {
    cat("  note: no grid value improved on the model without random intercept\n")
  } else if (length(finite) > 1L &&
             (log(x$theta) <= min(finite) + 1e-8 || log(x$theta) >= max(finite) - 1e-8)) {
    cat("  note: theta lies at an end of the grid; a wider grid may do better\n")
  }
  cat("\nRandom effects:\n")
  vc <- data.frame(Groups = c(x$group_name, "Residual"),
                   Name = c("(Intercept)", ""),
                   Variance = format(signif(c(x$sigma_b2, x$sigma_e2), digits)),
                   Std.Dev. = format(signif(sqrt(c(x$sigma_b2, x$sigma_e2)), digits)),
                   check.names = FALSE, stringsAsFactors = FALSE)
  print(vc, row.names = FALSE, right = FALSE)
  cat(sprintf("Number of obs: %d, groups: %s, %d\n", x$nobs, x$group_name, x$n_groups))
  format_na_action(x$na.action)
  cat("\n")
  print_coefficients(coef(x), digits, "Fixed effects")
  invisible(x)
}
