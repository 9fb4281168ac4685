# simulate() for least-squares and mixed fits: new responses from the fitted
# model, as simulate.lm() and lme4's simulate() draw them, in the same order
# of random numbers, so that the same seed gives the same responses.

#' Simulate responses from a fit
#'
#' New responses drawn from a fitted model. For a fit of [ols_fit()], as
#' `simulate()` of an `lm` fit ([stats::simulate()]): the fitted values
#' plus normal errors of the residual variance (divided by the weights of a
#' weighted fit). For a fit of
#' [lmm_profile()], as lme4's `simulate()` of an `lmer()` fit: with
#' `use.u = FALSE` (the default) new random intercepts are drawn for every
#' group (unconditional simulation); with `use.u = TRUE` the predicted random
#' intercepts are kept and only the residuals are drawn. The random numbers
#' are drawn in the order those functions draw them, so that with the same
#' seed the responses agree with theirs up to the difference in the fitted
#' parameters.
#'
#' @param object A fit of [ols_fit()] or [lmm_profile()].
#' @param nsim The number of responses to simulate.
#' @param seed An optional seed for [set.seed()], or `NULL` to continue the
#'   random number stream, as for [simulate()].
#' @param use.u For a mixed fit: whether to keep the predicted random
#'   intercepts (`TRUE`) or draw new ones (`FALSE`).
#' @param re.form For a mixed fit, as in lme4 (instead of `use.u`): `NA` or
#'   `~0` (the default) to draw new random intercepts, `NULL` or
#'   `~ (1 | group)` to keep the predicted ones.
#' @param ... Not used.
#' @return A data frame with one column per simulation, `sim_1`, `sim_2`,
#'   ..., one row per observation, and the attribute `"seed"`, as from
#'   [simulate()].
#' @examples
#' simulate(ols_fit(mpg ~ wt, data = mtcars), nsim = 2, seed = 1)[1:3, ]
#' fit <- lmm_profile(distance ~ age + (1 | Subject), data = nlme::Orthodont)
#' head(simulate(fit, seed = 1))
#' @name simulate_fits
NULL

# The random number state as simulate() records it, with the seed set.
simulation_seed <- function(seed, envir) {
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) return(get(".Random.seed", envir = .GlobalEnv))
  old <- get(".Random.seed", envir = .GlobalEnv)
  # Restored when the simulating method returns, as simulate.lm() does.
  do.call("on.exit", list(substitute(assign(".Random.seed", old, envir = .GlobalEnv)),
                          add = TRUE), envir = envir)
  set.seed(seed)
  structure(seed, kind = as.list(RNGkind()))
}

simulation_frame <- function(val, n, nsim, nm, state) {
  dim(val) <- c(n, nsim)
  val <- as.data.frame(val)
  names(val) <- paste0("sim_", seq_len(nsim))
  if (!is.null(nm)) row.names(val) <- nm
  attr(val, "seed") <- state
  val
}

#' @rdname simulate_fits
#' @importFrom stats simulate
#' @export
simulate.velquor_ols <- function(object, nsim = 1, seed = NULL, ...) {
  if (...length()) check_dots(..., fun = "simulate")
  need_fit(object)
  state <- simulation_seed(seed, environment())
  ftd <- fitted(object)
  vars <- deviance(object) / df.residual(object)
  w <- object$weights
  if (!is.null(w)) vars <- vars / w
  val <- ftd + stats::rnorm(length(ftd) * nsim, sd = sqrt(vars))
  simulation_frame(val, length(ftd), nsim, names(ftd), state)
}

#' @rdname simulate_fits
#' @export
simulate.velquor_lmm <- function(object, nsim = 1, seed = NULL, use.u = FALSE, re.form = NA,
                                 ...) {
  if (...length()) check_dots(..., fun = "simulate")
  need_fit(object)
  # As lme4: re.form = NULL or ~ (1 | g) keeps the random intercepts (use.u =
  # TRUE), NA or ~0 draws new ones; only one of the two may be given.
  if (!missing(re.form)) {
    if (!missing(use.u)) abort("give only one of `use.u` and `re.form`")
    use.u <- !no_random_effects(re.form)
  }
  state <- simulation_seed(seed, environment())
  n <- object$nobs
  sigma <- sigma(object)
  fixed <- lmm_fixed_part(object)
  if (use.u) {
    mean <- fixed + lmm_blups(object)[object$codes + 1L]
    val <- mean + sigma * matrix(stats::rnorm(n * nsim), ncol = nsim)
  } else {
    # lme4 draws the spherical random effects u of every group first, then
    # the residuals: y = X beta + sigma (sqrt(theta) u[g] + e).
    q <- object$n_groups
    u <- matrix(stats::rnorm(q * nsim), ncol = nsim)
    reff <- sqrt(object$theta) * u[object$codes + 1L, , drop = FALSE]
    val <- fixed + sigma * (reff + matrix(stats::rnorm(n * nsim), ncol = nsim))
  }
  simulation_frame(val, n, nsim, object$row_names, state)
}
