#' Many ordinary least-squares fits in one call
#'
#' Fits many independent least-squares models in a few native calls and
#' returns the statistics of each fit as [ols_fit()] does for one, with the
#' coefficients and their standard errors on request: either one model per
#' group of a data frame (like `nlme::lmList()` or a loop of [lm()] over
#' [split()]), or one model per element of two lists of design matrices and
#' responses.
#'
#' With a formula, the design is built once for the whole data frame by
#' [stats::model.matrix()] and then split by group; each level of the group
#' that occurs in the rows used gives one model, in the order of the levels
#' (of the factor, or of `factor()` of the values). The group is given as
#' `group = Chick` (a bare name, or any vector with one value per row),
#' `group = "Chick"` (a column name), or in the formula as `nlme::lmList()`
#' takes it, `weight ~ Time | Chick`. A `.` in the formula stands for the
#' columns of `data` other than the response and the grouping variable.
#' Offsets (`offset()` terms and the `offset` argument) are subtracted from
#' the response; `weights` are not supported (an error).
#'
#' With lists, element `i` of `x` and of `y` form model `i`; a `NULL` in
#' either list leaves model `i` out. Designs that are not numeric matrices,
#' responses that are not numeric vectors, and lists of different lengths
#' are errors, raised before any model is fitted.
#'
#' @section Aliased columns:
#' Each model is fitted on its own rows as [lm()] fits them: a column that
#' is linearly dependent on the columns before it within the group (a level
#' of a factor absent from the group gives a column of zeros, a variable
#' constant within the group is aliased with the intercept) is dropped, as
#' lm()'s pivoting QR with tolerance 1e-7 drops it. Its coefficient is `NA`,
#' and `p` and the degrees of freedom count the columns kept. The check is
#' made for all groups at once from their cross-products and is exact where
#' it matters: a group is declared of full rank only when this is proven
#' with a wide margin, and every other group is decided by [qr()] with
#' lm()'s tolerance. The design is that of the whole data, so the factor
#' codings and data-dependent terms such as `poly()` are the same in every
#' group; where a group lacks the reference level of a factor, the fit is
#' the same as lm()'s on the group's rows, but lm() (and `lmList()`) would
#' code the factor with the group's own first level as reference, so the
#' coefficients of that factor are expressed against a different level.
#'
#' @section Missing values and failures:
#' Rows with a missing value in the response, a predictor or the group are
#' dropped by `na.action` (the default [stats::na.omit()]) and counted in
#' the printed fit and in `na.action`; `nobs()` gives the rows each model
#' used. A missing group under `na.action = na.pass` is an error: a row of
#' no group cannot be fitted. Non-finite values are refused as [lm()]
#' refuses them. With lists, rows with a missing value are dropped from
#' their model.
#'
#' A model with `p + 1` rows (one residual degree of freedom) or `p` rows (an
#' exact fit), which the routine leaves unfitted (its statistics need two
#' residual degrees of freedom), is fitted in R as [nlme::lmList()] and
#' [lm()] fit it: estimates, and statistics with `NaN` or `NA` where they
#' divide by no residual degree of freedom; its row of `stats` is what the
#' routine would give, computed by the routine's rules.
#'
#' A model that cannot be fitted does not stop the others: it is reported
#' with `ok = FALSE`, `NA` statistics and coefficients, and a short reason,
#' printed and given in the `reason` column of `as.data.frame()`: "fewer
#' than p + 2 rows" (for a model with fewer rows than columns kept, which
#' cannot happen once aliased columns are dropped), "response length differs from the design's
#' rows", "non-finite values in the design" (lists only), "X'X not
#' positive definite (overflow or scaling)" (the columns are independent,
#' but their cross-products overflow or are too far apart in scale for the
#' Cholesky factorisation), or "sums of squares overflow or underflow
#' (values near the ends of the double range): rescale the data" (the
#' residual or total sum of squares overflowed, or a column or the response
#' is so small that its squares fall below the normal range of doubles and
#' lose their digits).
#'
#' @section Long batches, progress and parallel work:
#' The models are fitted in native calls of about a quarter of a second
#' each, so a long batch stops soon after Ctrl-C (or Esc) and R is left
#' clean. Progress is reported through the progressr package when it is
#' installed and the batch takes more than one call: wrap the call in
#' `progressr::with_progress()` or set `progressr::handlers(global = TRUE)`
#' once to see it.
#'
#' The models can be fitted by workers in two ways; either way each worker
#' is sent only the models it fits, and the result is identical to the
#' serial one. With the future framework (packages future and future.apply),
#' whatever plan the user has set runs the chunks: `future::plan(multisession,
#' workers = 4)` on this machine, `future::plan(cluster, workers = hosts)`
#' on several hosts, or a batch scheduler through
#' `future::plan(future.batchtools::batchtools_slurm)` (or `_sge`, `_lsf`,
#' ...). With `cl`, a cluster from [parallel::makeCluster()] (on one host or
#' several; each worker must be able to load velquor) or a number of local
#' workers to start for this call. The workers are used only when the
#' estimated fits outlast sending the designs to them: the routine reads
#' data at several GB/s while a worker receives it at about 100 MB/s at
#' best, so in practice only batches of wide designs (hundreds of columns)
#' taking more than half a second are spread; everything else is fitted in
#' this process, which is then faster (bench/batch.R measures both). The
#' option `velquor.parallel_min_seconds` (default 0.5) sets the least
#' estimated work worth sending; 0 always uses the workers.
#'
#' An interrupt breaks off the exchange with the workers wherever it is, so
#' a batch on the workers of a future plan that is interrupted shuts those
#' workers down: the plan stays as it was set, and its workers are started
#' afresh by the next batch (or any other futures). A cluster given as `cl`
#' belongs to the caller and is left as it is: after an interrupt, stop it
#' and make a new one, as its workers may still be sending results.
#'
#' @param x For the default method, a list of design matrices (numeric
#'   matrices, or `NULL`). For the methods of a batch, the batch.
#'   A character string is taken as the model formula (`"mpg ~ wt"`), as
#'   [lm()] takes it, and fitted by the formula method.
#' @param y A list of responses (numeric vectors, or `NULL`), as long as `x`.
#' @param formula A model formula such as `weight ~ Time`, fitted within
#'   each group, or `weight ~ Time | Chick` with the group after `|`.
#' @param data A data frame holding the variables of the formula and of
#'   `group`.
#' @param group The grouping variable: the bare name of a column of `data`
#'   (`group = Chick`), a column name as a string (`group = "Chick"`), or any
#'   vector or factor with one value per row of `data`, evaluated like
#'   `weights` in [lm()]. Not needed when the formula gives it after `|`.
#' @param subset,na.action As in [lm()].
#' @param cl `NULL` (this process, or the workers of the current
#'   `future::plan()`), a cluster from [parallel::makeCluster()], or the
#'   number of local workers to start.
#' @param offset An optional offset, a numeric vector with one value per row
#'   of `data`, added to `offset()` terms of the formula, as in [lm()]: the
#'   model is fitted to the response less the offset.
#' @param contrasts An optional list of contrasts for factors, passed to
#'   [stats::model.matrix()] as its `contrasts.arg`.
#' @param ... Not used: any further argument is an error (`weights` among them:
#'   the fits are unweighted).
#' @return An object of class `"velquor_ols_batch"`, a list with elements
#'   \describe{
#'     \item{stats}{the routine's statistics as a data frame with one row per
#'       model and the columns that [ols_fit()] holds (`ok`, `n`, `p`,
#'       `rss`, `tss`, `r_squared`, `aic`, `p_value`): `ok` is `FALSE` (and
#'       the statistics `NA`) for a model that could not be fitted and `NA`
#'       for a model left out;}
#'     \item{group}{the name of each model: the level of the group, or the
#'       names of the list `x` (or its positions when it has none);}
#'     \item{call}{the call, without `cl`, so that the result does not depend
#'       on where it was computed;}
#'     \item{na.action}{the rows left out for missing values: the record of
#'       `na.action` for a formula, their number for lists;}
#'     \item{reason}{why each model could not be fitted (`NA` when it was);}
#'     \item{nobs, aliased, coef_names, intercept, terms, xlevels,
#'       contrasts}{the rows of each model, the columns each dropped (a
#'       logical matrix, one row per model), the coefficient names, whether
#'       the formula has an intercept, and the formula's terms, factor levels
#'       and contrasts;}
#'     \item{data}{the data the models were fitted to, from which their
#'       coefficients are computed when asked for: for lists, the designs
#'       (without their aliased columns) and responses as `x` and `y`; for a
#'       formula, the design and the response (less any offset) of the rows
#'       used, `x` and `y`, with `order`, the rows group after group, and each
#'       group's `first` position in it and `size`;}
#'     \item{beta}{`NULL`, or for a formula batch of many small models a
#'       matrix with one row per model and one column per coefficient
#'       holding the coefficients of the models solved with their statistics
#'       (`NA` rows for the others, solved when asked for).}
#'   }
#' @seealso [ols_fit()] for one model.
#' @examples
#' # One growth line per chick, three ways to name the group.
#' fits <- ols_fit_batch(weight ~ Time, data = ChickWeight, group = Chick)
#' fits <- ols_fit_batch(weight ~ Time | Chick, data = ChickWeight)
#' fits <- ols_fit_batch(weight ~ Time, data = ChickWeight, group = "Chick")
#' fits
#' head(coef(fits))
#' head(as.data.frame(fits))
#' head(tidy(fits))
#' head(glance(fits))
#'
#' # A level of gear absent from the eight-cylinder cars: its column is
#' # dropped there, as lm() drops it.
#' coef(ols_fit_batch(mpg ~ wt + factor(gear), data = mtcars, group = cyl))
#'
#' # The same from two lists.
#' X <- lapply(split(ChickWeight, ChickWeight$Chick), function(d) cbind(1, d$Time))
#' Y <- lapply(split(ChickWeight, ChickWeight$Chick), function(d) d$weight)
#' as.data.frame(ols_fit_batch(X, Y))[1:3, ]
#'
#' \donttest{
#' # Progress and workers for a long batch (results identical to serial).
#' if (requireNamespace("progressr", quietly = TRUE)) {
#'   progressr::with_progress(ols_fit_batch(weight ~ Time | Chick, data = ChickWeight))
#' }
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   serial <- ols_fit_batch(weight ~ Time | Chick, data = ChickWeight)
#'   old <- future::plan(future::multisession, workers = 2)
#'   par <- ols_fit_batch(weight ~ Time | Chick, data = ChickWeight)
#'   future::plan(old)
#'   identical(par, serial)
#' }
#' }
#' @export
ols_fit_batch <- function(x, ...) UseMethod("ols_fit_batch")

