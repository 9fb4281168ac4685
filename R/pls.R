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
#' other columns, the intercept included, are left unpenalized. Each such
#' term gets its own smoothing parameter (see Several penalized terms). Such
#' terms must enter the formula as main effects, not in interactions. A full
#' `penalty` matrix may be given instead; it has one \eqn{\lambda}.
#'
#' @section Several penalized terms:
#' A formula with several penalized terms, such as
#' `y ~ pspline_basis(x1) + pspline_basis(x2)`, is an additive model with
#' one smoothing parameter \eqn{\lambda_j} per term, minimizing
#' \deqn{\|y - X\beta\|^2 + \sum_j \lambda_j \beta' S_j \beta}{|y - X b|^2 + sum_j lambda_j b'S_j b}
#' with the \eqn{\lambda_j} chosen by minimizing GCV over all of them
#' jointly, as `mgcv::gam(method = "GCV.Cp")` chooses them. The search starts
#' from the best grid value shared by all terms and moves each term's
#' \eqn{\log\lambda_j}{log lambda_j} over the grid in turn, the others held,
#' until no move lowers GCV (with `refine = FALSE` that grid point is the
#' result); then Newton's method on GCV in the \eqn{\log\lambda_j}{log lambda_j}
#' takes it to the continuous joint optimum. The search works on
#' \eqn{p \times p}{p x p} quantities (\eqn{X'X}, \eqn{X'y}, the penalty
#' blocks), so the data are read twice whatever the number of terms: once
#' for the cross-products, once for the fit at the chosen \eqn{\lambda_j},
#' which is the library's own (one native call, `calls` is 1), with the
#' penalty \eqn{\sum_j \lambda_j S_j} at \eqn{\lambda = 1}.
#'
#' A term that GCV wants as smooth as its penalty allows (a straight line
#' for `diff_order = 2`) has its \eqn{\lambda_j} run beyond the grid's upper
#' end, by up to 8 in \eqn{\log\lambda}{log lambda}, where GCV is within
#' about 1e-7 of its limit: such a term is reported as linear (its
#' `lambda_end` is `"linear"`; its edf is that of the line), as mgcv reports
#' it, not warned about. A \eqn{\lambda_j} at the lower end of the grid is
#' warned about as for one term.
#'
#' Every \eqn{\lambda_j} is kept where \eqn{X'X + \sum_j \lambda_j S_j}{X'X +
#' sum_j lambda_j S_j} is numerically meaningful, by the criterion of one
#' penalty (see Numerical soundness): each term's sweep of the grid leaves
#' out the values beyond it, and Newton's method stops at its end. A term
#' stopped there is warned about as at the end of the meaningful range
#' (naming the term), or reported as linear when GCV there is within about
#' 1e-7 of its limit. At that end edf is right to about 1e-5, and GCV to
#' about \eqn{2 \cdot 10^{-5} / (n - edf)}{2e-5 / (n - edf)} relative.
#'
#' mgcv rescales the penalty of each smooth before it estimates the
#' smoothing parameters (the `S.scale` element of each smooth): with the
#' same basis and knots, mgcv's `sp` for a term is its \eqn{\lambda_j} times
#' `S.scale`, which is \eqn{\|S\|_1 / \|X_j\|_\infty^2}{norm(S, "1") / norm(X_j, "I")^2},
#' \eqn{4^d}{4^d} for a [pspline_basis()] with `diff_order = d` (16 for the
#' default) since its rows sum to at most one. Penalties given to mgcv
#' through `paraPen` are not rescaled: there `sp` is \eqn{\lambda_j} itself.
#'
#' @section The optimum:
#' The search starts on a grid of \eqn{\log\lambda}{log lambda} values (see
#' Default grid). With `refine = TRUE` (the default) it goes on from the
#' grid's best point to the continuous minimizer of GCV between that point's
#' neighbours (the one nearest the best grid point, should GCV have several
#' local minima), as mgcv reports it: Newton's method on GCV in
#' \eqn{\log\lambda}{log lambda}, with its exact first and second
#' derivatives computed from \eqn{X'X}, \eqn{X'y} and \eqn{y'y} (formed
#' once), kept within an interval at whose ends the derivative has opposite
#' signs. It stops when the curvature bounds what GCV could still fall by
#' below `1e-12` of its value; the derivative's signs `1e-7` to either side
#' then confirm the optimum in between (`bracket`). The fit at the reported
#' \eqn{\lambda} (coefficients, RSS, edf, GCV) is the library's own fit at
#' exactly that \eqn{\lambda}, one more native call (`calls` is 2). Where
#' the derivatives do not bracket a minimum between the neighbours, searches
#' on finer grids between them narrow the interval instead, until
#' \eqn{\log\lambda}{log lambda} is known to within `1e-6`. With
#' `refine = FALSE` the result is the best grid point, as searched by one
#' native call.
#'
#' When the optimum lies at an end of the grid, GCV may go on decreasing
#' beyond it: `pls_gcv()` then warns, as lme4 warns about a fit that did not
#' converge, and the printed fit says so. The warning says how far a wider
#' `log_lambda` can go before the numerically meaningless range (see
#' Numerical soundness), or, when the end is already there, that no wider
#' grid can go further. At the upper end the smooth terms have become
#' (almost) the polynomials that their penalty leaves free (straight lines
#' for `diff_order = 2`), and a wider grid changes little.
#'
#' A response that every \eqn{\lambda} fits exactly (one in the span of
#' the columns the penalty leaves free, such as a constant or, for
#' `diff_order = 2`, a straight line) has RSS and GCV zero, up to rounding,
#' across the grid: \eqn{\lambda} is then arbitrary, as in mgcv. The best
#' grid point is reported without refining and without a warning, `exact`
#' is `TRUE` and the printed fit says so.
#'
#' @section Numerical soundness:
#' Each fit solves the normal equations \eqn{(X'X + \lambda S)\beta = X'y}
#' by a Cholesky factorization, which loses about \eqn{\log_{10}} of the
#' condition number of \eqn{X'X + \lambda S} in digits. Toward the ends of a
#' wide grid that matrix becomes numerically singular: at small
#' \eqn{\lambda} when the design alone is rank-deficient (a basis with more
#' columns than the variable has distinct values), at large \eqn{\lambda}
#' when \eqn{\lambda S} swamps the columns that the penalty leaves free.
#' There edf, RSS and GCV have no correct digit (an edf of -105 for 23
#' columns, or below the number of free columns), so every grid value at
#' which the condition number of \eqn{X'X + \lambda S}, scaled to unit
#' diagonal, exceeds \eqn{10^{-3}/\epsilon \approx 4.5 \times 10^{12}}{1e-3/eps
#' (about 4.5e12)} is left out of the search, with a warning that gives the
#' range left out. The fit reported then has an edf within about
#' \eqn{10^{-5}}{1e-5}, and RSS and GCV within about \eqn{10^{-6}}{1e-6}
#' (relative), of an orthogonal (QR or SVD) evaluation at the same
#' \eqn{\lambda}, and its edf lies between the rank of the columns the
#' penalty leaves free and the rank of the design, up to that tolerance. A
#' grid with no such value gives no fit, with that reason. The native
#' search itself passes over a grid value whose edf lies outside
#' \eqn{[0, p]} by more than \eqn{p} (\eqn{p} columns): such a trace has not
#' one correct digit.
#'
#' A fit whose chosen edf leaves less than 0.01 residual degree of freedom
#' (\eqn{n - edf < 0.01}{n - edf < 0.01}: a basis with as many columns as
#' the data have rows, which interpolates them) is not reported: its GCV is
#' a ratio of two roundings. It fails with that reason, as `mgcv::gam()`
#' refuses a smooth with more coefficients than data.
#'
#' @section Aliased columns:
#' An unpenalized column that the directions no \eqn{\lambda}{lambda}
#' penalizes already span (the other unpenalized columns and the null space
#' of the penalty, such as a smooth's straight line for `diff_order = 2`) adds
#' nothing to the model: in `y ~ x + pspline_basis(x)`, the term `x` repeats
#' the straight line that the smooth leaves free, and \eqn{X'X + \lambda S}
#' would be singular at every \eqn{\lambda}. Such a column is dropped, as
#' [lm()] drops an aliased column: its coefficient is `NA`, and the fit
#' (fitted values, edf, GCV, \eqn{\lambda}) is that of the model without it,
#' which is the fit `mgcv::gam()` makes of the same model (mgcv keeps the
#' column and splits the straight line between it and the smooth, which
#' changes neither the fitted values nor the total edf). The columns are
#' decided as [lm()] decides them, by its pivoted QR decomposition with
#' tolerance `1e-7`, with the penalty's null space taken before the
#' unpenalized columns, in their order. Penalized columns are never dropped,
#' and a penalty of zeros, which leaves no smooth, drops nothing.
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
#' The exception is the variable of a [pspline_basis()] term: the basis has
#' no value at an infinite point and gives a row of `NA` there (as it does
#' for predictions at new data), which `na.action` then leaves out like a
#' missing value, and which the printed fit counts among the rows deleted.
#'
#' @section Comparison with mgcv:
#' The fit is that of `mgcv::gam(method = "GCV.Cp")` with a `bs = "ps"`
#' smooth, with two differences of convention to convert:
#'
#' * **\eqn{\lambda} and `sp`.** mgcv divides each penalty matrix by a
#'   scale of its own before fitting (the `S.scale` element of each smooth,
#'   `fit$smooth[[1]]$S.scale`, chosen so that penalty and data are of
#'   similar size), and its smoothing parameter `sp` multiplies the scaled
#'   penalty; \eqn{\lambda} here multiplies the penalty as
#'   [pspline_basis()] makes it. So \eqn{\lambda} = `sp / S.scale`: on
#'   `MASS::mcycle` mgcv's `sp` of 10.23 with `S.scale` 16 is the
#'   \eqn{\lambda} of 0.639 chosen here.
#' * **Knots.** `s(x, bs = "ps", k = k)` has `k - 3` segments (for cubic
#'   splines with a second-order penalty) over the range of `x` widened by
#'   0.1% at each end; [pspline_basis()] spans the range itself by default.
#'   With `pspline_basis(x, nseg = k - 3, boundary = rx + c(-1, 1) * 0.001 *
#'   diff(rx))`, where `rx` is `range(x)`, the two bases are the same, and the fitted
#'   values agree with mgcv's to about `1e-8`; with the default boundary they
#'   differ by about `2e-4` relative (on `mcycle`, `nseg = 20` against
#'   `k = 23`).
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
#'   A character string is taken as the model formula (`"mpg ~ wt"`), as
#'   [lm()] takes it, and fitted by the formula method.
#' @param y The response: a numeric vector with one value per row of `x`.
#' @param penalty The symmetric penalty matrix \eqn{S}, with one row and
#'   column per column of the design and finite entries. It must be positive
#'   semi-definite: a penalty with an eigenvalue below \eqn{-10^{-8}}{-1e-8}
#'   times its largest absolute eigenvalue is refused. For the matrix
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
#'   known to hold the optimum: two evaluated points on either side of it,
#'   `NA` when not refined), `calls` (the number of native calls made), `at_end` (`"lower"`
#'   or `"upper"` when the chosen value lies at an end of the grid, else
#'   `NA`), `exact` (`TRUE` when every \eqn{\lambda} fits the response
#'   exactly; see The optimum), `coef_names` (one per column of the design
#'   given), `aliased` (named, `TRUE` for an unpenalized column dropped as
#'   aliased; see Aliased columns), `nobs`, `na.action`, and what the methods
#'   need: `x` (the design fitted, aliased columns left out), `y` (the
#'   response), `offset`, `penalty` (of the columns fitted), and for the
#'   formula method `terms`, `xlevels`, `contrasts` and `model` (the model
#'   frame); and `soundness`: the grid values left out as numerically
#'   meaningless (`left_out`) and the log \eqn{\lambda} at which the
#'   meaningful range ends below and above the grid (`lower`, `upper`; `NA`
#'   where it does not end), see Numerical soundness.
#'   With several penalized terms (see Several penalized terms),
#'   `lambda` is 1 and `penalty` is \eqn{\sum_j \lambda_j S_j}, so that the
#'   methods see the fit as one with a single penalty; `lambdas` holds each
#'   term's \eqn{\lambda_j}, named by its label, `lambda_end` each term's
#'   `"lower"`, `"upper"`, `"linear"` or `NA`, and `refined` whether Newton's
#'   method refined the grid's best point; `at_end` is the first of
#'   `"lower"` and `"upper"` among them, `bracket` is `NA`.
#' @seealso [pspline_basis()]; [predict.velquor_pls()], [plot.velquor_pls()],
#'   [vcov.velquor_pls()] and the other methods; `mgcv::gam()`.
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
#' # An additive model, one smoothing parameter per smooth, beside mgcv's:
#' set.seed(7)
#' d <- data.frame(x1 = runif(400), x2 = runif(400))
#' d$y <- sin(2 * pi * d$x1) + 0.3 * d$x2 + rnorm(400, sd = 0.3)
#' am <- pls_gcv(y ~ pspline_basis(x1) + pspline_basis(x2), data = d)
#' am
#' am$lambdas
#' if (requireNamespace("mgcv", quietly = TRUE)) {
#'   g <- mgcv::gam(y ~ s(x1, bs = "ps", k = 23) + s(x2, bs = "ps", k = 23),
#'                  data = d, method = "GCV.Cp")
#'   print(c(velquor = am$gcv, mgcv = g$gcv.ubre))
#'   # mgcv's sp is lambda times S.scale (16 for these bases); its knots
#'   # differ a little from pspline_basis()'s, and so do the lambdas.
#'   rbind(velquor = 16 * am$lambdas, mgcv = g$sp)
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
  # The arguments named, so that update(fit, y = ) replaces the response
  # instead of shifting the others into the wrong places.
  call <- match.call()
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
pls_gcv.character <- function(x, ...) {
  fit_formula_string("pls_gcv", x, parent.frame(), ...)
}

