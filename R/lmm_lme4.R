# The accessors that code written for lme4's and nlme's fits calls, for
# random-intercept fits: lme4's getME(), ngrps() and is*() (registered on
# lme4's generics when lme4 is loaded; lme4 is only suggested) and nlme's
# getGroups(), getGroupsFormula() and getData().

#' lme4's and nlme's accessors of random-intercept fits
#'
#' Methods of lme4's generics [lme4::getME()], [lme4::ngrps()],
#' [lme4::isREML()], [lme4::isLMM()], [lme4::isGLMM()] and [lme4::isNLMM()],
#' and of nlme's [nlme::getGroups()], [nlme::getGroupsFormula()] and
#' [nlme::getData()], for fits of [lmm_profile()], giving what they give for
#' the same `lmer()` (or `lme()`) fit. The lme4 methods are registered when
#' lme4 is loaded, before or after velquor.
#'
#' `getME()` knows the names that a single random intercept gives meaning
#' to, with lme4's values: `"X"` (the fixed-effects design, aliased columns
#' left out), `"y"`, `"Z"` and `"Zt"` (the indicator matrix of the groups
#' and its transpose, sparse; they need the Matrix package), `"beta"` and
#' `"fixef"` (the fixed effects, unnamed and named), `"theta"` (lme4's
#' parameter, the ratio of the standard deviations \eqn{\sigma_b/\sigma_e},
#' the square root of the fit's variance ratio `theta`), `"lower"` (its lower
#' bound, 0), `"u"` (the random intercepts in lme4's spherical form, divided
#' by that `"theta"`),
#' `"sigma"`, `"flist"`, `"cnms"`, `"Gp"`, `"RX"` (the upper Cholesky factor
#' of \eqn{X'H^{-1}X}), `"offset"`, `"n"`, `"N"`, `"p"`, `"q"`, `"k"`,
#' `"n_rtrms"`, `"REML"` (0 for a maximum-likelihood fit, `p` for a REML
#' fit), `"is_REML"` and `"devcomp"` (lme4's deviance components and
#' dimensions). Several names give a named list.
#'
#' @param object,x A fit of [lmm_profile()].
#' @param name For `getME()`: the names of the pieces, as above.
#' @param asList For `getGroupsFormula()`: `TRUE` for a list of one formula
#'   named after the grouping.
#' @param form,level,data,sep For `getGroups()`: not used (a fit has one
#'   grouping), as accepted by nlme's generic.
#' @param ... Not used.
#' @return `getME()` the piece (or a named list of them); `ngrps()` the
#'   number of groups, named after the grouping; `isREML()` and the others
#'   `TRUE` or `FALSE`; `getGroups()` the grouping factor of the rows fitted,
#'   with the attribute `"label"`; `getGroupsFormula()` a one-sided formula
#'   of the grouping; `getData()` the data of the rows fitted (`NULL` for a
#'   fit of the matrix method).
#' @examples
#' fit <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   lme4::ngrps(fit)
#'   lme4::isREML(fit)
#'   lme4::getME(fit, c("theta", "sigma", "beta"))
#' }
#' nlme::getGroupsFormula(fit)
#' head(nlme::getGroups(fit))
#' @name lmm_lme4
NULL

# The names getME() answers for a fit.
lmm_getme_names <- c("X", "y", "Z", "Zt", "beta", "fixef", "theta", "lower", "u", "sigma",
                     "flist", "cnms", "Gp", "RX", "offset", "n", "N", "p", "q", "k",
                     "n_rtrms", "REML", "is_REML", "devcomp")

#' @rdname lmm_lme4
#' @exportS3Method lme4::getME velquor_lmm
getME.velquor_lmm <- function(object, name, ...) {
  if (missing(name)) abort("'name' must not be missing")
  name <- as.character(name)
  if (length(name) > 1L) {
    names(name) <- name
    return(lapply(name, getME.velquor_lmm, object = object))
  }
  if (length(name) != 1L || !name %in% lmm_getme_names) {
    abort("getME(*, \"%s\") is not available for a random-intercept fit; available: %s",
          paste(name, collapse = ""), paste(lmm_getme_names, collapse = ", "))
  }
  need_fit(object)
  p <- length(lmm_kept(object))
  reml <- if (isTRUE(object$REML)) p else 0L
  switch(name,
         X = lmm_lme4_x(object),
         y = unname(object$y),
         Z = lmm_z(object),
         Zt = Matrix::t(lmm_z(object)),
         beta = unname(object$beta),
         fixef = fixef(object),
         theta = lmm_theta_name(object, sqrt(object$theta)),
         lower = lmm_theta_name(object, 0),
         u = lmm_spherical_u(object),
         sigma = sigma(object),
         flist = lmm_flist(object),
         cnms = stats::setNames(list("(Intercept)"), object$group_name),
         Gp = c(0L, as.integer(object$n_groups)),
         RX = structure(lmm_chol(object),
                        dimnames = rep(list(object$coef_names[lmm_kept(object)]), 2L)),
         offset = if (is.null(object$offset)) numeric(object$nobs) else unname(object$offset),
         n = , N = as.integer(object$nobs),
         p = p,
         q = as.integer(object$n_groups),
         k = , n_rtrms = 1L,
         REML = reml,
         is_REML = isTRUE(object$REML),
         devcomp = lmm_devcomp(object, p, reml))
}