#' @rdname ols_fit_batch
#' @export
ols_fit_batch.default <- function(x, y, ..., cl = NULL) {
  if (...length()) check_dots(..., fun = "ols_fit_batch")
  # The arguments named, so that update(fit, y = ) replaces the response
  # instead of shifting the others into the wrong places.
  call <- match.call()
  call[[1L]] <- quote(ols_fit_batch)
  call$cl <- NULL
  check_cluster(cl)
  if (!is.list(x) || is.data.frame(x)) {
    abort("`x` must be a list of design matrices, not %s", describe(x))
  }
  if (!is.list(y) || is.data.frame(y)) {
    abort("`y` must be a list of response vectors, not %s", describe(y))
  }
  if (length(x) != length(y)) {
    abort("`x` and `y` must have the same length, not %d and %d", length(x), length(y))
  }
  check_batch_elements(x, y)
  prepared <- drop_incomplete_pairs(x, y)
  group <- names(x)
  if (is.null(group)) group <- as.character(seq_along(x))
  x <- prepared$x
  y <- prepared$y
  d <- list_dims(x)
  present <- d$has & !vapply(y, is.null, NA)
  cols <- list_columns(x, d$has, d$nc)
  kept <- list_kept(x, y, length(cols), d$nr, d$nc, present)
  build_batch(x, y, kept, cols, group, call, prepared$dropped, intercept = NA, cl = cl,
              n = d$nr, width = d$nc, present = present,
              well = attr(kept, "well_conditioned"))
}