#' @rdname pls_gcv
#' @export
pls_gcv.formula <- function(formula, data, penalty = NULL, log_lambda = NULL, refine = TRUE,
                            subset, na.action, offset, contrasts = NULL, ...) {
  if (...length()) check_dots(..., fun = "pls_gcv")
  call <- match.call()
  call[[1L]] <- quote(pls_gcv)
  check_formula(formula)
  env <- parent.frame()
  # The bases held as their variables in the frame: the design is filled from them.
  md <- with_bases_as_variables(formula, model_data(call, env, contrasts = contrasts))
  md <- pspline_fitted_range(md)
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
    if (!is_pspline_term(b)) next
    # predict() checks new data against the classes of the frame's
    # variables: a basis held as its variable is the dense basis.
    if (inherits(b, "velquor_pspline_variable")) {
      attr(md$terms, "dataClasses")[[names(mf)[k]]] <- paste0("nmatrix.", attr(b, "ncol"))
    }
    x <- attr(b, "x")
    if (length(na) && length(x) == nrow(mf) + length(na)) x <- x[-as.integer(na)]
    attr(b, "x") <- x
    mf[[k]] <- b
    given <- tryCatch(match.call(pspline_basis, vars[[k + 1L]]), error = function(e) NULL)
    if (is.null(given) || !is.null(given$boundary) || !is.call(predvars[[k + 1L]])) next
    seen <- x[is.finite(x)]
    if (!length(seen) || identical(as.numeric(range(seen)), attr(b, "boundary"))) next
    if (length(unique(seen)) < 2L) next
    rebuild <- function() {
      pspline_basis(x, nseg = attr(b, "nseg"), degree = attr(b, "degree"),
                    diff_order = attr(b, "diff_order"), intercept = attr(b, "intercept"))
    }
    rebuilt <- if (inherits(b, "velquor_pspline_variable")) with_bases_as_variables(~1, rebuild()) else rebuild()
    rownames(rebuilt) <- rownames(b)
    mf[[k]] <- rebuilt
    predvars[[k + 1L]]$boundary <- attr(rebuilt, "boundary")
    v <- names(mf)[k]
    if (v %in% rownames(factors)) {
      term <- which(factors[v, ] > 0)
      if (length(term) == 1L && sum(factors[, term] > 0) == 1L) {
        md$x[, which(assign == term)] <- if (inherits(rebuilt, "velquor_pspline_variable")) {
          pspline_variable_dense(rebuilt)
        } else {
          unclass(rebuilt)
        }
      }
    }
  }
  attr(md$terms, "predvars") <- predvars
  attr(mf, "terms") <- md$terms
  md$model <- mf
  md
}

