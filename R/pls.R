#' Penalized least squares with the smoothing parameter chosen by GCV
#'
#' Fits `y` on the columns of a design matrix by least squares with a
#' quadratic penalty, minimizing
#' \deqn{\|y - X\beta\|^2 + \lambda \beta' S \beta,}{|y - X b|^2 + lambda b'Sb,}
#' and chooses the smoothing parameter \eqn{\lambda} by generalized
#' cross-validation, \eqn{GCV = n \cdot RSS / (n - edf)^2}, where `edf`, the
#' effective degrees of freedom, is the trace of the hat matrix. This is the
#' penalized regression that `mgcv::gam()` fits with `method = "GCV.Cp"`, for
#' one smoothing parameter.
#'
#' With a formula, the penalty is put together from the terms made by
#' [pspline_basis()] (or any matrix variable carrying a `"penalty"`
#' attribute): each such term is penalized by its own penalty block and all
#' other columns, the intercept included, are left unpenalized. All such
#' terms share the one \eqn{\lambda}. Such terms must enter the formula as
#' main effects, not in interactions. A full `penalty` matrix may be given
#' instead.
#'
#' @section The optimum:
#' The search starts on a grid of \eqn{\log\lambda}{log lambda} values (see
#' Default grid). With `refine = TRUE` (the default) it goes on from the
#' grid's best point: further searches on finer grids between that point's
#' neighbours narrow the interval around the optimum until
#' \eqn{\log\lambda}{log lambda} is known to within `1e-6`, so the reported
#' \eqn{\lambda} is the continuous minimizer of GCV (the one nearest the best
#' grid point, should GCV have several local minima), as mgcv reports it.
#' The fit at the reported \eqn{\lambda} (coefficients, RSS, edf, GCV) is the
#' library's own fit at exactly that \eqn{\lambda}. With `refine = FALSE`
#' the result is the best grid point, as searched by one native call.
#'
#' When the optimum lies at an end of the grid, GCV may go on decreasing
#' beyond it: `pls_gcv()` then warns, as lme4 warns about a fit that did not
#' converge, and the printed fit says so; pass a wider `log_lambda`. At the
#' upper end the smooth terms have become (almost) the polynomials that their
#' penalty leaves free (straight lines for `diff_order = 2`), and a wider grid
#' changes little.
#'
#' A response that every \eqn{\lambda} fits exactly (one in the span of
#' the columns the penalty leaves free, such as a constant or, for
#' `diff_order = 2`, a straight line) has RSS and GCV zero, up to rounding,
#' across the grid: \eqn{\lambda} is then arbitrary, as in mgcv. The best
#' grid point is reported without refining and without a warning, `exact`
#' is `TRUE` and the printed fit says so.
#'
#' @section Default grid:
#' When `log_lambda` is `NULL`, the grid has 81 points, 0.25 apart, running
#' 10 to either side of \eqn{\log(tr(X'X) / tr(S))}: the value of
#' \eqn{\lambda} at which penalty and data weigh equally on the diagonal of
#' \eqn{X'X + \lambda S}. That puts the grid on the scale of the data (the
#' best \eqn{\lambda} scales with the squares of the columns of `x`), and
#' covers \eqn{\lambda} over about 8.7 orders of magnitude.
#'
#' @section Data:
#' Offsets (`offset()` terms and the `offset` argument of the formula
#' method) are subtracted from the response before the fit and added back by
#' [fitted()][fitted.velquor_pls] and [predict()][predict.velquor_pls], as in
#' [lm()]. Weights are refused: the fit is unweighted. Rows with missing
#' values are dropped as `na.action` says (by default [na.omit()]; with
#' [na.exclude()] residuals and fitted values are padded back with `NA`).
#' Infinite values of the response, a predictor or the offset are an error
#' naming the variable, as in [lm()]; so are infinite entries of `penalty`.
#'
#' @section Long grids:
#' A long grid on big data is searched in several native calls of about a
#' quarter of a second each (estimated from the numbers of rows and columns),
#' so that the search can be interrupted; their winners are combined in grid
#' order with ties going to the earlier value, which gives exactly the result
#' of one call. Progress is reported through the progressr package when it is
#' installed and the search takes several calls (see
#' `progressr::handlers()` to choose how it is shown, and
#' `progressr::with_progress()` to turn it on).
#'
#' @param x For the matrix method, a numeric design matrix with one row per
#'   observation, for example the basis from [pspline_basis()] with
#'   `intercept = TRUE`.
#' @param y The response: a numeric vector with one value per row of `x`.
#' @param penalty The symmetric penalty matrix \eqn{S}, with one row and
#'   column per column of the design and finite entries. For the matrix
#'   method it defaults to the `"penalty"` attribute of `x` (set by
#'   [pspline_basis()]); for the formula method it is built from the
#'   formula's penalized terms.
#' @param log_lambda The grid of natural logarithms of \eqn{\lambda}, in any
#'   order; `-Inf` stands for the unpenalized fit. `NULL` for the default grid
#'   (see Default grid).
#' @param refine `TRUE` (the default) to narrow the grid's best point down to
#'   the continuous optimum of GCV; `FALSE` for the best grid point (see The
#'   optimum).
#' @param formula A model formula with at least one penalized term, such as
#'   `accel ~ pspline_basis(times)`.
#' @param data,subset,na.action As in [lm()].
#' @param offset An optional offset, a numeric vector with one value per row
#'   of `data`, added to `offset()` terms of the formula, as in [lm()]: the
#'   model is fitted to the response less the offset.
#' @param contrasts An optional list of contrasts for factors, passed to
#'   [stats::model.matrix()] as its `contrasts.arg`.
#' @param ... Not used: any further argument is an error (`weights` among them:
#'   the fits are unweighted).
#' @return An object of class `"velquor_pls"`: a list holding the fit, `ok`
#'   (`TRUE` when a fit was made), `lambda` (the chosen \eqn{\lambda}, not its
#'   logarithm), `gcv` (its score), `beta` (the coefficients, unnamed;
#'   [coef()] names them), `rss` and `edf` (the effective degrees of freedom,
#'   the trace of the hat matrix), or, when no fit could be made, `ok`
#'   (`FALSE`) and `reason` (why, in a few words); followed by `call`,
#'   `log_lambda` (the grid used), `refine` (whether the optimum was
#'   refined), `bracket` (the interval of \eqn{\log\lambda}{log lambda}
#'   known to hold the optimum: its two evaluated neighbours, `NA` when not
#'   refined), `calls` (the number of native calls made), `at_end` (`"lower"`
#'   or `"upper"` when the chosen value lies at an end of the grid, else
#'   `NA`), `exact` (`TRUE` when every \eqn{\lambda} fits the response
#'   exactly; see The optimum), `coef_names`, `nobs`, `na.action`, and what the methods need:
#'   `x` (the design), `y` (the response), `offset`, `penalty`, and for the
#'   formula method `terms`, `xlevels`, `contrasts` and `model` (the model
#'   frame).
#' @seealso [pspline_basis()]; [predict.velquor_pls()], [plot.velquor_pls()],
#'   [vcov.velquor_pls()] and the other methods; `mgcv::gam()` for smooths with
#'   several smoothing parameters.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   mcycle <- MASS::mcycle
#'   fit <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle)
#'   fit
#'   predict(fit, data.frame(times = c(10, 20, 30)), se.fit = TRUE)
#'   plot(fit)
#'
#'   # The best point of the grid only.
#'   pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle, refine = FALSE)$lambda
#'
#'   # The matrix interface, with an intercept-carrying basis.
#'   B <- pspline_basis(mcycle$times, nseg = 20, intercept = TRUE)
#'   fit2 <- pls_gcv(B, mcycle$accel)
#'   c(lambda = fit2$lambda, edf = fit2$edf)
#' }
#'
#' # A ridge penalty on every column but the intercept, on standardized
#' # predictors.
#' X <- cbind("(Intercept)" = 1, scale(model.matrix(mpg ~ ., data = mtcars)[, -1]))
#' ridge <- pls_gcv(X, mtcars$mpg, penalty = diag(c(0, rep(1, ncol(X) - 1))))
#' coef(ridge)
#' @export
pls_gcv <- function(x, ...) UseMethod("pls_gcv")

