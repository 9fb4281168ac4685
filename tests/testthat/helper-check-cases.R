# Inputs for every routine on sound, odd and failing data. Shared by the
# argument-integrity test and by the scripts under tools/check (memory
# checkers, gctorture, constants, growth). Data come from fixed trigonometric
# sequences, so building the cases draws no random numbers. Vectors of more
# than 16 doubles are among them on purpose: R allocates those one by one, so
# address checkers see a read past their end.

# The routine behind a short name, looked up when called.
routine_fn <- function(routine) {
  switch(routine, ols = ols_call, batch = batch_call, pls = pls_call, lmm = lmm_call,
         stop("unknown routine ", routine))
}

# Calls a routine with the argument values themselves: unlike do.call, this
# never evaluates an argument that happens to be a call or a symbol.
invoke_routine <- function(routine, args) {
  f <- routine_fn(routine)
  switch(as.character(length(args)),
         "2" = f(args[[1]], args[[2]]),
         "4" = f(args[[1]], args[[2]], args[[3]], args[[4]]),
         "5" = f(args[[1]], args[[2]], args[[3]], args[[4]], args[[5]]),
         stop("unexpected number of arguments"))
}

# The value of a call, or its error message as a "check_error" string.
outcome <- function(routine, args) {
  tryCatch(invoke_routine(routine, args),
           error = function(e) structure(conditionMessage(e), class = "check_error"))
}

# The matrix with another dim, as an edited saved object can hold it: R
# refuses to set a dim that disagrees with the data, so the dim is written
# into the serialized form instead.
with_forged_dim <- function(x, dim) {
  from <- sprintf("\ndim\n13\n2\n%d\n%d\n", nrow(x), ncol(x))
  text <- rawToChar(serialize(x, NULL, ascii = TRUE))
  stopifnot(grepl(from, text, fixed = TRUE))
  to <- sprintf("\ndim\n13\n2\n%d\n%d\n", dim[1], dim[2])
  unserialize(charToRaw(sub(from, to, text, fixed = TRUE)))
}

