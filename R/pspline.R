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
#' The range between the two `boundary` values is cut into `nseg` equal
#' segments and the knots extend `degree` segments beyond each end, which
#' gives `nseg + degree` B-splines. Because these sum to one at every point,
#' they would duplicate a model's intercept; by default (`intercept = FALSE`)
#' the first B-spline is dropped, and so are the first row and column of the
#' penalty, so the basis can sit next to the intercept of a formula. Use
#' `intercept = TRUE` to keep all of them, for example with the matrix
#' interface of [pls_gcv()] and no other intercept column. Dropping the
#' first B-spline changes neither the fitted function nor its penalty: the
#' model is the same as mgcv's centred `s(x, bs = "ps")` next to an
#' intercept.
#'
#' @section Prediction:
#' In a model formula the term remembers its boundary, `nseg`, `degree`,
#' `diff_order` and `intercept` (through a [stats::makepredictcall()]
#' method, as [splines::bs()] does), so `predict(fit, newdata)` builds the
#' basis at the new values with the knots of the fit, not with knots moved to
#' the new data's range. Without a `boundary` of its own, the term's knots
#' span the rows that [pls_gcv()] fits (those left after `subset` and
#' `na.action`), as mgcv places a smooth's knots, and not all the rows of
#' `data` (on which [model.frame()] first evaluates every variable).
#'
#' Values of `x` outside `boundary` get the straight-line continuation of the
#' basis from the nearer boundary (its value there plus the distance times its
#' derivative there), as mgcv does for its P-splines: a fitted smooth is
#' extended linearly beyond the data it was fitted to. Missing and
#' non-finite values of `x` give rows of `NA`, which the model fit leaves out.
#'
#' @param x A numeric vector.
#' @param nseg The number of equal segments between the boundary knots.
#' @param degree The degree of the B-splines (3 for cubic).
#' @param diff_order The order of the differences that the penalty takes
#'   (2 penalizes departures from a straight line).
#' @param intercept Whether to keep the first B-spline; see Details.
#' @param boundary The two boundary knots; by default the range of the finite
#'   values of `x`.
#' @return A numeric matrix of class `"velquor_pspline"` with one row per
#'   element of `x` and one column per B-spline, carrying the attributes
#'   `penalty` (the square penalty matrix), `x` (the values of `x`, for the
#'   rug of [plot.velquor_pls()]), `knots`, `boundary`, `nseg`,
#'   `degree`, `diff_order` and `intercept`. Subsetting its rows keeps these
#'   attributes.
#' @references Eilers, P. H. C. and Marx, B. D. (1996). Flexible smoothing
#'   with B-splines and penalties. *Statistical Science*, 11(2), 89--121.
#' @seealso [pls_gcv()], [predict.velquor_pls()].
#' @examples
#' B <- pspline_basis(cars$speed, nseg = 8)
#' dim(B)
#' attr(B, "penalty")[1:4, 1:4]
#' fit <- pls_gcv(dist ~ pspline_basis(speed, nseg = 8), data = cars)
#' fit$edf
#' # The basis at new speeds, with the knots of the fit:
#' predict(fit, data.frame(speed = c(5, 12.5, 30)))
#' @export
pspline_basis <- function(x, nseg = 20L, degree = 3L, diff_order = 2L,
                          intercept = FALSE, boundary = NULL) {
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
  seen <- is.finite(x)
  if (is.null(boundary)) {
    boundary <- if (all(seen)) range(x) else if (any(seen)) range(x[seen]) else c(NA_real_, NA_real_)
  }
  if (!is.numeric(boundary) || length(boundary) != 2L || !all(is.finite(boundary)) ||
      boundary[1L] >= boundary[2L]) {
    abort("`boundary` must be two finite increasing numbers (x needs at least two distinct values)")
  }
  boundary <- as.numeric(boundary)
  k <- nseg + degree
  if (diff_order >= k) {
    abort("`diff_order` must be smaller than nseg + degree (%d)", k)
  }
  step <- (boundary[2L] - boundary[1L]) / nseg
  knots <- boundary[1L] + step * seq(-degree, nseg + degree)
  d <- diag(k)
  if (diff_order > 0L) d <- diff(d, differences = diff_order)
  penalty <- crossprod(d)
  if (!intercept) penalty <- penalty[-1L, -1L, drop = FALSE]
  settings <- list(penalty = penalty, x = x, knots = knots, boundary = boundary, nseg = nseg,
                   degree = degree, diff_order = diff_order, intercept = intercept)
  # Inside a model frame of pls_gcv() the variable alone, which the
  # design is filled from: the dense basis would be a second n x k block.
  if (basis_state$variables && degree >= 1L) {
    # The variable itself, with NA where the basis has a row of NA: the
    # design is filled from it (basis_piece()).
    basis <- as.double(x)
    if (!all(seen)) basis[!seen] <- NA_real_
    dim(basis) <- c(length(x), 1L)
    for (a in names(settings)) attr(basis, a) <- settings[[a]]
    attr(basis, "ncol") <- k - !intercept
    class(basis) <- "velquor_pspline_variable"
    return(basis)
  }
  # Built once at full size: on big data each copy of the basis costs as
  # much as the fit.
  if (all(seen)) {
    basis <- spline_rows(x, knots, boundary, degree, intercept)
  } else {
    basis <- matrix(NA_real_, length(x), k - !intercept)
    if (any(seen)) basis[seen, ] <- spline_rows(x[seen], knots, boundary, degree, intercept)
  }
  colnames(basis) <- seq_len(ncol(basis))
  structure(basis, penalty = penalty, x = x, knots = knots, boundary = boundary, nseg = nseg,
            degree = degree, diff_order = diff_order, intercept = intercept,
            class = c("velquor_pspline", "matrix"))
}