#' @rdname pls_gcv
#' @export
pls_gcv.default <- function(x, y, penalty = NULL, log_lambda = NULL, refine = TRUE, ...) {
  if (...length()) check_dots(..., fun = "pls_gcv")
  call <- sys.call()
  call[[1L]] <- quote(pls_gcv)
  if (is.null(penalty)) penalty <- attr(x, "penalty")
  # A classed basis would make every later generic look for methods.
  if (is.object(x)) x <- unclass(x)
  x <- check_design(x)
  y <- check_response(y, nrow(x))
  kept <- drop_incomplete(x, y)
  x <- kept$pieces[[1L]]
  y <- kept$pieces[[2L]]
  if (!all_finite(x)) abort("`x` has non-finite values (Inf/-Inf)")
  if (!all_finite(y)) abort("`y` has non-finite values (Inf/-Inf)")
  fit <- fit_pls(x, y, NULL, penalty, log_lambda, refine, call)
  fit$na.action <- kept$na_action
  fit
}

#' @rdname pls_gcv
#' @export
pls_gcv.formula <- function(formula, data, penalty = NULL, log_lambda = NULL, refine = TRUE,
                            subset, na.action, offset, contrasts = NULL, ...) {
  if (...length()) check_dots(..., fun = "pls_gcv")
  call <- match.call()
  call[[1L]] <- quote(pls_gcv)
  check_formula(formula)
  md <- pspline_fitted_range(model_data(call, parent.frame(), contrasts = contrasts))
  x <- md$x
  if (is.null(penalty)) penalty <- formula_penalty(md$terms, md$model, x)
  fit <- fit_pls(x, md$y, md$offset, penalty, log_lambda, refine, call)
  fit$na.action <- md$na.action
  fit$terms <- md$terms
  fit$xlevels <- md$xlevels
  fit$contrasts <- md$contrasts
  fit$model <- md$model
  fit
}