# The design with the attributes of lme4's, in its order.
lmm_lme4_x <- function(object) {
  mm <- model.matrix(object)
  x <- mm
  attributes(x) <- list(dim = dim(mm), dimnames = dimnames(mm))
  attr(x, "contrasts") <- attr(mm, "contrasts")
  attr(x, "assign") <- attr(mm, "assign")
  dropped <- attr(mm, "col.dropped")
  if (length(dropped)) {
    attr(x, "msgRankdrop") <- lmm_rankdrop_message(length(dropped))
    attr(x, "col.dropped") <- dropped
  }
  attr(x, "msgScaleX") <- character(0)
  x
}

# lmer's message when it drops aliased columns.
lmm_rankdrop_message <- function(k) {
  sprintf("fixed-effect model matrix is rank deficient so dropping %d %s", k,
          if (k == 1L) "column / coefficient" else "columns / coefficients")
}

lmm_theta_name <- function(object, v) {
  stats::setNames(v, paste0(object$group_name, ".(Intercept)"))
}

# The groups' indicator matrix, sparse as lme4 keeps it: rows named as the
# fitted rows, columns as the groups.
lmm_z <- function(object) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    abort("getME(*, \"Z\") needs the Matrix package")
  }
  n <- object$nobs
  rn <- if (is.null(object$row_names)) as.character(seq_len(n)) else object$row_names
  Matrix::sparseMatrix(i = seq_len(n), j = object$codes + 1L, x = 1,
                       dims = c(n, object$n_groups),
                       dimnames = list(rn, object$group_levels))
}

# lme4's spherical random effects: b = theta_lme4 u, theta_lme4 the ratio of
# standard deviations (u is 0 when it is).
lmm_spherical_u <- function(object) {
  s <- sqrt(object$theta)
  if (s == 0) return(numeric(object$n_groups))
  lmm_blups(object) / s
}

lmm_flist <- function(object) {
  f <- factor(object$group_levels[object$codes + 1L], levels = object$group_levels)
  structure(stats::setNames(list(f), object$group_name), assign = 1L)
}

# lme4's deviance components: log-determinants of the random effects' and
# fixed effects' factors, the residual and penalty sums of squares, the
# criterion under its name (ML deviance or REML criterion), the two
# estimates of sigma; and the dimensions.
lmm_devcomp <- function(object, p, reml) {
  n <- object$nobs
  theta <- object$theta
  u <- lmm_spherical_u(object)
  r <- object$y - lmm_fixed_part(object) - lmm_blups(object)[object$codes + 1L]
  wrss <- sum(r^2)
  ussq <- sum(u^2)
  pwrss <- wrss + ussq
  crit <- -2 * object$loglik
  cmp <- c(ldL2 = sum(log1p(theta * object$group_sizes)),
           ldRX2 = if (p) 2 * sum(log(diag(lmm_chol(object)))) else 0,
           wrss = wrss, ussq = ussq, pwrss = pwrss, drsum = NA,
           REML = if (reml) crit else NA, dev = if (reml) NA else crit,
           sigmaML = sqrt(pwrss / n), sigmaREML = sqrt(pwrss / (n - p)))
  q <- as.integer(object$n_groups)
  dims <- c(N = n, n = n, p = p, nmp = n - p, q = q, nth = 1L, useSc = 1L, reTrms = 1L,
            spFe = 0L, REML = reml, GLMM = 0L, NLMM = 0L)
  storage.mode(dims) <- "integer"
  list(cmp = cmp, dims = dims)
}

#' @rdname lmm_lme4
#' @exportS3Method lme4::ngrps velquor_lmm
ngrps.velquor_lmm <- function(object, ...) {
  stats::setNames(as.numeric(object$n_groups), object$group_name)
}

#' @rdname lmm_lme4
#' @exportS3Method lme4::isREML velquor_lmm
isREML.velquor_lmm <- function(x, ...) isTRUE(x$REML)

#' @rdname lmm_lme4
#' @exportS3Method lme4::isLMM velquor_lmm
isLMM.velquor_lmm <- function(x, ...) TRUE

#' @rdname lmm_lme4
#' @exportS3Method lme4::isGLMM velquor_lmm
isGLMM.velquor_lmm <- function(x, ...) FALSE

#' @rdname lmm_lme4
#' @exportS3Method lme4::isNLMM velquor_lmm
isNLMM.velquor_lmm <- function(x, ...) FALSE

#' @rdname lmm_lme4
#' @exportS3Method nlme::getGroups velquor_lmm
getGroups.velquor_lmm <- function(object, form, level, data, sep, ...) {
  structure(lmm_flist(object)[[1L]], label = object$group_name)
}

#' @rdname lmm_lme4
#' @exportS3Method nlme::getGroupsFormula velquor_lmm
getGroupsFormula.velquor_lmm <- function(object, asList = FALSE, sep, ...) {
  f <- stats::as.formula(paste("~", object$group_name), env = globalenv())
  if (asList) stats::setNames(list(f), object$group_name) else f
}

#' @rdname lmm_lme4
#' @exportS3Method nlme::getData velquor_lmm
getData.velquor_lmm <- function(object) {
  call <- object$call
  if (is.null(object$terms) || is.null(call$data)) return(NULL)
  env <- environment(object$terms)
  data <- eval(call$data, env)
  # The rows of the model frame: the subset first, then those that
  # na.action left out (kept under na.exclude, as nlme keeps them).
  if (!is.null(call$subset)) {
    keep <- eval(call$subset, data, env)
    data <- data[keep, , drop = FALSE]
  }
  na <- object$na.action
  if (inherits(na, "omit")) data <- data[-as.integer(na), , drop = FALSE]
  data
}