# Whether pspline_basis() gives its variable, from which the design is
# filled (basis_piece()), in place of the dense basis: only while pls_gcv()
# evaluates its model frame (with_bases_as_variables()).
basis_state <- new.env(parent = emptyenv())
basis_state$variables <- FALSE

# `expr` evaluated with pspline_basis() giving its variable when the
# formula uses it only as whole main-effect terms, where the design is all
# that is made of it (any other use, such as I(pspline_basis(x)[, 1:3]) or
# an interaction, gets the dense basis).
with_bases_as_variables <- function(formula, expr) {
  if (!bases_as_variables_usable(formula)) return(expr)
  old <- basis_state$variables
  basis_state$variables <- TRUE
  on.exit(basis_state$variables <- old)
  expr
}

bases_as_variables_usable <- function(formula) {
  tt <- tryCatch(stats::terms(formula), error = function(e) NULL)
  if (is.null(tt) || any(attr(tt, "order") != 1L)) return(FALSE)
  direct <- function(e) {
    f <- e[[1L]]
    identical(f, quote(pspline_basis)) ||
      (is.call(f) && identical(f[[1L]], quote(`::`)) && identical(f[[3L]], quote(pspline_basis)))
  }
  for (v in as.list(attr(tt, "variables"))[-1L]) {
    if (!"pspline_basis" %in% all.names(v)) next
    if (!is.call(v) || !direct(v)) return(FALSE)
    if (any("pspline_basis" %in% unlist(lapply(as.list(v)[-1L], all.names)))) return(FALSE)
  }
  TRUE
}

# The non-zero entries of rows `rows` of the basis that spline_rows() makes,
# for a basis held as its variable (pls_gcv()'s frames): a list of parts,
# each with the rows (positions in `rows`), the columns and the values, and
# computed as spline_rows() computes them, entry by entry, so that a design
# filled piece by piece from them is the dense basis to the bit. A row of
# NA where the variable is NA.
basis_piece <- function(b, rows) {
  x <- .subset(b, rows)
  knots <- attr(b, "knots")
  boundary <- attr(b, "boundary")
  intercept <- attr(b, "intercept")
  ord <- attr(b, "degree") + 1L
  inner <- if (intercept) knots else knots[-1L]
  k <- length(inner) - ord
  seen <- !is.na(x)
  inside <- seen & x >= boundary[1L] & x <= boundary[2L]
  all_inside <- all(inside)
  at <- if (all_inside) seq_along(x) else which(inside)
  parts <- list()
  whole <- function(i, values) {
    list(i = rep(i, k), col = rep(seq_len(k), each = length(i)), value = as.vector(values))
  }
  if (length(at)) {
    e <- bspline_entries(inner, x[at], ord)
    if (is.null(e)) {
      parts[[1L]] <- whole(at, splines::splineDesign(inner, x[at], ord = ord, outer.ok = TRUE))
    } else {
      for (r in seq_len(ord)) {
        col <- e$offset + r
        ok <- col >= 1L & col <= k
        parts[[r]] <- if (all(ok)) list(i = at, col = col, value = e$values[[r]]) else
          list(i = at[ok], col = col[ok], value = e$values[[r]][ok])
      }
    }
  }
  if (all_inside) return(parts)
  if (any(!seen)) {
    parts[[length(parts) + 1L]] <- whole(which(!seen), NA_real_)
  }
  ends <- splines::splineDesign(knots, rep(boundary, each = 2L), ord = ord,
                                derivs = c(0L, 1L, 0L, 1L), outer.ok = TRUE)
  if (!intercept) ends <- ends[, -1L, drop = FALSE]
  low <- which(seen & x < boundary[1L])
  if (length(low)) {
    parts[[length(parts) + 1L]] <-
      whole(low, cbind(1, x[low] - boundary[1L]) %*% ends[1:2, , drop = FALSE])
  }
  high <- which(seen & x > boundary[2L])
  if (length(high)) {
    parts[[length(parts) + 1L]] <-
      whole(high, cbind(1, x[high] - boundary[2L]) %*% ends[3:4, , drop = FALSE])
  }
  parts
}