# The knots of a pspline_basis() term span the data that are fitted, as
# mgcv places a smooth's knots. model.frame() evaluates the basis on every
# row of `data` before `subset` and `na.action` drop rows (and then gives the
# basis back the attributes of the whole column, its values of x among
# them), so a term without its own `boundary` whose fitted rows span less
# than the whole column is rebuilt on the fitted rows, in the frame, the
# design and the terms' "predvars" (which predict() rebuilds the basis
# from).
pspline_fitted_range <- function(md) {
  mf <- md$model
  na <- attr(mf, "na.action")
  vars <- attr(md$terms, "variables")
  predvars <- attr(md$terms, "predvars")
  factors <- attr(md$terms, "factors")
  assign <- attr(md$x, "assign")
  for (k in seq_len(length(vars) - 1L)) {
    b <- mf[[k]]
    if (!inherits(b, "velquor_pspline")) next
    x <- attr(b, "x")
    if (length(na) && length(x) == nrow(mf) + length(na)) x <- x[-as.integer(na)]
    attr(b, "x") <- x
    mf[[k]] <- b
    given <- tryCatch(match.call(pspline_basis, vars[[k + 1L]]), error = function(e) NULL)
    if (is.null(given) || !is.null(given$boundary) || !is.call(predvars[[k + 1L]])) next
    seen <- x[is.finite(x)]
    if (!length(seen) || identical(as.numeric(range(seen)), attr(b, "boundary"))) next
    if (length(unique(seen)) < 2L) next
    rebuilt <- pspline_basis(x, nseg = attr(b, "nseg"), degree = attr(b, "degree"),
                             diff_order = attr(b, "diff_order"),
                             intercept = attr(b, "intercept"))
    rownames(rebuilt) <- rownames(b)
    mf[[k]] <- rebuilt
    predvars[[k + 1L]]$boundary <- attr(rebuilt, "boundary")
    v <- names(mf)[k]
    if (v %in% rownames(factors)) {
      term <- which(factors[v, ] > 0)
      if (length(term) == 1L && sum(factors[, term] > 0) == 1L) {
        md$x[, which(assign == term)] <- unclass(rebuilt)
      }
    }
  }
  attr(md$terms, "predvars") <- predvars
  attr(mf, "terms") <- md$terms
  md$model <- mf
  md
}

