#' Many ordinary least-squares fits in one call
#'
#' Fits many independent least-squares models in one native call and returns
#' the statistics of each fit as [ols_fit()] does for one: either one model
#' per group of a data frame (like `nlme::lmList()` or a loop of [lm()] over
#' [split()]), or one model per element of two lists of design matrices and
#' responses. The models can be spread over the workers of a cluster.
#'
#' With a formula, the design is built once for the whole data frame by
#' [stats::model.matrix()], so every group's design has the same columns,
#' and then split by `group`; each level of `group` that occurs in the
#' complete rows gives one model, in the order of the levels. With lists,
#' element `i` of `x` and of `y` form model `i`; a `NULL` in either list
#' leaves model `i` out (its entry in the result is `NULL`). Rows with a
#' missing value in a design or its response are dropped from that model
#' (see the Missing values section of [velquor-package]).
#'
#' A model that cannot be fitted (fewer than `p + 2` observations, a design
#' not of full column rank, a response whose length differs from the
#' design's rows) does not stop the others: its entry records `ok = FALSE`.
#' Designs that are not numeric matrices, responses that are not numeric
#' vectors, and lists of different lengths are errors, raised before any
#' model is fitted.
#'
#' @section Clusters:
#' With `cl`, the models are split into one contiguous chunk per worker,
#' each worker fits its chunk with the same native routine, and the chunks
#' are put back in order, so the result is identical to the one from a
#' single process. `cl` may be any cluster made by [parallel::makeCluster()]
#' (on one host or several); each worker must be able to load velquor. A
#' number instead of a cluster starts that many local workers for this call
#' (sharing this session's library paths) and stops them afterwards.
#'
#' @param x For the default method, a list of design matrices (numeric
#'   matrices, or `NULL`).
#' @param y A list of responses (numeric vectors, or `NULL`), as long as `x`.
#' @param formula A model formula such as `weight ~ Time`, fitted within
#'   each group.
#' @param data A data frame holding the variables of the formula and of
#'   `group`.
#' @param group The grouping variable, evaluated like `weights` in [lm()]:
#'   usually the bare name of a column of `data` (`group = Chick`), or any
#'   vector or factor with one value per row of `data`.
#' @param subset,na.action As in [lm()].
#' @param cl `NULL` (fit in this process), a cluster from
#'   [parallel::makeCluster()], or the number of local workers to start.
#' @param offset An optional offset, a numeric vector with one value per row
#'   of `data`, added to `offset()` terms of the formula, as in [lm()]: the
#'   model is fitted to the response less the offset.
#' @param contrasts An optional list of contrasts for factors, passed to
#'   [stats::model.matrix()] as its `contrasts.arg`.
#' @param ... Not used: any further argument is an error (`weights` among them:
#'   the fits are unweighted).
#' @return An object of class `"velquor_ols_batch"`, a list with elements
#'   \describe{
#'     \item{fits}{the routine's result, one entry per model: the list that
#'       [ols_fit()] holds (`ok`, `n`, `p`, `rss`, `tss`, `r_squared`, `aic`,
#'       `p_value`), `list(ok = FALSE)` for a model that could not be fitted,
#'       or `NULL` for a model left out;}
#'     \item{group}{the name of each model: the level of `group`, or the
#'       names of the list `x` (or its positions when it has none);}
#'     \item{call}{the call, without `cl`, so that the result does not depend
#'       on where it was computed;}
#'     \item{na.action}{the number of rows left out for missing values.}
#'   }
#'   [as.data.frame()] turns it into a data frame with one row per model.
#' @seealso [ols_fit()] for one model.
#' @examples
#' # One growth line per chick.
#' fits <- ols_fit_batch(weight ~ Time, data = ChickWeight, group = Chick)
#' fits
#' head(as.data.frame(fits))
#'
#' # The same from two lists.
#' X <- lapply(split(ChickWeight, ChickWeight$Chick), function(d) cbind(1, d$Time))
#' Y <- lapply(split(ChickWeight, ChickWeight$Chick), function(d) d$weight)
#' as.data.frame(ols_fit_batch(X, Y))[1:3, ]
#'
#' \donttest{
#' # On two local workers; the result is identical.
#' par <- ols_fit_batch(weight ~ Time, data = ChickWeight, group = Chick, cl = 2)
#' identical(par, fits)
#' }
#' @export
ols_fit_batch <- function(x, ...) UseMethod("ols_fit_batch")

#' @rdname ols_fit_batch
#' @export
ols_fit_batch.default <- function(x, y, ..., cl = NULL) {
  if (...length()) check_dots(..., fun = "ols_fit_batch")
  call <- sys.call()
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
  new_batch(run_batch(prepared$x, prepared$y, cl), group, call, prepared$dropped)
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
  if (missing(group)) abort("`group` is required: the variable whose levels define the models")
  md <- model_data(call, parent.frame(), group = call$group, contrasts = contrasts)
  g <- check_group(md$group, nrow(md$x), rows_of = "the data")
  x <- md$x
  y <- if (is.null(md$offset)) md$y else md$y - md$offset
  rows <- split(seq_len(nrow(x)), factor(g))
  x_list <- lapply(rows, function(i) x[i, , drop = FALSE])
  y_list <- lapply(rows, function(i) y[i])
  new_batch(run_batch(x_list, y_list, cl), names(rows), call,
            length(md$na.action))
}