# The fit in three stages, as lme4 separates lFormula(), the deviance
# function with its optimizer, and mkMerMod(): pls_prepare() checks the
# arguments and settles the grid, pls_optimize() finds the optimum of GCV,
# pls_build() makes the object.
fit_pls <- function(x, y, offset, penalty, log_lambda, refine, call) {
  # Several penalized terms (from formula_penalty()) get a lambda each,
  # chosen jointly (pls_additive.R) between the same prepare and build.
  blocks <- attr(penalty, "blocks")
  attr(penalty, "blocks") <- NULL
  if (length(blocks) > 1L) {
    prep <- pls_prepare(x, y, offset, penalty, log_lambda, refine, blocks)
    return(pls_build(prep, pls_additive_optimize(prep), call))
  }
  prep <- pls_prepare(x, y, offset, penalty, log_lambda, refine, blocks)
  pls_build(prep, pls_optimize(prep), call)
}

# The penalty and flags checked, the grid of log lambda (the default one
# when none is given), the response less the offset and the costs that size
# the native calls. The penalized terms of a formula (`blocks`) let X'X be
# formed from the non-zeros of their bases (pls_crossprod.R); with several,
# also the p x p quantities their joint search works on (additive_stats()),
# whose X'X the default grid and the soundness check share.
pls_prepare <- function(x, y, offset, penalty, log_lambda, refine, blocks = NULL) {
  penalty <- check_penalty(penalty, ncol(x))
  # Unpenalized columns that the others already span are dropped, as lm()
  # drops aliased columns (pls_aliasing.R).
  free <- pls_drop_free_aliased(x, penalty, blocks)
  x <- free$x
  penalty <- free$penalty
  blocks <- free$blocks
  p <- ncol(x)
  check_flag(refine, "refine")
  target <- if (is.null(offset)) y else y - offset
  # Unpenalized columns of extreme magnitude are scaled exactly for the
  # native calls (pls_column_scaling()): `x_fit` is what is fitted, `col`
  # maps its coefficients back; `x` stays the design as given.
  scaled <- pls_column_scaling(x, penalty)
  x_fit <- scaled$x
  xtx <- if (length(blocks)) design_crossprod(x_fit, blocks)
  # Whether the bases' windows were found to hold every non-zero.
  windowed <- isTRUE(attr(xtx, "windows"))
  attr(xtx, "windows") <- NULL
  stats <- if (length(blocks) > 1L) additive_stats(x_fit, target, blocks, xtx)
  log_lambda <- if (!is.null(log_lambda)) {
    check_grid(log_lambda, "log_lambda", empty_ok = FALSE)
  } else if (is.null(stats)) {
    default_log_lambda(x_fit, penalty, if (windowed) blocks)
  } else {
    # The same grid, its data trace taken from X'X, which is at hand.
    default_log_lambda_xtx(stats$xtx, penalty)
  }
  # Numerically singular grid values are left out of the search
  # (pls_soundness.R).
  sound <- pls_sound_grid(x_fit, penalty, log_lambda, xtx = xtx)
  list(x = x, x_fit = x_fit, col = scaled$col, y = y, offset = offset, target = target,
       penalty = penalty, aliased = free$aliased,
       log_lambda = log_lambda, searched = sound$grid, sound = sound, refine = refine,
       costs = pls_costs(nrow(x), p), stats = stats)
}