fit_pls <- function(x, y, offset, penalty, log_lambda, refine, call) {
  p <- ncol(x)
  penalty <- check_penalty(penalty, p)
  if (!is.logical(refine) || length(refine) != 1L || is.na(refine)) {
    abort("`refine` must be TRUE or FALSE, not %s", describe(refine))
  }
  # Unpenalized columns of extreme magnitude are scaled exactly for the
  # native calls (pls_column_scaling()); the coefficients are mapped back.
  x_given <- x
  scaled <- pls_column_scaling(x, penalty)
  x <- scaled$x
  log_lambda <- if (is.null(log_lambda)) {
    default_log_lambda(x, penalty)
  } else {
    check_grid(log_lambda, "log_lambda", empty_ok = FALSE)
  }
  target <- if (is.null(offset)) y else y - offset
  costs <- pls_costs(nrow(x), p)
  fit <- pls_search(x, target, penalty, log_lambda, costs)
  calls <- attr(fit, "calls")
  attr(fit, "calls") <- NULL
  bracket <- c(NA_real_, NA_real_)
  # A response that every lambda fits exactly leaves GCV at zero, up to
  # rounding, across the grid: lambda is then arbitrary, and neither refining
  # nor warning about an end of the grid means anything.
  exact <- isTRUE(fit$ok) && fits_exactly(x, target, penalty, fit$rss)
  if (isTRUE(fit$ok) && refine && !exact) {
    refined <- refine_optimum(x, target, penalty, log_lambda, fit, costs)
    fit <- refined$fit
    bracket <- refined$bracket
    calls <- calls + refined$calls
  }
  if (isTRUE(fit$ok)) fit$beta <- fit$beta * scaled$col
  x <- x_given
  at_end <- NA_character_
  if (isTRUE(fit$ok) && !exact) {
    at_end <- grid_end(log(fit$lambda), log_lambda)
  } else {
    fit$reason <- pls_failure_reason(x, target, penalty, log_lambda)
  }
  fit <- c(fit, list(call = call, log_lambda = log_lambda, refine = refine, bracket = bracket,
                     calls = calls, at_end = at_end, exact = exact, coef_names = coef_names(x),
                     nobs = nrow(x), na.action = NULL, x = x, y = y, offset = offset,
                     penalty = penalty))
  class(fit) <- "velquor_pls"
  if (!is.na(at_end)) {
    warning(sprintf(paste("pls_gcv(): the GCV optimum lies at the %s end of the log_lambda grid",
                          "(log lambda = %s); it may lie beyond: pass a wider `log_lambda`"),
                    at_end, format(signif(log(fit$lambda), 6))), call. = FALSE)
  }
  fit
}

# Whether every lambda fits `y` exactly: the response lies in the span of
# the design's columns that the penalty leaves free (X N, N spanning the
# penalty's null space), so that RSS is zero whatever lambda. Checked only
# when the chosen fit is already exact up to rounding, which is rare, so the
# eigen decomposition and the QR are not paid by ordinary fits.
fits_exactly <- function(x, y, penalty, rss) {
  size <- sum(y^2)
  if (!(rss <= 1e-16 * size)) return(FALSE)
  if (size == 0) return(TRUE)
  e <- eigen(penalty, symmetric = TRUE)
  free <- abs(e$values) <= 1e-10 * max(abs(e$values), 0)
  if (!any(free)) return(FALSE)
  xn <- x %*% e$vectors[, free, drop = FALSE]
  r <- qr.resid(qr(xn), y)
  sum(r^2) <= 1e-20 * size
}