new_batch <- function(fits, group, call, dropped) {
  out <- list(fits = fits, group = group, call = call, na.action = dropped)
  class(out) <- "velquor_ols_batch"
  out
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
  # One pass in C over everything first; most batches have nothing to drop.
  if (!anyNA(x, recursive = TRUE) && !anyNA(y, recursive = TRUE)) {
    return(list(x = x, y = y, dropped = dropped))
  }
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

# Fits one chunk of models; runs on a worker, so it must be an ordinary
# function of the namespace that the worker can load.
batch_chunk <- function(chunk) {
  .Call(`_velquor_ols_fit_batch_cpp`, chunk$x, chunk$y)
}

run_batch <- function(x, y, cl) {
  if (is.numeric(cl)) {
    if (cl < 2 || length(x) < 2L) {
      cl <- NULL
    } else {
      cl <- parallel::makeCluster(min(cl, length(x)))
      on.exit(parallel::stopCluster(cl), add = TRUE)
      parallel::clusterCall(cl, function(lib) invisible(.libPaths(lib)), .libPaths())
    }
  }
  if (is.null(cl) || length(x) < 2L) {
    return(.Call(`_velquor_ols_fit_batch_cpp`, x, y))
  }
  chunks <- Filter(length, parallel::splitIndices(length(x), length(cl)))
  parts <- parallel::clusterApply(cl, lapply(chunks, function(i) list(x = x[i], y = y[i])),
                                  batch_chunk)
  do.call(c, parts)
}

#' @rdname ols_fit_batch
#' @param row.names,optional Not used; present for compatibility with
#'   [as.data.frame()].
#' @return `as.data.frame()` gives one row per model with columns `group`,
#'   `ok` (`TRUE` fitted, `FALSE` could not be fitted, `NA` left out),
#'   `n`, `p`, `rss`, `tss`, `r_squared`, `aic` and `p_value`; the
#'   statistics are `NA` for a model that was not fitted.
#' @export
as.data.frame.velquor_ols_batch <- function(x, row.names = NULL, optional = FALSE, ...) {
  fits <- x$fits
  empty <- vapply(fits, is.null, NA)
  fitted <- !empty & vapply(fits, function(f) isTRUE(f$ok), NA)
  column <- function(name, missing) {
    out <- rep(missing, length(fits))
    out[fitted] <- vapply(fits[fitted], `[[`, missing, name)
    out
  }
  data.frame(group = x$group,
             ok = ifelse(empty, NA, fitted),
             n = column("n", NA_integer_),
             p = column("p", NA_integer_),
             rss = column("rss", NA_real_),
             tss = column("tss", NA_real_),
             r_squared = column("r_squared", NA_real_),
             aic = column("aic", NA_real_),
             p_value = column("p_value", NA_real_),
             stringsAsFactors = FALSE)
}

#' @rdname ols_fit_batch
#' @param digits The number of significant digits to print.
#' @param n_rows The number of models to list when printing.
#' @export
print.velquor_ols_batch <- function(x, digits = max(3L, getOption("digits") - 3L),
                                    n_rows = 10L, ...) {
  print_call(x$call)
  df <- as.data.frame(x)
  k <- nrow(df)
  fitted <- sum(df$ok, na.rm = TRUE)
  failed <- sum(!df$ok, na.rm = TRUE)
  empty <- sum(is.na(df$ok))
  cat(sprintf("Ordinary least squares fits of %d model%s: %d fitted", k,
              if (k == 1L) "" else "s", fitted))
  if (failed) cat(sprintf(", %d could not be fitted", failed))
  if (empty) cat(sprintf(", %d left out (NULL)", empty))
  cat("\n")
  if (x$na.action > 0) {
    cat(sprintf("  (%d observation%s deleted due to missingness)\n", x$na.action,
                if (x$na.action == 1) "" else "s"))
  }
  if (k == 0L) return(invisible(x))
  if (fitted > 1L) {
    r2 <- stats::quantile(df$r_squared, na.rm = TRUE, names = FALSE)
    cat("R-squared: min", format(signif(r2[1], digits)),
        "  median", format(signif(r2[3], digits)),
        "  max", format(signif(r2[5], digits)), "\n")
  }
  if (failed) {
    bad <- df$group[!is.na(df$ok) & !df$ok]
    cat(sprintf("model could not be fitted for %s: %s%s\n",
                if (failed == 1L) "group" else "groups",
                paste(utils::head(bad, 10L), collapse = ", "),
                if (failed > 10L) ", ..." else ""))
  }
  cat("\n")
  print(utils::head(df, n_rows), digits = digits, row.names = FALSE)
  if (k > n_rows) cat(sprintf("... %d more models: use as.data.frame()\n", k - n_rows))
  invisible(x)
}