#' @rdname ols_fit_batch
#' @export
ols_fit_batch.character <- function(x, ...) {
  fit_formula_string("ols_fit_batch", x, parent.frame(), ...)
}

#' @rdname ols_fit_batch
#' @export
ols_fit_batch.formula <- function(formula, data, group, subset, na.action, offset,
                                  contrasts = NULL, ..., cl = NULL) {
  if (...length()) check_dots(..., fun = "ols_fit_batch")
  call <- match.call()
  call[[1L]] <- quote(ols_fit_batch)
  call$cl <- NULL
  check_formula(formula)
  check_cluster(cl)
  env <- parent.frame()
  parsed <- batch_formula(formula, call$group, call$data, env)
  md <- model_data(call, env, formula = parsed$formula, group = parsed$group,
                   contrasts = contrasts, factor_group = FALSE)
  x <- md$x
  g <- check_group(md$group, nrow(x), rows_of = "the data")
  y <- as.vector(if (is.null(md$offset)) md$y else md$y - md$offset)
  runs <- group_runs(g)
  k <- length(runs$levels)
  p <- ncol(x)
  # The small models fitted together (batch_together.R); the rest as lists
  # for the routine, each group's rows taken in group order.
  together <- fit_together(x, y, runs)
  rest <- which(!together$done)
  aliased <- matrix(FALSE, k, p)
  reason <- rep(NA_character_, k)
  stats <- together$stats
  if (is.null(stats)) stats <- batch_stats_frame(rep(NA, k), rep(NA_integer_, k),
                                                 rep(NA_integer_, k), rep(NA_real_, k),
                                                 rep(NA_real_, k), rep(NA_real_, k),
                                                 rep(NA_real_, k), rep(NA_real_, k))
  if (length(rest)) {
    rows <- group_rows(runs$order, runs$first, runs$size, rest)
    xr <- x[rows, , drop = FALSE]
    codes <- rep.int(seq_along(rest), runs$size[rest])
    parts <- split_groups(xr, y[rows], codes, length(rest))
    kept <- !batch_aliased(xr, codes, length(rest), parts$x)
    rm(xr)
    fitted <- fit_lists(parts$x, parts$y, kept, cl, n = parts$n, width = rep.int(p, length(rest)),
                        present = rep.int(TRUE, length(rest)),
                        well = attr(kept, "well_conditioned"))
    for (name in names(stats)) stats[[name]][rest] <- fitted$stats[[name]]
    reason[rest] <- fitted$reason
    aliased[rest, ] <- !kept
  }
  beta <- batch_beta_table(together$beta, stats, aliased, runs$size, p, y)
  out <- list(stats = stats, group = runs$levels, call = call, na.action = md$na.action,
              reason = reason, nobs = runs$size, aliased = aliased,
              coef_names = coef_names(x),
              intercept = attr(md$terms, "intercept") == 1L,
              data = list(x = x, y = y, order = runs$order, first = runs$first,
                          size = runs$size),
              beta = beta, terms = md$terms, xlevels = md$xlevels, contrasts = md$contrasts)
  class(out) <- "velquor_ols_batch"
  # What fitted(), residuals(), predict() and formula() need besides: the
  # offset and the grouping expression.
  out$offset <- md$offset
  out$group_expr <- parsed$group
  out
}