# 1..n in consecutive pieces of at most `size`, for work on long vectors
# piece by piece: vectors of n would each be a fresh block of memory to
# fault in, pieces of 128 KB are reused memory that stays in cache.
row_pieces <- function(n, size = 16384L) {
  if (n <= size) return(if (n) list(seq_len(n)) else list())
  starts <- seq.int(1L, n, by = size)
  lapply(starts, function(s) s:min(n, s + size - 1L))
}

# The dense basis of a basis held as its variable, as pspline_basis()
# makes it.
pspline_variable_dense <- function(b) {
  n <- nrow(b)
  k <- attr(b, "ncol")
  out <- matrix(0, n, k)
  for (rows in row_pieces(n)) {
    for (part in basis_piece(b, rows)) out[rows[part$i] + (part$col - 1) * n] <- part$value
  }
  colnames(out) <- seq_len(k)
  out
}

# A pspline_basis() term of a model frame, dense or held as its variable.
is_pspline_term <- function(b) inherits(b, c("velquor_pspline", "velquor_pspline_variable"))

# The B-splines at finite x: inside the boundary as they are; outside it the
# straight line through the boundary value with the boundary slope, as
# mgcv's P-splines extrapolate. (Left alone, the B-splines would run down to
# zero over the outer knots and the fit with them.)
# Without the first B-spline (intercept = FALSE), the basis comes from the
# knots without the first one: the B-splines of that sequence are exactly
# the others of the full one, and no column has to be dropped by a copy.
spline_rows <- function(x, knots, boundary, degree, intercept) {
  ord <- degree + 1L
  inner <- if (intercept) knots else knots[-1L]
  n <- length(x)
  ncoef <- length(inner) - ord
  inside <- x >= boundary[1L] & x <= boundary[2L]
  rows <- if (all(inside)) seq_len(n) else which(inside)
  # Each row has at most `ord` non-zero B-splines: they are written into one
  # zero matrix, which is the only dense block made.
  out <- matrix(0, n, ncoef)
  if (length(rows)) {
    at <- bspline_entries(inner, x[rows], ord)
    if (is.null(at)) {
      out[rows, ] <- splines::splineDesign(inner, x[rows], ord = ord, outer.ok = TRUE)
    } else {
      for (r in seq_len(ord)) {
        col <- at$offset + r
        ok <- col >= 1L & col <= ncoef
        if (all(ok)) {
          out[rows + (col - 1) * as.double(n)] <- at$values[[r]]
        } else {
          out[rows[ok] + (col[ok] - 1) * as.double(n)] <- at$values[[r]][ok]
        }
      }
    }
  }
  if (length(rows) == n) return(out)
  # outer.ok: the knots are sums of steps, so rounding may put the last
  # inner knot a hair below the upper boundary (or the first above the
  # lower), which splineDesign() would otherwise refuse.
  ends <- splines::splineDesign(knots, rep(boundary, each = 2L), ord = ord,
                                derivs = c(0L, 1L, 0L, 1L), outer.ok = TRUE)
  if (!intercept) ends <- ends[, -1L, drop = FALSE]
  low <- x < boundary[1L]
  if (any(low)) out[low, ] <- cbind(1, x[low] - boundary[1L]) %*% ends[1:2, , drop = FALSE]
  high <- x > boundary[2L]
  if (any(high)) out[high, ] <- cbind(1, x[high] - boundary[2L]) %*% ends[3:4, , drop = FALSE]
  out
}