# The best point of the meaningful grid values, refined to the continuous
# optimum unless the response is fitted exactly: the native fit there, the
# bracket of the optimum, the number of native calls, and whether the fit is
# exact.
pls_optimize <- function(prep) {
  x <- prep$x_fit
  target <- prep$target
  penalty <- prep$penalty
  searched <- prep$searched
  fit <- if (length(searched)) {
    pls_search(x, target, penalty, searched, prep$costs)
  } else {
    structure(list(ok = FALSE), calls = 0L)
  }
  calls <- attr(fit, "calls")
  attr(fit, "calls") <- NULL
  bracket <- c(NA_real_, NA_real_)
  # A response that every lambda fits exactly leaves GCV at zero, up to
  # rounding, across the grid: lambda is then arbitrary, and neither refining
  # nor warning about an end of the grid means anything.
  exact <- isTRUE(fit$ok) && fits_exactly(x, target, penalty, fit$rss)
  # A zero penalty gives the same fit at every lambda: lambda is as
  # arbitrary as for an exact fit, and nothing lies beyond the grid.
  arbitrary <- exact || !any(penalty != 0)
  # Which grid values were left out and why (moot when every lambda fits
  # exactly).
  if (!is.null(prep$sound$note) && !arbitrary) warning(prep$sound$note, call. = FALSE)
  if (isTRUE(fit$ok) && prep$refine && !arbitrary) {
    refined <- refine_newton(prep, fit)
    if (is.null(refined)) refined <- refine_optimum(x, target, penalty, searched, fit, prep$costs)
    fit <- refined$fit
    bracket <- refined$bracket
    calls <- calls + refined$calls
  }
  at_end <- NA_character_
  sound <- prep$sound
  if (isTRUE(fit$ok) && !exact) {
    if (any(penalty != 0)) at_end <- grid_end(log(fit$lambda), searched)
    sound <- pls_end_limit(sound, at_end, log(fit$lambda), penalty)
  }
  if (isTRUE(fit$ok)) fit$beta <- fit$beta * prep$col
  list(fit = fit, bracket = bracket, calls = calls, exact = exact, at_end = at_end,
       sound = sound, end_log_lambda = if (!is.na(at_end)) log(fit$lambda), end_sound = sound)
}