# The coefficients solved together with the statistics (a models x columns
# matrix, NA rows for the others), kept when coef() would solve these models
# together (batch_betas() does so for double responses when at least 64
# models of a width are small enough, the routine's models among them);
# NULL otherwise, and every model is solved when asked for.
batch_beta_table <- function(beta, stats, aliased, n, p, y) {
  if (is.null(beta) || !is.double(y)) return(NULL)
  q <- p - .rowSums(aliased, nrow(aliased), ncol(aliased))
  small <- stats$ok %in% TRUE & q == p & n <= ordered_walk_max() & n >= q
  if (sum(small) < 64L) return(NULL)
  beta
}

# Column names shared by the designs of a list: their own when they all
# agree, otherwise x1, x2, ... by position, as many as the widest design has.
list_columns <- function(x, has, nc) {
  if (!any(has)) return(character())
  names <- lapply(lapply(x[has], dimnames), `[[`, 2L)
  first <- names[[1L]]
  same <- !is.null(first) && all(nc[has] == length(first)) && length(unique(names)) == 1L
  if (same) first else paste0("x", seq_len(max(nc)))
}

# For lists: which columns of each design lm.fit() would keep (columns
# beyond a design's width are FALSE), screened as the groups of a formula
# (see batch_aliased()) from each design's cross-product (of its first rows
# when it is long), taken one design at a time: no design is copied.
list_kept <- function(x, y, width, nr, nc, present) {
  kept <- outer(nc, seq_len(width), ">=")
  well <- rep(FALSE, length(x))
  usable <- present & nr > 0L & nc > 0L & nr == lengths(y)
  for (p in unique(nc[usable])) {
    i <- which(usable & nc == p)
    # Only a design much longer than the first rows gains by them.
    k <- head_rows(p)
    long <- nr[i] > 4L * k
    upper <- upper.tri(diag(p), diag = TRUE)
    gram <- vapply(x[i], function(e) {
      if (nrow(e) > 4L * k) e <- e[seq_len(k), , drop = FALSE]
      if (!is.double(e)) storage.mode(e) <- "double"
      crossprod(e)[upper]
    }, numeric(sum(upper)))
    gram <- lapply(seq_len(sum(upper)), function(r) gram[(seq_along(i) - 1L) * sum(upper) + r])
    ss <- lapply(seq_len(p), function(j) gram[[upper_index(j, j)]])
    if (any(long)) {
      sums <- vapply(x[i][long], function(e) colSums(e * e), numeric(p))
      for (j in seq_len(p)) ss[[j]][long] <- if (p == 1L) sums else sums[j, ]
    }
    aliased <- screen_aliased(gram, ss, nr[i], !long, x[i])
    kept[i, seq_len(p)] <- !aliased
    well[i] <- attr(aliased, "well_conditioned")
  }
  attr(kept, "well_conditioned") <- well
  kept
}