check_cases <- function() {
  wave <- function(n, k) sin(seq_len(n) * (0.61 + k) + k)
  design <- function(n, p, k = 1) {
    x <- matrix(wave(n * p, k), n, p)
    if (p > 0) x[, 1] <- 1
    x
  }
  poke <- function(x, i, value) { x[i] <- value; x }
  case <- function(routine, label, ...) list(routine = routine, label = label, args = list(...))

  x40 <- design(40, 4)
  y40 <- 3 * wave(40, 2)
  x4 <- cbind(1, c(0, 0, 2, 2))

  # Thirty models of every kind the batch distinguishes, with names that the
  # result must not carry.
  many_x <- list()
  many_y <- list()
  for (i in 1:30) {
    n <- 3 + i %% 9
    p <- i %% 4
    x <- design(n, p, i)
    y <- wave(n, i + 0.5)
    switch(i %% 7 + 1,
           {},
           x <- NULL,
           y <- NULL,
           y <- y[-1],
           x <- matrix(as.integer(round(4 * x)), n, p),
           y <- matrix(y > 0, ncol = 1),
           if (p > 0) x <- cbind(x, x[, 1]))
    many_x[i] <- list(x)
    many_y[i] <- list(y)
  }
  names(many_x) <- paste0("m", 1:30)

  s6 <- crossprod(diff(diag(6), differences = 2))
  x_pls <- design(40, 6, 3)
  y_pls <- 2 * wave(40, 4)
  grid <- seq(-6, 6, length.out = 13)
  # A B-spline basis: rows zero outside a band, a banded penalized matrix.
  x_band <- unname(matrix(as.vector(splines::bs(seq(0, 1, length.out = 300), df = 12,
                                                intercept = TRUE)), 300))
  y_band <- 2 * wave(300, 8)
  s12 <- crossprod(diff(diag(12), differences = 2))

  group <- rep(0:5, each = 10)
  x_lmm <- design(60, 3, 5)
  y_lmm <- wave(60, 6) + wave(6, 7)[group + 1]
  theta <- seq(-4, 4, length.out = 9)

  list(
    case("ols", "sound, 40 rows", x40, y40),
    case("ols", "worked example", x4, c(1, 2, 5, 4)),
    case("ols", "exact fit", x4, c(1, 1, 5, 5)),
    case("ols", "no columns", matrix(numeric(0), 4, 0), c(1, 2, 3, 4)),
    case("ols", "n = p + 1", design(3, 2), c(1, 2, 4)),
    case("ols", "response too long", x40, c(y40, 1)),
    case("ols", "zero column", poke(x40, 81:120, 0), y40),
    case("ols", "NaN in design", poke(x40, 50, NaN), y40),
    case("ols", "NA in response", x40, poke(y40, 7, NA)),
    case("ols", "infinite design", poke(x40, 60, Inf), y40),
    case("ols", "integer design, logical response",
         matrix(as.integer(round(10 * x40)), 40, 4), y40 > 0),
    case("ols", "vector design", as.vector(x40), y40),
    case("ols", "character response", x40, letters),
    case("ols", "3-d array design", array(1, c(2, 2, 2)), c(1, 2)),
    case("ols", "dim of one row too many", with_forged_dim(x40, c(41L, 4L)), c(y40, 1)),
    case("ols", "negative column count", with_forged_dim(x40, c(40L, -4L)), y40),

    case("batch", "thirty models", many_x, many_y),
    case("batch", "empty lists", list(), list()),
    case("batch", "NULL lists", NULL, NULL),
    case("batch", "lengths differ", list(x40, x40, x4), list(y40, y40)),
    case("batch", "data frames as argument lists", as.data.frame(x40), as.data.frame(x40)),
    case("batch", "vector in the middle", list(x40, x4, y40), list(y40, c(1, 2, 5, 4), y40)),
    case("batch", "character design after a fit", list(x40, letters), list(y40, y40)),
    case("batch", "data frame design", list(as.data.frame(x40)), list(y40)),
    case("batch", "numeric vectors as lists", c(1, 2), c(3, 4)),
    case("batch", "as.list fails", new("externalptr"), y40),
    case("batch", "dim of one row too many after a fit",
         list(x40, with_forged_dim(x40, c(41L, 4L))), list(y40, c(y40, 1))),

    case("pls", "sound, 40 rows", x_pls, y_pls, s6, grid),
    case("pls", "non-finite grid values", x_pls, y_pls, s6, c(-Inf, NaN, Inf, 0, 0)),
    case("pls", "zero penalty", x_pls, y_pls, matrix(0, 6, 6), grid),
    case("pls", "no columns", matrix(numeric(0), 10, 0), wave(10, 1),
         matrix(numeric(0), 0, 0), c(0, 1)),
    case("pls", "no rows", matrix(numeric(0), 0, 3), numeric(0), diag(3), 0),
    case("pls", "empty grid", x_pls, y_pls, s6, numeric(0)),
    case("pls", "penalty of the wrong shape", x_pls, y_pls, s6[-1, ], grid),
    case("pls", "response too short", x_pls, y_pls[-1], s6, grid),
    case("pls", "NaN in design", poke(x_pls, 17, NaN), y_pls, s6, grid),
    case("pls", "NaN in response", x_pls, poke(y_pls, 3, NaN), s6, grid),
    case("pls", "as many parameters as rows", design(3, 3), c(1, 2, 3), matrix(0, 3, 3), 0),
    case("pls", "integer design, grid as a matrix",
         matrix(as.integer(round(10 * x_pls)), 40, 6), y_pls, s6, matrix(grid, ncol = 1)),
    case("pls", "penalty not a matrix", x_pls, y_pls, as.vector(s6), grid),
    case("pls", "dim of one row too many", with_forged_dim(x_pls, c(41L, 6L)), c(y_pls, 1),
         s6, grid),
    case("pls", "penalty with negative dims", x_pls, y_pls, with_forged_dim(s6, c(-6L, -6L)), grid),
    case("pls", "character design", matrix(letters[1:4], 2, 2), c(1, 2), diag(2), 0),
    case("pls", "grid as a list", x_pls, y_pls, s6, as.list(grid)),
    case("pls", "banded design, 300 rows", x_band, y_band, s12, grid),
    case("pls", "NaN in a band", poke(x_band, 1000, NaN), y_band, s12, grid),
    case("pls", "infinite response, banded", x_band, poke(y_band, 40, Inf), s12, grid),

    case("lmm", "sound, 60 rows", x_lmm, y_lmm, group, 6L, theta),
    case("lmm", "codes 1 to G", x_lmm, y_lmm, group + 1L, 6L, theta),
    case("lmm", "NA and out-of-range codes", x_lmm, y_lmm,
         poke(poke(group, 1:5, NA), 30:33, c(-1L, 6L, 99L, .Machine$integer.max)), 6L, theta),
    case("lmm", "one group", x_lmm, y_lmm, group, 1L, theta),
    case("lmm", "NA group count", x_lmm, y_lmm, group, NA_integer_, theta),
    case("lmm", "empty grid", x_lmm, y_lmm, group, 6L, numeric(0)),
    case("lmm", "no columns", matrix(numeric(0), 60, 0), y_lmm, group, 6L, theta),
    case("lmm", "no rows", matrix(numeric(0), 0, 2), numeric(0), integer(0), 3L, 0),
    case("lmm", "NaN in response", x_lmm, poke(y_lmm, 9, NaN), group, 6L, theta),
    case("lmm", "NaN in design", poke(x_lmm, 70, NaN), y_lmm, group, 6L, theta),
    case("lmm", "non-finite and repeated grid values", x_lmm, y_lmm, group, 6L,
         c(-Inf, Inf, NaN, 1, 1, 800)),
    case("lmm", "double codes and group count", x_lmm, y_lmm, as.double(group), 6.7, theta),
    case("lmm", "codes too short", x_lmm, y_lmm, group[-1], 6L, theta),
    case("lmm", "two group counts", x_lmm, y_lmm, group, c(2L, 3L), theta),
    case("lmm", "character codes", x_lmm, y_lmm, letters, 6L, theta),
    case("lmm", "vector design", as.vector(x_lmm), y_lmm, group, 6L, theta),
    case("lmm", "dim of one row too many", with_forged_dim(x_lmm, c(61L, 3L)), c(y_lmm, 1),
         c(group, 5L), 6L, theta),
    case("lmm", "nine columns", design(60, 9, 11), y_lmm, group, 6L, theta)
  )
}
