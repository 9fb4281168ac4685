#' Penalized least squares with the smoothing parameter chosen by GCV
#'
#' Fits `y` on the columns of a design matrix by least squares with a
#' quadratic penalty, minimizing
#' \deqn{\|y - X\beta\|^2 + \lambda \beta' S \beta,}{|y - X b|^2 + lambda b'Sb,}
#' and chooses the smoothing parameter \eqn{\lambda} by generalized
#' cross-validation, \eqn{GCV = n \cdot RSS / (n - edf)^2}, over a grid of
#' values of \eqn{\log\lambda}. This is the penalized regression that
#' `mgcv::gam()` fits with `method = "GCV.Cp"`, for one smoothing parameter
#' and a grid search instead of Newton steps: the chosen \eqn{\lambda} is
#' always a grid point.
#'
#' With a formula, the penalty is put together from the terms made by
#' [pspline_basis()] (or any matrix variable carrying a `"penalty"`
#' attribute): each such term is penalized by its own penalty block and all
#' other columns, the intercept included, are left unpenalized. All such
#' terms share the one \eqn{\lambda}. Such terms must enter the formula as
#' main effects, not in interactions. A full `penalty` matrix may be given
#' instead.
#'
#' @section Default grid:
#' When `log_lambda` is `NULL`, the grid has 81 points, 0.25 apart, running
#' 10 to either side of \eqn{\log(tr(X'X) / tr(S))}: the value of
#' \eqn{\lambda} at which penalty and data weigh equally on the diagonal of
#' \eqn{X'X + \lambda S}. That puts the grid on the scale of the data (the
#' best \eqn{\lambda} scales with the squares of the columns of `x`), and
#' covers \eqn{\lambda} over about 8.7 orders of magnitude in steps of 28
#' percent. When the chosen value lies at an end of the grid, the printed fit
#' says so; pass a wider grid then.
#'
#' @param x For the matrix method, a numeric design matrix with one row per
#'   observation, for example the basis from [pspline_basis()] with
#'   `intercept = TRUE`.
#' @param y The response: a numeric vector with one value per row of `x`.
#' @param penalty The symmetric penalty matrix \eqn{S}, with one row and
#'   column per column of the design. For the matrix method it defaults to
#'   the `"penalty"` attribute of `x` (set by [pspline_basis()]); for the
#'   formula method it is built from the formula's penalized terms.
#' @param log_lambda The grid of natural logarithms of \eqn{\lambda}, in any
#'   order; `-Inf` stands for the unpenalized fit. `NULL` for the default grid
#'   (see Default grid).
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
#' @return An object of class `"velquor_pls"`: a list holding the routine's
#'   result, `ok` (`TRUE` when a grid point was accepted), `lambda` (the
#'   chosen \eqn{\lambda}, not its logarithm), `gcv` (its score), `beta`
#'   (the coefficients, unnamed; [coef()] names them), `rss` and `edf` (the
#'   effective degrees of freedom, the trace of the hat matrix), or only `ok`
#'   (`FALSE`) when no grid point gave a fit; followed by `call`,
#'   `log_lambda` (the grid used), `coef_names`, `nobs` and `na.action`.
#' @seealso [pspline_basis()]; `mgcv::gam()` for smooths with several
#'   smoothing parameters.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   mcycle <- MASS::mcycle
#'   fit <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle)
#'   fit
#'
#'   # The matrix interface, with an intercept-carrying basis.
#'   B <- pspline_basis(mcycle$times, nseg = 20, intercept = TRUE)
#'   fit2 <- pls_gcv(B, mcycle$accel)
#'   c(lambda = fit2$lambda, edf = fit2$edf)
#'
#'   plot(mcycle$times, mcycle$accel)
#'   lines(mcycle$times, B %*% coef(fit2))
#' }
#'
#' # A ridge penalty on every column but the intercept.
#' X <- model.matrix(mpg ~ ., data = mtcars)
#' ridge <- pls_gcv(X, mtcars$mpg, penalty = diag(c(0, rep(1, ncol(X) - 1))))
#' coef(ridge)
#' @export
pls_gcv <- function(x, ...) UseMethod("pls_gcv")

#' @rdname pls_gcv
#' @export
pls_gcv.default <- function(x, y, penalty = NULL, log_lambda = NULL, ...) {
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
  na_action <- kept$na_action
  fit_pls(x, y, penalty, log_lambda, call, na_action)
}