# Rows and columns of each design of a list (0 for NULL), from the dim
# attributes gathered in one pass.
list_dims <- function(x) {
  dims <- lapply(x, dim)
  has <- lengths(dims) == 2L
  nr <- nc <- integer(length(x))
  if (any(has)) {
    d <- matrix(unlist(dims[has], use.names = FALSE), 2L)
    nr[has] <- d[1L, ]
    nc[has] <- d[2L, ]
  }
  list(nr = nr, nc = nc, has = has)
}

# Fits the models (designs reduced to their kept columns) and builds the
# batch object of lists.
# `n`, `width` and `present` (the rows and columns of each design, and
# whether both design and response are there) are given by the caller when
# it knows them without looking at thousands of designs.
build_batch <- function(x, y, kept, coefnames, group, call, na_action, intercept, cl,
                        n = NULL, width = NULL, present = NULL, well = NULL,
                        terms = NULL, xlevels = NULL, contrasts = NULL) {
  fitted <- fit_lists(x, y, kept, cl, n, width, present, well)
  attr(kept, "well_conditioned") <- NULL
  out <- list(stats = fitted$stats, group = group, call = call, na.action = na_action,
              reason = fitted$reason, nobs = fitted$n, aliased = !kept,
              coef_names = coefnames, intercept = intercept,
              data = list(x = fitted$x, y = y), beta = NULL,
              terms = terms, xlevels = xlevels, contrasts = contrasts)
  class(out) <- "velquor_ols_batch"
  out
}

# The models of lists fitted by the routine (designs reduced to their kept
# columns first), those it leaves for want of rows fitted in R, those that
# need it fitted again as single fits: the statistics as a table, the reason
# of each model not fitted, the reduced designs and the rows of each model.
fit_lists <- function(x, y, kept, cl, n = NULL, width = NULL, present = NULL, well = NULL) {
  if (is.null(present)) present <- !vapply(x, is.null, NA) & !vapply(y, is.null, NA)
  if (is.null(width)) width <- vapply(x, function(e) if (is.null(e)) 0L else ncol(e), 1L)
  if (is.null(n)) n <- vapply(x, function(e) if (is.null(e)) NA_integer_ else nrow(e), 1L)
  n[!present] <- NA_integer_
  p <- as.integer(.rowSums(kept, nrow(kept), ncol(kept)))
  reduce <- which(present & p < width)
  for (i in reduce) x[[i]] <- x[[i]][, kept[i, seq_len(width[i])], drop = FALSE]
  fits <- run_batch(x, y, cl, sum(batch_cost(n[present], p[present])))
  fits <- fit_small_models(fits, x, y, n, p, present)
  # Models of extreme magnitude or ill-conditioned designs fitted again as
  # single fits, scaled and refined (batch_accuracy.R); sums that still
  # leave the double range make no fit (batch_soundness.R).
  acc <- batch_accuracy(fits, x, y, well)
  fits <- acc$fits
  unsound <- batch_unsound(fits, x, y)
  fits[unsound] <- list(list(ok = FALSE))
  reason <- batch_reasons(fits, x, y, n, p)
  reason[!is.na(acc$reason)] <- acc$reason[!is.na(acc$reason)]
  reason[unsound] <- batch_unsound_reason()
  list(stats = native_batch_stats(fits), reason = reason, x = x, n = n)
}