check_penalty <- function(penalty, p) {
  if (is.null(penalty)) {
    abort("`penalty` is required: a %d x %d matrix, one row and column per column of `x`", p, p)
  }
  if (!is_number_like(penalty) || length(dim(penalty)) != 2L) {
    abort("`penalty` must be a numeric matrix, not %s", describe(penalty))
  }
  if (nrow(penalty) != p || ncol(penalty) != p) {
    abort("`penalty` must be a %d x %d matrix (one row and column per column of the design), not %d x %d",
          p, p, nrow(penalty), ncol(penalty))
  }
  if (anyNA(penalty)) abort("`penalty` must not contain missing values")
  if (!all(is.finite(penalty))) {
    at <- which(!is.finite(penalty), arr.ind = TRUE)[1L, ]
    abort("`penalty` must have finite entries, not %s at [%d, %d]",
          format(penalty[at[1L], at[2L]]), at[1L], at[2L])
  }
  if (!is_symmetric(penalty)) abort("`penalty` must be symmetric")
  if (is.logical(penalty)) storage.mode(penalty) <- "double"
  penalty
}

# Symmetric up to rounding, like isSymmetric() but without its all.equal()
# overhead.
is_symmetric <- function(s) {
  s <- unclass(s)
  d <- abs(s - t(s))
  all(d <= 100 * .Machine$double.eps * max(abs(s), 1))
}

# The default grid: 81 points 0.25 apart around the lambda at which
# tr(lambda S) equals tr(X'X).
default_log_lambda <- function(x, penalty) {
  # Column by column: x * x would be a second copy of a big design.
  data_trace <- 0
  for (j in seq_len(ncol(x))) data_trace <- data_trace + sum(x[, j]^2)
  penalty_trace <- sum(diag(penalty))
  centre <- log(data_trace / penalty_trace)
  if (!is.finite(centre)) centre <- 0
  centre + seq(-10, 10, by = 0.25)
}

# "lower" or "upper" when log lambda is the smallest or largest finite grid
# value (and the grid has several), else NA. lambda = 0 (-Inf) is the end
# of the parameter's range, not of the grid.
grid_end <- function(g, grid) {
  finite <- grid[is.finite(grid)]
  if (!is.finite(g) || length(unique(finite)) < 2L) return(NA_character_)
  if (g <= min(finite)) return("lower")
  if (g >= max(finite)) return("upper")
  NA_character_
}

# ---- The search -------------------------------------------------------------

# Seconds of one native call: `fixed` for the cross-products (n p^2
# multiply-adds) and the call itself, `item` per grid value (the residuals,
# n p, and the factorization and trace, about 2 p^3). Rough, and on the
# slow side of this machine's measurements, which is what the chunking
# needs.
pls_costs <- function(n, p) {
  rate <- 2.5e-10
  list(fixed = 5e-5 + rate * n * p * p, item = 1e-6 + rate * (n * p + 2 * p^3))
}

# One grid search, as one native call or, when it would take long, as
# several of about a quarter of a second each (at least three times the
# cross-products' cost, so that repeating them costs at most a third more).
# Chunk winners are combined in grid order by strict improvement, which is
# what the native search does within a call: the result is identical to one
# call on the whole grid. The number of calls made is attribute "calls".
pls_search <- function(x, y, penalty, grid, costs, target = 0.25) {
  chunks <- chunk_indices(length(grid), costs$item, max(target - costs$fixed, 3 * costs$fixed))
  if (length(chunks) <= 1L) {
    fit <- .Call(`_velquor_pls_gcv_cpp`, x, y, penalty, grid)
    attr(fit, "calls") <- 1L
    return(fit)
  }
  winners <- run_chunks(chunks, function(i) .Call(`_velquor_pls_gcv_cpp`, x, y, penalty, grid[i]),
                        label = "pls_gcv: searching the grid")
  best <- list(ok = FALSE)
  for (w in winners) {
    if (isTRUE(w$ok) && (!isTRUE(best$ok) || w$gcv < best$gcv)) best <- w
  }
  attr(best, "calls") <- length(chunks)
  best
}

