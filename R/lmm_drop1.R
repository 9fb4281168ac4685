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
  lmm_need_fit(object)
  if (is.null(object$terms)) abort("drop1() needs a formula fit of lmm_profile()")
  tl <- attr(object$terms, "term.labels")
  if (missing(scope)) {
    scope <- stats::drop.scope(object$terms)
  } else if (!is.character(scope)) {
    scope <- attr(stats::terms(stats::update.formula(stats::formula(object$terms), scope)),
                  "term.labels")
  }
  if (!all(scope %in% tl)) abort("scope is not a subset of term labels")
  env <- environment(stats::formula(object))
  ml_fit <- function(cl) {
    cl$REML <- NULL
    suppressMessages(eval(cl, env))
  }
  # The model itself, by maximum likelihood, as lme4's refitML().
  full <- if (isTRUE(object$REML)) ml_fit(object$call) else object
  criterion <- function(fit) {
    ll <- logLik(fit)
    edf <- attr(ll, "df")
    c(edf, -2 * as.numeric(ll) + k * edf)
  }
  ans <- matrix(NA_real_, length(scope) + 1L, 2L)
  ans[1L, ] <- criterion(full)
  for (i in seq_along(scope)) {
    cl <- stats::update(object, stats::as.formula(paste("~ . -", scope[i])), evaluate = FALSE)
    fit <- ml_fit(cl)
    if (nobs(fit) != nobs(object)) abort("number of rows in use has changed: remove missing values?")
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

# Whether `re.form` names the model's random intercept, `~ (1 | g)`, as lme4
# takes it: the same as re.form = NULL, the fit's only random term.
is_random_intercept_form <- function(re.form) {
  if (!inherits(re.form, "formula")) return(FALSE)
  rhs <- re.form[[length(re.form)]]
  while (is.call(rhs) && identical(rhs[[1L]], as.name("("))) rhs <- rhs[[2L]]
  is.call(rhs) && identical(rhs[[1L]], as.name("|")) && identical(rhs[[2L]], 1)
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