# Why each model that was not fitted could not be: decided from what is
# known of its data, in the order in which the routine checks. NA for the
# fitted models.
batch_reasons <- function(fits, x, y, n, p) {
  len <- lengths(fits)
  reason <- rep(NA_character_, length(fits))
  reason[len == 0L] <- "left out (no design or no response)"
  for (i in which(len > 0L & !native_batch_fitted(fits))) {
    reason[i] <- if (length(y[[i]]) != n[i]) {
      "response length differs from the design's rows"
    } else if (n[i] < p[i] + 2L) {
      sprintf("fewer than p + 2 rows (n = %d, p = %d)", n[i], p[i])
    } else if (!all(is.finite(x[[i]]))) {
      "non-finite values in the design"
    } else {
      "X'X not positive definite (overflow or scaling)"
    }
  }
  reason
}

check_cluster <- function(cl) {
  if (is.null(cl) || inherits(cl, "cluster")) return(invisible())
  if (!is.numeric(cl) || length(cl) != 1L || is.na(cl) || cl < 1 || cl != round(cl)) {
    abort("`cl` must be a cluster from parallel::makeCluster() or a number of local workers, not %s",
          if (is.numeric(cl) && length(cl) == 1L) format(cl) else describe(cl))
  }
}

# Double matrices and double vectors, the usual elements, pass a vectorized
# test made of primitives; only the others are looked at one by one. A batch
# may hold many small models, and these checks must cost little next to them.
check_batch_elements <- function(x, y) {
  good <- vapply(x, is.double, NA) & lengths(lapply(x, dim)) == 2L
  rest <- which(!good)
  good[rest] <- vapply(x[rest], function(e) {
    is.null(e) || (is.matrix(e) && (is.numeric(e) || is.logical(e)))
  }, NA)
  if (!all(good)) {
    i <- which(!good)[1L]
    abort("`x[[%d]]` must be a numeric matrix or NULL, not %s", i, describe(x[[i]]))
  }
  good <- vapply(y, is.double, NA) & lengths(lapply(y, dim)) == 0L
  rest <- which(!good)
  good[rest] <- vapply(y[rest], function(e) {
    is.null(e) || ((is.numeric(e) || is.logical(e)) &&
                     (is.null(dim(e)) || (length(dim(e)) == 2L && ncol(e) == 1L)))
  }, NA)
  if (!all(good)) {
    i <- which(!good)[1L]
    abort("`y[[%d]]` must be a numeric vector or NULL, not %s", i, describe(y[[i]]))
  }
}

# Drops incomplete rows within each pair whose lengths agree; a pair whose
# lengths differ goes to the routine as it is and is reported as not fitted.
drop_incomplete_pairs <- function(x, y) {
  dropped <- 0L
  # Element by element, so that a long scan can be interrupted.
  has_na <- which(vapply(x, anyNA, NA) | vapply(y, anyNA, NA))
  for (i in has_na) {
    xi <- x[[i]]
    yi <- y[[i]]
    if (is.null(xi) || is.null(yi) || nrow(xi) != length(yi)) next
    keep <- complete.cases(xi, as.vector(yi))
    dropped <- dropped + sum(!keep)
    x[[i]] <- xi[keep, , drop = FALSE]
    y[[i]] <- yi[keep]
  }
  list(x = x, y = y, dropped = dropped)
}

# One design matrix and one response per group. The rows are put in group
# order first (a radix sort of the codes), so that each group's rows are
# read from one stretch of memory; each column keeps the order of the rows,
# so the pieces of a group's columns follow one another as its matrix
# stores them. Returns unnamed lists and the rows of each group.
split_groups <- function(x, y, codes, n_groups, o = NULL) {
  p <- ncol(x)
  n <- nrow(x)
  lev <- as.character(seq_len(n_groups))
  # Plain vectors: the row names of a model frame would be carried along.
  y <- as.vector(y)
  if (is.unsorted(codes)) {
    if (is.null(o)) o <- order(codes, method = "radix")
    codes <- codes[o]
    x <- x[o + rep(seq.int(0, by = n, length.out = p), each = n)]
    y <- y[o]
  } else {
    x <- as.vector(x)
  }
  f <- structure(codes, levels = lev, class = "factor")
  y_list <- split.default(y, f)
  names(y_list) <- NULL
  fp <- structure(rep.int(codes, p), levels = lev, class = "factor")
  x_list <- split.default(x, fp)
  names(x_list) <- NULL
  # dim<- as a primitive over the groups of one size at a time.
  size <- tabulate(codes, n_groups)
  for (s in unique(size)) {
    k <- which(size == s)
    x_list[k] <- lapply(x_list[k], `dim<-`, c(s, p))
  }
  list(x = x_list, y = y_list, n = size)
}