#' @rdname pls_gcv
#' @export
pls_gcv.formula <- function(formula, data, penalty = NULL, log_lambda = NULL,
                            subset, na.action, offset, contrasts = NULL, ...) {
  if (...length()) check_dots(..., fun = "pls_gcv")
  call <- match.call()
  call[[1L]] <- quote(pls_gcv)
  check_formula(formula)
  md <- model_data(call, parent.frame(), contrasts = contrasts)
  x <- md$x
  y <- if (is.null(md$offset)) md$y else md$y - md$offset
  if (is.null(penalty)) penalty <- formula_penalty(md$terms, md$model, x)
  fit_pls(x, y, penalty, log_lambda, call, md$na.action)
}

fit_pls <- function(x, y, penalty, log_lambda, call, na_action) {
  p <- ncol(x)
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
  if (!is_symmetric(penalty)) abort("`penalty` must be symmetric")
  log_lambda <- if (is.null(log_lambda)) {
    default_log_lambda(x, penalty)
  } else {
    check_grid(log_lambda, "log_lambda", empty_ok = FALSE)
  }
  fit <- .Call(`_velquor_pls_gcv_cpp`, x, y, penalty, log_lambda)
  fit <- c(fit, list(call = call, log_lambda = log_lambda, coef_names = coef_names(x),
                 nobs = nrow(x), na.action = na_action))
  class(fit) <- "velquor_pls"
  fit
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
  data_trace <- sum(x * x)
  penalty_trace <- sum(diag(penalty))
  centre <- log(data_trace / penalty_trace)
  if (!is.finite(centre)) centre <- 0
  centre + seq(-10, 10, by = 0.25)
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

#' @rdname pls_gcv
#' @param object A fit from `pls_gcv()`.
#' @return `coef()` gives the coefficients named after the columns of the
#'   design (`x1`, `x2`, ... when it has no column names), all `NA` when the
#'   model could not be fitted.
#' @export
coef.velquor_pls <- function(object, ...) {
  named_beta(object)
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
#' @export
print.velquor_pls <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call)
  grid <- x$log_lambda
  if (!isTRUE(x$ok)) {
    cat("Penalized least squares: model could not be fitted\n",
        "(no value of the log-lambda grid gave a positive definite system",
        " with fewer effective degrees of freedom than observations)\n", sep = "")
    format_na_action(x$na.action)
    return(invisible(x))
  }
  cat(sprintf("Penalized least squares fit: %d observation%s, %d coefficient%s\n",
              x$nobs, if (x$nobs == 1L) "" else "s", length(x$beta),
              if (length(x$beta) == 1L) "" else "s"))
  cat(sprintf("Smoothing parameter chosen by GCV over %d grid values of log(lambda) in [%s, %s]\n\n",
              length(grid), format(signif(min(grid), 4)), format(signif(max(grid), 4))))
  log_l <- log(x$lambda)
  cat(sprintf("lambda: %s  (log lambda %s)\n", format(signif(x$lambda, digits)),
              format(signif(log_l, digits))))
  finite <- grid[is.finite(grid)]
  if (length(finite) > 1L && is.finite(log_l) &&
      (log_l <= min(finite) + 1e-8 || log_l >= max(finite) - 1e-8)) {
    cat("  note: lambda lies at an end of the grid; a wider grid may do better\n")
  }
  cat("GCV score:", format(signif(x$gcv, digits)),
      "   Effective degrees of freedom:", format(signif(x$edf, digits)), "\n")
  cat("Residual sum of squares:", format(signif(x$rss, digits)), "\n")
  format_na_action(x$na.action)
  cat("\n")
  print_coefficients(coef(x), digits)
  invisible(x)
}