# From the best grid point, finer grids between its evaluated neighbours:
# each has k points on either side of the current best (which comes first,
# so that a tie keeps it), and the new best's neighbours bound the next one.
# It stops when both neighbours lie within `tol` of the best. k is chosen to
# make the whole refinement cheapest: many points per call when the
# cross-products dominate a call, few when the grid values do.
refine_optimum <- function(x, y, penalty, grid, fit, costs, tol = 1e-6) {
  g <- grid[match(fit$lambda, exp(grid))]
  none <- list(fit = fit, bracket = c(NA_real_, NA_real_), calls = 0L)
  if (is.na(g) || !is.finite(g)) return(none)
  finite <- sort(unique(grid[is.finite(grid)]))
  i <- match(g, finite)
  lo <- finite[max(i - 1L, 1L)]
  hi <- finite[min(i + 1L, length(finite))]
  if (lo == hi) return(none)
  k <- refinement_points(max(g - lo, hi - g), tol, costs)
  calls <- 0L
  while (max(g - lo, hi - g) > tol && calls < 100L) {
    steps <- seq_len(k) / k
    points <- unique(c(g, g - (g - lo) * steps, g + (hi - g) * steps))
    fit <- pls_search(x, y, penalty, points, costs)
    calls <- calls + attr(fit, "calls")
    attr(fit, "calls") <- NULL
    g <- points[match(fit$lambda, exp(points))]
    sorted <- sort(points)
    j <- match(g, sorted)
    lo <- sorted[max(j - 1L, 1L)]
    hi <- sorted[min(j + 1L, length(sorted))]
  }
  list(fit = fit, bracket = c(lo, hi), calls = calls)
}

refinement_points <- function(width, tol, costs) {
  k <- 2:64
  rounds <- ceiling(log(width / tol) / log(k))
  k[which.min(rounds * (costs$fixed + (2 * k + 1) * costs$item))]
}

# Why no grid value gave a fit, found out in R (only when the search
# failed): the native search skips a value whose X'X + lambda S is not
# positive definite, or whose edf is not below n.
pls_failure_reason <- function(x, y, penalty, grid) {
  n <- nrow(x)
  if (n == 0L) return("no observations")
  xtx <- crossprod(x)
  if (!all(is.finite(xtx))) return("X'X not finite (overflow or scaling)")
  lambdas <- unique(exp(grid))
  usable <- lambdas[is.finite(lambdas)]
  if (!length(usable)) return("no grid value gave a fit (every lambda is infinite)")
  state <- vapply(usable, function(l) {
    a <- xtx + l * penalty
    ch <- tryCatch(chol(a), error = function(e) NULL)
    if (is.null(ch) || !all(is.finite(a))) return("singular")
    edf <- sum(diag(chol2inv(ch) %*% xtx))
    if (!(n - edf > 0)) "edf" else "fits"
  }, "")
  if (all(state == "singular")) {
    if (all(usable == 0)) return("design not of full rank (lambda = 0 only)")
    return("no grid value gave a fit (X'X + lambda S not positive definite at any)")
  }
  if (all(state == "edf")) {
    return(sprintf("no grid value gave a fit (edf reaches the %d observations at every one)", n))
  }
  if (all(state != "fits")) {
    return("no grid value gave a fit (X'X + lambda S not positive definite or edf >= n at each)")
  }
  "no grid value gave a fit"
}

# Puts the penalty of each penalized model-frame variable on the columns of
# its term, leaving every other column unpenalized.
formula_penalty <- function(mt, mf, x) {
  factors <- attr(mt, "factors")
  assign <- attr(x, "assign")
  s <- matrix(0, ncol(x), ncol(x))
  found <- FALSE
  for (v in names(mf)) {
    pen <- attr(mf[[v]], "penalty")
    if (is.null(pen) || !(v %in% rownames(factors))) next
    term <- which(factors[v, ] > 0)
    if (length(term) != 1L || sum(factors[, term] > 0) != 1L) {
      abort("the penalized term `%s` must enter the formula once, as a main effect (not in an interaction)", v)
    }
    cols <- which(assign == term)
    if (!is.matrix(pen) || nrow(pen) != length(cols) || ncol(pen) != length(cols)) {
      abort("the \"penalty\" attribute of `%s` must be a %d x %d matrix", v,
            length(cols), length(cols))
    }
    s[cols, cols] <- pen
    found <- TRUE
  }
  if (!found) {
    abort("`penalty` is required: the formula has no penalized term such as pspline_basis()")
  }
  dimnames(s) <- list(colnames(x), colnames(x))
  s
}