# The non-zero entries of splines::splineDesign(knots, x, ord, outer.ok =
# TRUE) for x within the knots, computed as it computes them (de Boor's
# recursion, in the same order of operations, on the same knots), one vector
# per position in the row: `values[[r]]` goes to column `offset + r` (columns
# outside 1..length(knots) - ord are dropped, as splineDesign() drops them).
# NULL when a case arises that splineDesign() handles otherwise (an x at or
# beyond the last knot, coinciding knots in use); the caller then calls it.
bspline_entries <- function(knots, x, ord) {
  nk <- length(knots)
  degree <- ord - 1L
  if (degree < 1L || is.unsorted(knots, strictly = TRUE)) return(NULL)
  shift <- 0L
  # As splineDesign(): data beyond the inner knots make it pad the knots
  # with `degree` copies of each end knot, which moves the columns.
  if (any(x < knots[ord] | knots[nk - degree] < x)) {
    knots <- knots[c(rep.int(1L, degree), seq_len(nk), rep.int(nk, degree))]
    shift <- degree
    nk <- length(knots)
  }
  if (any(x < knots[1L] | x >= knots[nk])) return(NULL)
  # The cursor: the first knot above x (0-based), except that x equal to
  # the last knot of the spline's range takes the interval to its left.
  curs <- findInterval(x, knots)
  last <- nk - ord
  edge <- curs > last & x == knots[last + 1L]
  if (any(edge)) curs[edge] <- last
  if (any(curs - ord < 0L)) return(NULL)
  rdel <- ldel <- vector("list", degree)
  for (i in seq_len(degree)) {
    rdel[[i]] <- knots[curs + i] - x
    ldel[[i]] <- x - knots[curs - i + 1L]
  }
  b <- vector("list", ord)
  b[[1L]] <- rep.int(1, length(x))
  for (j in seq_len(degree)) {
    saved <- 0
    for (r in seq_len(j)) {
      den <- rdel[[r]] + ldel[[j - r + 1L]]
      if (!all(den != 0)) return(NULL)
      term <- b[[r]] / den
      b[[r]] <- saved + rdel[[r]] * term
      saved <- ldel[[j - r + 1L]] * term
    }
    b[[j + 1L]] <- saved
  }
  list(values = b, offset = curs - ord - shift)
}

pspline_attributes <- c("penalty", "x", "knots", "boundary", "nseg", "degree", "diff_order",
                        "intercept", "class")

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
  if (is.character(i)) i <- match(i, rownames(bare))
  attr(out, "x") <- attr(x, "x")[i]
  out
}

# Row subsets of a basis held as its variable, as model.frame() takes
# them.
#' @export
`[.velquor_pspline_variable` <- function(x, i, j, ..., drop = TRUE) {
  n_index <- nargs() - (if (missing(drop)) 0L else 1L)
  if (n_index < 3L) return(as.vector(pspline_variable_dense(x))[i])
  if (!missing(j)) return(pspline_variable_dense(x)[i, j, drop = drop])
  bare <- unclass(x)
  out <- bare[i, , drop = FALSE]
  for (a in c(setdiff(pspline_attributes, "class"), "ncol")) attr(out, a) <- attr(x, a)
  if (is.character(i)) i <- match(i, rownames(bare))
  attr(out, "x") <- attr(x, "x")[i]
  class(out) <- "velquor_pspline_variable"
  out
}

# Called by model.frame() on each variable: the term's call in the terms'
# "predvars" gets the settings of the fit, so that the basis at new data is
# built on the same knots (as splines::bs() does).
#' @importFrom stats makepredictcall
#' @export
makepredictcall.velquor_pspline <- function(var, call) {
  pspline_predict_call(var, call)
}

#' @export
makepredictcall.velquor_pspline_variable <- function(var, call) {
  pspline_predict_call(var, call)
}

pspline_predict_call <- function(var, call) {
  f <- call[[1L]]
  named <- identical(f, quote(pspline_basis)) ||
    (is.call(f) && identical(f[[1L]], quote(`::`)) && identical(f[[3L]], quote(pspline_basis)))
  if (!named) return(makepredictcall(unclass(var), call))
  call <- match.call(pspline_basis, call)
  for (a in c("boundary", "nseg", "degree", "diff_order", "intercept")) call[[a]] <- attr(var, a)
  call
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