# The fit object, for one penalty or several: the native fit with the
# reason when there is none, the search's record, and what the methods
# need; warns when the optimum lies at an end of the grid, naming what lies
# beyond it.
pls_build <- function(prep, found, call) {
  x <- prep$x
  fit <- found$fit
  exact <- found$exact
  log_lambda <- prep$log_lambda
  sound <- found$sound
  at_end <- found$at_end
  if (!(isTRUE(fit$ok) && !exact)) {
    fit$reason <- pls_sound_reason(sound, pls_failure_reason(x, prep$target, prep$penalty,
                                                             log_lambda))
  } else if (!is.null(why <- pls_interpolation_reason(nrow(x), fit$edf))) {
    fit <- list(ok = FALSE, reason = why)
    at_end <- NA_character_
  }
  fit <- c(fit, list(call = call, log_lambda = log_lambda, refine = prep$refine,
                     bracket = found$bracket, calls = found$calls, at_end = at_end,
                     exact = exact, coef_names = names(prep$aliased), aliased = prep$aliased,
                     nobs = nrow(x), na.action = NULL, x = x, y = prep$y, offset = prep$offset,
                     penalty = if (is.null(found$penalty)) prep$penalty else found$penalty,
                     soundness = sound[c("left_out", "lower", "upper")]),
           found$terms)
  class(fit) <- "velquor_pls"
  if (!is.na(at_end)) {
    warning(grid_end_message(at_end, found$end_log_lambda, found$end_sound, found$end_term),
            call. = FALSE)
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

# Whether the design's columns in the penalty's null space (X N) are of
# lower rank than that space, by lm's rank tolerance: then X'X + lambda S is
# singular at every lambda. Checked only once a fit has failed.
free_columns_aliased <- function(x, penalty) {
  e <- eigen(penalty, symmetric = TRUE)
  free <- abs(e$values) <= 1e-10 * max(abs(e$values), 0)
  if (!any(free)) return(FALSE)
  qr(x %*% e$vectors[, free, drop = FALSE])$rank < sum(free)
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
  check_penalty_psd(penalty)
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
# tr(lambda S) equals tr(X'X). A basis's columns are summed over the rows
# of their windows (`blocks`, from design_crossprod()) alone.
default_log_lambda <- function(x, penalty, blocks = NULL) {
  squares <- column_squares(x, blocks)
  data_trace <- 0
  for (j in seq_len(ncol(x))) data_trace <- data_trace + squares[j]
  penalty_trace <- sum(diag(penalty))
  centre <- log(data_trace / penalty_trace)
  if (!is.finite(centre)) centre <- 0
  centre + seq(-10, 10, by = 0.25)
}

# The same grid from X'X, when it is at hand.
default_log_lambda_xtx <- function(xtx, penalty) {
  centre <- log(sum(diag(xtx)) / sum(diag(penalty)))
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
  grid_search(function(g) native_pls_gcv(x, y, penalty, g), grid, costs$item,
              better = function(a, b) a$gcv < b$gcv,
              target = max(target - costs$fixed, 3 * costs$fixed),
              label = "pls_gcv: searching the grid")
}

# From the best grid point, finer grids between its evaluated neighbours:
# each has k points on either side of the current best (which comes first,
# so that a tie keeps it), and the new best's neighbours bound the next one.
# It stops when both neighbours lie within `tol` of the best. k is chosen to
# make the whole refinement cheapest: many points per call when the
# cross-products dominate a call, few when the grid values do.
refine_optimum <- function(x, y, penalty, grid, fit, costs, tol = 1e-6) {
  g <- grid[nearest_point(exp(grid), fit$lambda)]
  none <- list(fit = fit, bracket = c(NA_real_, NA_real_), calls = 0L)
  if (is.na(g) || !is.finite(g)) return(none)
  finite <- sort(unique(grid[is.finite(grid)]))
  around <- bracket_around(g, finite)
  lo <- around[1L]
  hi <- around[2L]
  if (lo == hi) return(none)
  k <- refinement_points(max(g - lo, hi - g), tol, costs)
  calls <- 0L
  candidates <- function(lo, g, hi) {
    steps <- seq_len(k) / k
    unique(c(g, g - (g - lo) * steps, g + (hi - g) * steps))
  }
  search <- function(points) {
    fit <<- pls_search(x, y, penalty, points, costs)
    calls <<- calls + attr(fit, "calls")
    attr(fit, "calls") <<- NULL
    points[nearest_point(exp(points), fit$lambda)]
  }
  bracket <- narrow_bracket(g, lo, hi, search, candidates, tol, go_on = function() calls < 100L)
  list(fit = fit, bracket = bracket, calls = calls)
}

# From the best grid point, the continuous optimum between its neighbours
# by Newton's method on GCV in log lambda, evaluated on p x p quantities
# (X'X, X'y, y'y: gcv_eval()) with its exact first and second derivatives,
# and safeguarded by a bracket: the derivative is negative at its lower end
# and positive at its upper one, each evaluation shrinks it, and a step that
# would leave it bisects it instead. It stops when the curvature bounds what
# GCV can still fall by below 1e-12 of itself and the step is below 1e-8.
# The bracket returned is checked by the signs of the derivative 1e-7 to
# either side. Then one native fit at that lambda gives the numbers
# reported: the native grid search is not repeated over the rows for each
# narrower grid. NULL when the derivatives do not bracket a minimum between
# the neighbours (the caller then narrows by grid searches).
refine_newton <- function(prep, fit, tol = 1e-6) {
  grid <- prep$searched
  g0 <- grid[nearest_point(exp(grid), fit$lambda)]
  none <- list(fit = fit, bracket = c(NA_real_, NA_real_), calls = 0L)
  if (is.na(g0) || !is.finite(g0) || is.null(prep$sound$xtx)) return(none)
  around <- bracket_around(g0, sort(unique(grid[is.finite(grid)])))
  if (around[1L] == around[2L]) return(none)
  p <- ncol(prep$x_fit)
  stats <- additive_stats(prep$x_fit, prep$target, list(list(cols = seq_len(p), s = prep$penalty)),
                          xtx = prep$sound$xtx)
  ev <- function(r) {
    e <- gcv_eval(stats, r, order = 2L)
    if (isTRUE(e$ok) && is.finite(e$v) && all(is.finite(c(e$grad, e$hess)))) e
  }
  e <- ev(g0)
  if (is.null(e)) return(NULL)
  r <- g0
  if (e$grad > 0) {
    # GCV rises from the best point toward the upper neighbour: the optimum
    # lies below, or at the grid's lower end itself.
    if (g0 == around[1L]) return(list(fit = fit, bracket = c(g0, g0), calls = 0L))
    a <- around[1L]
    b <- g0
    ea <- ev(a)
    if (is.null(ea) || !(ea$grad < 0)) return(NULL)
  } else {
    if (g0 == around[2L]) return(list(fit = fit, bracket = c(g0, g0), calls = 0L))
    a <- g0
    b <- around[2L]
    eb <- ev(b)
    if (is.null(eb) || !(eb$grad > 0)) return(NULL)
  }
  for (iter in seq_len(100L)) {
    step <- if (e$hess > 0) -e$grad / e$hess else NA_real_
    next_r <- r + step
    if (!(is.finite(next_r) && next_r > a && next_r < b)) next_r <- (a + b) / 2
    en <- ev(next_r)
    if (is.null(en)) return(NULL)
    if (en$grad > 0) b <- next_r else a <- next_r
    r <- next_r
    e <- en
    rest <- if (e$hess > 0) e$grad^2 / (2 * e$hess) else Inf
    if ((rest <= 1e-12 * e$v && abs(e$grad) <= 1e-8 * e$hess) || b - a <= 1e-12) break
  }
  # The optimum lies where the derivative changes sign: checked just
  # beside r, which is then known to within 1e-7.
  delta <- tol / 10
  lo <- ev(r - delta)
  hi <- ev(r + delta)
  bracket <- if (!is.null(lo) && !is.null(hi) && lo$grad < 0 && hi$grad > 0) {
    c(r - delta, r + delta)
  } else {
    c(a, b)
  }
  if (bracket[2L] - bracket[1L] > 2 * tol) return(NULL)
  refined <- pls_search(prep$x_fit, prep$target, prep$penalty, r, prep$costs)
  calls <- attr(refined, "calls")
  attr(refined, "calls") <- NULL
  # The grid's best fit stands unless the native fit there is at least as
  # good (they differ by rounding then), and the bracket is widened to it.
  if (!isTRUE(refined$ok) || refined$gcv > fit$gcv) {
    refined <- fit
    bracket <- range(bracket, g0)
  }
  list(fit = refined, bracket = bracket, calls = calls)
}

refinement_points <- function(width, tol, costs) {
  k <- 2:64
  rounds <- ceiling(log(width / tol) / log(k))
  k[which.min(rounds * (costs$fixed + (2 * k + 1) * costs$item))]
}

# Why no grid value gave a fit, found out in R (only when the search
# failed): the native search skips a value whose X'X + lambda S is not
# positive definite, or whose edf is not below n.
# A chosen fit that leaves almost no residual degree of freedom (more
# columns than rows, the data interpolated): GCV = n RSS / (n - edf)^2 is
# then a ratio of two roundings, so neither the chosen lambda nor the fit
# means anything. NULL when the fit is usable, else why not.
pls_interpolation_reason <- function(n, edf) {
  if (!isTRUE(n - edf < 0.01)) return(NULL)
  sprintf(paste("the fit interpolates the data (n - edf = %.2g with n = %d rows): GCV is",
                "undefined there; use a basis with fewer columns than rows"), n - edf, n)
}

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
  # Factorizations that went through on rounding alone: aliased free columns
  # make X'X + lambda S singular at every lambda.
  if (free_columns_aliased(x, penalty)) {
    return(paste("the columns the penalty leaves free are linearly dependent (aliased),",
                 "for example a parametric term that repeats a smooth's straight line:",
                 "no lambda gives one fit"))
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
  blocks <- list()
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
    blocks[[length(blocks) + 1L]] <- list(cols = cols, s = unclass(pen),
                                          label = attr(mt, "term.labels")[term],
                                          where = basis_windows(mf[[v]], nrow(x)))
    found <- TRUE
  }
  if (!found) {
    abort("`penalty` is required: the formula has no penalized term such as pspline_basis()")
  }
  dimnames(s) <- list(colnames(x), colnames(x))
  attr(s, "blocks") <- blocks
  s
}