named_beta <- function(object) {
  b <- if (isTRUE(object$ok)) object$beta else rep(NA_real_, length(object$coef_names))
  names(b) <- object$coef_names
  b
}

print_coefficients <- function(b, digits, label = "Coefficients") {
  cat(label, ":\n", sep = "")
  if (length(b)) {
    print.default(format(b, digits = digits), print.gap = 2L, quote = FALSE)
  } else {
    cat("(none)\n")
  }
}

#' @rdname pls_gcv
#' @param digits The number of significant digits to print.
#' @details `print()` shows a fit as `print()` of an `mgcv::gam()` fit shows
#'   it: the family, the formula (for the matrix method, the call), the
#'   estimated degrees of freedom of each penalized term in formula order
#'   with the total (the edf of the whole fit, unpenalized coefficients
#'   included), the GCV score and the number of observations; then the
#'   chosen \eqn{\lambda} and how it was found. [coef()] gives the
#'   coefficients, [summary()][summary.velquor_pls] the table of the
#'   unpenalized ones.
#' @export
print.velquor_pls <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (!isTRUE(x$ok)) {
    print_call(x$call)
    cat("Penalized least squares: model could not be fitted\n")
    if (!is.null(x$reason)) cat("  reason: ", x$reason, "\n", sep = "")
    format_na_action(x$na.action)
    return(invisible(x))
  }
  cat("\nFamily: gaussian \nLink function: identity \n\n")
  if (!is.null(x$terms)) {
    cat("Formula:\n", deparse_one(stats::formula(x$terms)), "\n", sep = "")
  } else {
    cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  }
  info <- pls_term_info(x)
  penalized <- vapply(info, `[[`, NA, "penalized")
  if (any(penalized)) {
    # As mgcv::print.gam(): the terms' edf in formula order, seven a line.
    edf <- term_edf(x, info)[penalized]
    shown <- format(round(edf, 4), digits = 3, scientific = FALSE)
    lines <- split(shown, (seq_along(shown) - 1L) %/% 7L)
    cat("\nEstimated degrees of freedom:\n",
        paste(vapply(lines, paste, "", collapse = " "), collapse = "\n"),
        "  total = ", round(x$edf, 2), " \n", sep = "")
  } else {
    cat("\nTotal model degrees of freedom", round(x$edf, 2), "\n")
  }
  cat(sprintf("\nGCV score: %s   n = %d\n", format(signif(x$gcv, digits + 3L)), x$nobs))
  grid <- x$log_lambda
  cat(sprintf("lambda: %s  (log lambda %s)\n", format(signif(x$lambda, digits)),
              format(signif(log(x$lambda), digits))))
  range_text <- sprintf("%d grid value%s of log(lambda) in [%s, %s]", length(grid),
                        if (length(grid) == 1L) "" else "s",
                        format(signif(min(grid), 4)), format(signif(max(grid), 4)))
  if (isTRUE(x$exact)) {
    cat("  arbitrary: the fit is exact (RSS = 0) at every lambda, GCV 0 across the\n  ",
        range_text, "\n", sep = "")
  } else if (isTRUE(x$refine) && !anyNA(x$bracket)) {
    cat("  GCV optimum, refined to within 1e-6 in log(lambda)\n",
        "  from the best of ", range_text, "\n", sep = "")
  } else {
    cat("  the best GCV score of ", range_text, "\n  ",
        if (isTRUE(x$refine)) "(no neighbouring grid values to refine between)" else
          "(grid search, not refined)", "\n", sep = "")
  }
  if (!is.na(x$at_end)) {
    cat(sprintf("  note: lambda lies at the %s end of the grid; a wider grid may do better\n",
                x$at_end))
  }
  format_na_action(x$na.action)
  invisible(x)
}