#' P-spline basis and difference penalty for a one-dimensional smooth
#'
#' Builds the B-spline basis of a P-spline (Eilers and Marx, 1996) for a
#' numeric variable, with equally spaced knots from
#' [splines::splineDesign()], and the matching difference penalty
#' \eqn{D'D}, where \eqn{D} takes differences of order `diff_order` of
#' neighbouring coefficients. Used inside a [pls_gcv()] formula it adds a
#' smooth function of `x` whose wiggliness GCV chooses; this is the
#' `s(x, bs = "ps")` term of `mgcv::gam()`.
#'
#' The range of `x` is cut into `nseg` equal segments and the knots extend
#' `degree` segments beyond each end, which gives `nseg + degree`
#' B-splines. Because these sum to one at every point, they would duplicate
#' a model's intercept; by default (`intercept = FALSE`) the first B-spline
#' is dropped, and so are the first row and column of the penalty, so the
#' basis can sit next to the intercept of a formula. Use `intercept = TRUE`
#' to keep all of them, for example with the matrix interface of
#' [pls_gcv()] and no other intercept column.
#'
#' Missing values of `x` give rows of `NA`, which the model fit leaves out;
#' values outside `boundary` give rows that are zero or partly zero.
#'
#' @param x A numeric vector.
#' @param nseg The number of equal segments between the boundary knots.
#' @param degree The degree of the B-splines (3 for cubic).
#' @param diff_order The order of the differences that the penalty takes
#'   (2 penalizes departures from a straight line).
#' @param intercept Whether to keep the first B-spline; see Details.
#' @param boundary The two boundary knots; by default the range of `x`.
#' @return A numeric matrix of class `"velquor_pspline"` with one row per
#'   element of `x` and one column per B-spline, carrying the attributes
#'   `penalty` (the square penalty matrix), `knots`, `degree`, `diff_order`
#'   and `intercept`. Subsetting its rows keeps these attributes.
#' @references Eilers, P. H. C. and Marx, B. D. (1996). Flexible smoothing
#'   with B-splines and penalties. *Statistical Science*, 11(2), 89--121.
#' @examples
#' B <- pspline_basis(cars$speed, nseg = 8)
#' dim(B)
#' attr(B, "penalty")[1:4, 1:4]
#' fit <- pls_gcv(dist ~ pspline_basis(speed, nseg = 8), data = cars)
#' fit$edf
#' @export
pspline_basis <- function(x, nseg = 20L, degree = 3L, diff_order = 2L,
                          intercept = FALSE, boundary = range(x, na.rm = TRUE)) {
  if (!is.numeric(x) || !is.null(dim(x))) abort("`x` must be a numeric vector, not %s", describe(x))
  whole <- function(v, arg, lowest) {
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v != round(v) || v < lowest) {
      abort("`%s` must be a whole number of at least %d", arg, lowest)
    }
    as.integer(v)
  }
  nseg <- whole(nseg, "nseg", 1L)
  degree <- whole(degree, "degree", 0L)
  diff_order <- whole(diff_order, "diff_order", 0L)
  if (!is.logical(intercept) || length(intercept) != 1L || is.na(intercept)) {
    abort("`intercept` must be TRUE or FALSE")
  }
  if (!is.numeric(boundary) || length(boundary) != 2L || !all(is.finite(boundary)) ||
      boundary[1L] >= boundary[2L]) {
    abort("`boundary` must be two finite increasing numbers (x needs at least two distinct values)")
  }
  k <- nseg + degree
  if (diff_order >= k) {
    abort("`diff_order` must be smaller than nseg + degree (%d)", k)
  }
  step <- (boundary[2L] - boundary[1L]) / nseg
  knots <- boundary[1L] + step * seq(-degree, nseg + degree)
  basis <- matrix(NA_real_, length(x), k)
  seen <- !is.na(x)
  if (any(seen)) {
    basis[seen, ] <- splines::splineDesign(knots, x[seen], ord = degree + 1L, outer.ok = TRUE)
  }
  d <- diag(k)
  if (diff_order > 0L) d <- diff(d, differences = diff_order)
  penalty <- crossprod(d)
  if (!intercept) {
    basis <- basis[, -1L, drop = FALSE]
    penalty <- penalty[-1L, -1L, drop = FALSE]
  }
  colnames(basis) <- seq_len(ncol(basis))
  structure(basis, penalty = penalty, knots = knots, degree = degree,
            diff_order = diff_order, intercept = intercept,
            class = c("velquor_pspline", "matrix"))
}

pspline_attributes <- c("penalty", "knots", "degree", "diff_order", "intercept", "class")

# Row subsets (as model.frame() takes when it drops incomplete rows or
# applies `subset`) keep the penalty; any other subset is a plain matrix.
#' @export
`[.velquor_pspline` <- function(x, i, j, ..., drop = TRUE) {
  n_index <- nargs() - (if (missing(drop)) 0L else 1L)
  bare <- unclass(x)
  if (n_index < 3L) return(as.vector(bare)[i])
  if (!missing(j)) return(bare[i, j, drop = drop])
  out <- bare[i, , drop = FALSE]
  for (a in pspline_attributes) attr(out, a) <- attr(x, a)
  out
}

#' @export
print.velquor_pspline <- function(x, ...) {
  cat(sprintf("P-spline basis: %d rows, %d B-splines of degree %d; difference penalty of order %d%s\n",
              nrow(x), ncol(x), attr(x, "degree"), attr(x, "diff_order"),
              if (isTRUE(attr(x, "intercept"))) "" else " (first B-spline dropped)"))
  bare <- unclass(x)
  attributes(bare) <- attributes(bare)[c("dim", "dimnames")]
  print(bare, ...)
  invisible(x)
}
