# From a formula and a data frame to what the native routines take: the
# design, the response, the offset and the grouping, with the bookkeeping
# that the methods need later (terms, factor levels, contrasts, the rows left
# out). Every formula interface goes through model_data(), so a formula means
# the same thing in each of them and in lm().

# Builds the model data of a formula method from its matched call, evaluated
# in the caller's frame `env` as lm() does.
#   formula   the formula to use instead of call$formula (e.g. the fixed part
#             of a mixed-model formula), or NULL
#   group     the grouping expression, or NULL; stored in the frame as
#             "(group)", so that rows with a missing group are dropped with
#             the others
#   contrasts the `contrasts` argument, passed to model.matrix()
#   weighted  whether the caller fits weights: the call's `weights` then go
#             into the frame as "(weights)", as lm() puts them, so that they
#             follow `subset` and `na.action` (a missing weight drops its row
#             under na.omit); a caller that does not fit weights refuses them
#   direct    whether to bind numeric columns into the design directly
#             (TRUE), through model.matrix() (FALSE), or by size (NULL); both
#             give the same design
#   check_design  FALSE leaves the design's non-finite values to the caller,
#             which then must look for them (check_finite_design()) whenever
#             its fit fails or comes out non-finite
# Returns a list with x, y, offset (NULL when there is none), weights (NULL
# when there are none; checked as lm.wfit() checks them), group (NULL when
# there is none), group_factor (the group as the factor that factor(group)
# gives, found without its conversion to strings; NULL without a group or
# with factor_group = FALSE, for a caller that finds the groups itself),
# terms, xlevels, contrasts, na.action and the model frame `model`, which is
# the one model.frame() gives. Everything equals what model.frame(),
# model.response(), model.offset() and model.matrix() give, except that the
# design has no row names and the response no names: both would be the row
# names of the frame, which row.names(model) gives when they are needed.
#
# The short routes: model.frame() copies every column when its na.action
# looks for missing values, even when there are none, so it is given one that
# looks first and returns the frame as it is when nothing is missing; the
# levels left unused are found by counting codes, not by unique(); and a
# design of numeric main effects is one unlist() of the frame's columns, one
# allocation, with the column names and "assign" that model.matrix() gives to
# the first row of the frame.
model_data <- function(call, env, formula = NULL, group = NULL, contrasts = NULL,
                       direct = NULL, weighted = FALSE, check_design = TRUE,
                       factor_group = TRUE) {
  # The order of lm(), which fixes the order of the frame's extra columns.
  m <- match(c("formula", "data", "subset", "weights", "na.action", "offset"), names(call), 0L)
  if (!weighted && "weights" %in% names(call)) refuse_weights(deparse_one(call[[1L]]))
  mf <- call[c(1L, m)]
  if (!is.null(formula)) mf$formula <- formula
  # Evaluated here, so that the formula's environment is the caller's and
  # not the one below.
  mf$formula <- eval(mf$formula, env)
  refuse_terms(mf$formula)
  if (!is.null(group)) mf$group <- group
  # The frame is evaluated in a child of `env` that holds only the
  # na.action wrapper (and the data, when it had to be evaluated already).
  frame_env <- new.env(parent = env)
  action <- frame_na_action(mf, env, frame_env)
  if (!is.null(frame_env$.velquor_data)) mf$data <- quote(.velquor_data)
  frame_env$.velquor_na_action <- na_action_wrapper(action)
  mf$na.action <- quote(.velquor_na_action)
  mf$drop.unused.levels <- FALSE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- drop_unused_levels(eval(mf, frame_env))
  mt <- attr(mf, "terms")

  g <- NULL
  if (!is.null(group)) {
    g <- mf[["(group)"]]
    if (anyNA(g)) {
      abort(paste("the grouping variable `%s` has missing values, and rows of no group",
                  "cannot be fitted: drop them first or use na.action = na.omit"),
            deparse_one(group))
    }
  }
  y <- unnamed_response(mf)
  check_finite(y, "the response", deparse_one(mt[[2L]]))
  offset <- stats::model.offset(mf)
  if (!is.null(offset)) {
    if (length(offset) != nrow(mf)) {
      abort("the offset must have one value per row of the data (%d), not %d",
            nrow(mf), length(offset))
    }
    check_finite(offset, "the offset", "offset")
  }
  w <- stats::model.weights(mf)
  if (!is.null(w)) w <- check_weights(as.vector(w), nrow(mf), rows_of = "the data")
  x <- build_design(mt, mf, contrasts, direct, check = check_design)
  list(x = x, y = y, offset = offset, weights = w, group = g,
       group_factor = if (!is.null(g) && factor_group) group_factor(g), terms = mt,
       xlevels = stats::.getXlevels(mt, mf), contrasts = attr(x, "contrasts"),
       na.action = attr(mf, "na.action"), model = mf)
}

# The response as model.response() gives it, checked like `y` of the matrix
# interfaces, but without the names that model.response() gives it from the
# row names of the frame.
unnamed_response <- function(mf) {
  if (!attr(attr(mf, "terms"), "response")) {
    abort("`formula` must have a response on its left-hand side")
  }
  y <- mf[[1L]]
  if (is.matrix(y) && ncol(y) == 1L) dim(y) <- NULL
  if (!is.null(names(y))) names(y) <- NULL
  check_response(y, nrow(mf), arg = "the response", rows_of = "the data")
}

# The na.action that model.frame() would use for this call: the argument when
# given, else the "na.action" attribute of the data (unless numeric), else
# getOption("na.action"), else na.fail. Data that are not a plain name are
# evaluated once here and handed to model.frame() through `frame_env`.
frame_na_action <- function(mf, env, frame_env) {
  if ("na.action" %in% names(mf)) return(eval(mf$na.action, env))
  naa <- NULL
  if (!is.null(mf$data)) {
    data <- eval(mf$data, env)
    if (!is.name(mf$data)) frame_env$.velquor_data <- data
    naa <- attr(data, "na.action")
    if (!is.null(naa) && mode(naa) == "numeric") naa <- NULL
  }
  if (is.null(naa)) naa <- getOption("na.action")
  if (is.null(naa)) naa <- stats::na.fail
  naa
}

# Wraps an na.action so that the usual ones return the frame untouched when
# it has no missing value: na.omit() and na.exclude() would copy every column
# to keep all the rows, and their result would be the same frame.
na_action_wrapper <- function(action) {
  force(action)
  function(object) {
    if (is.null(action)) return(object)
    known <- if (is.character(action)) {
      action[1L] %in% c("na.omit", "na.exclude", "na.fail", "na.pass")
    } else {
      identical(action, stats::na.omit) || identical(action, stats::na.exclude) ||
        identical(action, stats::na.fail) || identical(action, stats::na.pass)
    }
    if (known && !frame_has_na(object)) return(object)
    # As model.frame() calls it: a name is looked up from the stats
    # namespace, where model.frame() lives.
    f <- if (is.character(action)) {
      get(action[1L], mode = "function", envir = asNamespace("stats"))
    } else {
      action
    }
    f(object)
  }
}

# Whether any column of a frame has a missing value, as na.omit() sees them;
# NA (do not know) when a column is not atomic. anyNA() calls is.na() for
# objects with a class, as na.omit() does.
frame_has_na <- function(frame) {
  for (v in frame) {
    if (!is.atomic(v)) return(NA)
    # anyNA() of a basis (a classed matrix) would build is.na() of it whole;
    # a sum that is a number proves it has no NA without a copy.
    if (is_pspline_term(v) && !is.na(sum(v))) next
    if (anyNA(v)) return(TRUE)
  }
  FALSE
}

# model.frame(drop.unused.levels = TRUE) drops the levels that no row uses
# after the missing values are handled; it finds them with unique(), which
# hashes every row, where counting the codes is enough.
drop_unused_levels <- function(mf) {
  for (nm in names(mf)) {
    v <- mf[[nm]]
    if (is.factor(v) && any(tabulate(v, nlevels(v)) == 0L)) {
      ctr <- attr(v, "contrasts")
      mf[[nm]] <- v[, drop = TRUE]
      if (!identical(attr(mf[[nm]], "contrasts"), ctr)) {
        warning(sprintf(gettext("contrasts dropped from factor %s due to missing levels",
                                domain = "R-stats"), nm),
                domain = NA, call. = FALSE)
      }
    }
  }
  mf
}

# The design matrix: what model.matrix() gives, without row names. When every
# term is a numeric variable (a vector or a matrix: no factor, no
# interaction), the columns of the frame are bound into the design by one
# unlist(), and the column names, "assign" and "contrasts" are taken from
# model.matrix() on the first row. model.matrix() goes through each value
# more than once, which costs more than its own setup only on big data.
#
# A pspline_basis() term held as its variable (in pls_gcv()'s frames) is
# filled into a zero design piece by piece (basis_piece()), so that the n x
# p design is the one dense block made; its finite values are checked on the
# pieces and the frame's other columns. Checks the design's values when
# `check`.
build_design <- function(mt, mf, contrasts, direct = NULL, check = TRUE) {
  n <- nrow(mf)
  rows <- vapply(mf, inherits, NA, "velquor_pspline_variable")
  cols <- if (n > 0L && !isFALSE(direct)) design_columns(mt, mf)
  if (!is.null(cols) && (is.null(direct) || any(rows))) {
    width <- sum(vapply(cols, column_width, 1L))
    direct <- any(rows) || n * (width + attr(mt, "intercept")) >= 50000
  }
  if (is.null(cols) || !isTRUE(direct)) {
    # Compact row names make model.matrix() name the rows by deferred
    # strings, which are never made since the names are dropped.
    frame <- mf
    attr(frame, "row.names") <- c(NA_integer_, -n)
    for (v in which(rows)) frame[[v]] <- pspline_variable_dense(mf[[v]])
    x <- model.matrix(mt, frame, contrasts.arg = contrasts)
    dimnames(x) <- list(NULL, dimnames(x)[[2L]])
    if (check) check_finite_design(x)
    return(x)
  }
  shape <- model.matrix(mt, shape_frame(mf, mt), contrasts.arg = contrasts)
  if (attr(mt, "intercept") == 1L) cols <- c(list(rep.int(1, n)), cols)
  if (!any(rows)) {
    if (!any(vapply(cols, is.double, NA))) cols[[1L]] <- as.double(cols[[1L]])
    x <- unlist(cols, use.names = FALSE)
    dim(x) <- c(n, ncol(shape))
  } else {
    x <- matrix(0, n, ncol(shape))
    finite <- TRUE
    at <- 0
    for (v in cols) {
      if (inherits(v, "velquor_pspline_variable")) {
        # Piece by piece: vectors of n would be fresh blocks of memory too.
        for (rows in row_pieces(n)) {
          for (part in basis_piece(v, rows)) {
            x[rows[part$i] + (at + part$col - 1) * n] <- part$value
            if (!all_finite(part$value)) finite <- FALSE
          }
        }
      } else if (is.matrix(v)) {
        x[, at + seq_len(ncol(v))] <- v
      } else {
        x[, at + 1] <- v
      }
      at <- at + column_width(v)
    }
    # The other columns are the frame's.
    check <- check && !(finite && all(vapply(cols, function(v) {
      inherits(v, "velquor_pspline_variable") || all_finite(v)
    }, NA)))
  }
  dimnames(x) <- list(NULL, dimnames(shape)[[2L]])
  if (check) check_finite_design(x)
  attr(x, "assign") <- attr(shape, "assign")
  if (!is.null(attr(shape, "contrasts"))) attr(x, "contrasts") <- attr(shape, "contrasts")
  x
}

# The number of design columns a frame column makes.
column_width <- function(v) {
  if (inherits(v, "velquor_pspline_variable")) return(attr(v, "ncol"))
  if (is.null(dim(v))) 1L else ncol(v)
}

# A one-row stand-in for the frame, from which model.matrix() gives the column
# names, "assign" and "contrasts" of a design of numeric main effects: a
# numeric column is a zero of the same shape and column names (its values do
# not matter, and subsetting it could dispatch to a method that copies it
# whole); any other column is its first element.
shape_frame <- function(mf, mt) {
  first <- lapply(mf, function(v) {
    if (inherits(v, "velquor_pspline_variable")) {
      k <- attr(v, "ncol")
      return(matrix(0, 1L, k, dimnames = list(NULL, seq_len(k))))
    }
    if ((is.double(v) || is.integer(v)) && !is.factor(v)) {
      d <- dim(v)
      if (length(d) == 2L) matrix(0, 1L, d[2L], dimnames = list(NULL, dimnames(v)[[2L]])) else 0
    } else {
      v[1L]
    }
  })
  attr(first, "row.names") <- 1L
  class(first) <- "data.frame"
  attr(first, "terms") <- mt
  first
}

# The frame's columns that make the design, one per term in the order of the
# terms, when each term is a single numeric variable (a double or integer
# vector or matrix that is not a factor); otherwise NULL. The rows of the
# "factors" attribute are the variables in the order of the frame's columns.
design_columns <- function(mt, mf) {
  labels <- attr(mt, "term.labels")
  if (!length(labels)) return(if (attr(mt, "intercept") == 1L) list() else NULL)
  if (any(attr(mt, "order") != 1L)) return(NULL)
  factors <- attr(mt, "factors")
  cols <- vector("list", length(labels))
  for (j in seq_along(labels)) {
    k <- which(factors[, j] > 0L)
    if (length(k) != 1L) return(NULL)
    v <- mf[[k]]
    if (!(is.double(v) || is.integer(v)) || is.factor(v)) return(NULL)
    d <- dim(v)
    if (!(is.null(d) || (length(d) == 2L && d[2L] > 0L))) return(NULL)
    cols[[j]] <- v
  }
  cols
}

# The group as factor(g) codes it (the distinct values in sorted order), from
# unique(), order() and match() on the values themselves: factor() turns
# every value into a string first, which costs more than the fit on big data.
# Doubles that are not whole numbers go through factor(), since two of them
# can print alike. A factor in a model frame has all its levels in use and is
# kept as it is.
group_factor <- function(g) {
  if (length(dim(g)) == 2L) g <- g[, 1L]
  if (is.factor(g)) return(if (all(tabulate(g, nlevels(g)) > 0L)) g else factor(g))
  exact <- is.integer(g) || is.logical(g) || is.character(g) ||
    (is.double(g) && !is.object(g) && all(abs(g) < 1e15) && all(g == trunc(g)))
  if (!exact || is.object(g)) return(factor(g))
  if ((is.integer(g) || is.double(g)) && length(g) && !anyNA(g)) {
    # Whole numbers over a range not much longer than the data: the values
    # that occur are found by counting, in order, without hashing them.
    r <- as.double(range(g))
    span <- r[2L] - r[1L] + 1
    if (span <= 2 * length(g) + 1024) {
      k <- as.integer(g - (r[1L] - 1))
      used <- tabulate(k, span) > 0L
      f <- cumsum(used)[k]
      values <- seq(r[1L], r[2L])[used]
      levels(f) <- as.character(if (is.integer(g)) as.integer(values) else as.double(values))
      class(f) <- "factor"
      if (!is.null(names(g))) names(f) <- names(g)
      return(f)
    }
  }
  u <- unique(g)
  u <- u[order(u)]
  f <- match(g, u)
  levels(f) <- as.character(u)
  class(f) <- "factor"
  if (!is.null(names(g))) names(f) <- names(g)
  f
}

# Non-finite values left after the missing-value handling are refused, as
# lm.fit() refuses them: a fit with NaN statistics helps nobody.
check_finite <- function(v, what, name) {
  if (!all_finite(v)) {
    abort("%s `%s` has non-finite values (NA/NaN/Inf)", what, name)
  }
}

# One sum answers for the whole design in the usual case; only when it is not
# finite (an Inf, or finite values whose sum overflows) are the columns
# looked at one by one to name the culprit.
check_finite_design <- function(x) {
  if (all_finite(x)) return(invisible())
  for (j in seq_len(ncol(x))) {
    if (!all(is.finite(x[, j]))) {
      abort("the predictor `%s` has non-finite values (NA/NaN/Inf)", colnames(x)[j])
    }
  }
}

# Terms that belong to other packages' model families and would otherwise be
# evaluated as plain variables (or fail obscurely) are refused by name. The
# right-hand side is walked as an expression: terms() would need the data to
# expand a `.`.
refuse_terms <- function(formula) {
  if (!inherits(formula, "formula")) return(invisible())
  walk <- function(e) {
    if (!is.call(e)) return(invisible())
    head <- e[[1L]]
    if (is.name(head)) {
      f <- as.character(head)
      if (f %in% c("s", "te", "ti", "t2")) {
        abort("the term `%s` is a smooth of another package; use pspline_basis() in pls_gcv()",
              deparse_one(e))
      }
      if (f %in% c("|", "||")) {
        abort("the term `%s` is a random-effects or grouping term, which this function cannot fit",
              deparse_one(e))
      }
      if (f %in% c("I", "offset")) return(invisible())
    }
    for (a in as.list(e)[-1L]) walk(a)
  }
  walk(formula[[length(formula)]])
}

# Arguments passed in `...` that a method does not use are errors, each named.
check_dots <- function(..., fun) {
  # The names only: evaluating the arguments could fail (`weights = cyl`
  # names a column of the data) before the message is given.
  n <- ...length()
  if (n == 0L) return(invisible())
  dots <- names(substitute(list(...)))[-1L]
  if (is.null(dots)) dots <- rep("", n)
  named <- dots[nzchar(dots)]
  if ("weights" %in% named) refuse_weights(fun)
  if (length(named)) {
    abort("%s() has no argument%s %s", fun, if (length(named) > 1L) "s" else "",
          paste0("`", named, "`", collapse = ", "))
  }
  abort("%s() takes no further unnamed arguments", fun)
}

# Functions whose fits are unweighted refuse `weights` with this message,
# whether it reaches them in `...` (check_dots()) or in the call that
# model_data() reads.
refuse_weights <- function(fun) {
  abort("`weights` is not supported by %s(): its fits are unweighted", fun)
}

# Prior weights as lm() takes them: a numeric vector with one value per row,
# none missing or negative (lm.wfit()'s message), and none infinite (lm()
# would fail on the scaled design). Zero weights are allowed: their rows are
# left out of the fit but keep their residuals and fitted values.
check_weights <- function(w, n, arg = "`weights`", rows_of = "`x`") {
  if (!is.numeric(w) || !is.null(dim(w)) && !(length(dim(w)) == 2L && ncol(w) == 1L)) {
    abort("%s must be a numeric vector, not %s", arg, describe(w))
  }
  if (length(w) != n) {
    abort("%s must have one value per row of %s (%d), not %d", arg, rows_of, n, length(w))
  }
  if (!is.null(dim(w))) w <- drop(w)
  if (anyNA(w) || any(w < 0)) abort("missing or negative weights not allowed")
  if (is.double(w) && !all(is.finite(w))) abort("%s has infinite values", arg)
  w
}

# Coefficient names from the design's column names, or x1, x2, ... as
# lm.fit() names them.
coef_names <- function(x) {
  nm <- colnames(x)
  # sprintf() gives no names for no columns, where paste0() would give "x".
  if (is.null(nm)) nm <- sprintf("x%d", seq_len(ncol(x)))
  nm
}

# Splits `y ~ x + (1 | g)` into the fixed-effects formula `y ~ x` and the
# grouping expression `g`; a formula without such a term gives group NULL.
split_random_intercept <- function(formula) {
  bars <- list()
  strip <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
      l <- strip(e[[2L]])
      r <- strip(e[[3L]])
      if (is.null(l)) return(r)
      if (is.null(r)) return(l)
      return(call("+", l, r))
    }
    inner <- e
    while (is.call(inner) && identical(inner[[1L]], as.name("("))) inner <- inner[[2L]]
    if (is.call(inner) && identical(inner[[1L]], as.name("|"))) {
      bars[[length(bars) + 1L]] <<- inner
      return(NULL)
    }
    e
  }
  rhs <- strip(formula[[length(formula)]])
  if (is.null(rhs)) rhs <- 1
  if (any(c("|", "||") %in% all.names(rhs))) {
    abort("the random intercept must be added to the fixed effects as `+ (1 | group)`")
  }
  if (length(bars) > 1L) abort("`formula` may hold only one random-intercept term (1 | group)")
  if (length(bars) == 1L && !(identical(bars[[1L]][[2L]], 1) || identical(bars[[1L]][[2L]], 1L))) {
    abort("only a random intercept is supported: write the term as (1 | %s)",
          deparse_one(bars[[1L]][[3L]]))
  }
  fixed <- formula
  fixed[[length(fixed)]] <- rhs
  list(fixed = fixed, group = if (length(bars)) bars[[1L]][[3L]])
}

# The grouping as lme4 reads it: `a:b` is the interaction of a and b (one
# group per combination that occurs, named "a_level:b_level" in the order of
# a's levels first), whatever the types of a and b (`:` itself would make a
# sequence of numbers, or a vector of logicals); `a/b` is a nesting, that is
# two random intercepts, which this model does not have.
grouping_expression <- function(e) {
  if (is.call(e) && identical(e[[1L]], as.name("/"))) {
    abort(paste("(1 | %s) is a nested grouping: two random intercepts, (1 | %s) + (1 | %s);",
                "lmm_profile() fits one random intercept (use lme4::lmer() for nested ones)"),
          deparse_one(e), deparse_one(e[[2L]]), deparse_one(call(":", e[[2L]], e[[3L]])))
  }
  if (!(is.call(e) && identical(e[[1L]], as.name(":")))) return(e)
  parts <- list()
  collect <- function(f) {
    if (is.call(f) && identical(f[[1L]], as.name(":"))) {
      collect(f[[2L]])
      collect(f[[3L]])
    } else {
      parts[[length(parts) + 1L]] <<- f
    }
  }
  collect(e)
  as.call(c(list(quote(base::interaction)), parts,
            list(sep = ":", lex.order = TRUE, drop = TRUE)))
}

# 0-based codes of the groups that occur, in the order of factor(group),
# through group_factor(): a factor already coded that way (the formula
# method's) is taken as it is.
group_codes <- function(group) {
  f <- group_factor(group)
  list(codes = as.integer(f) - 1L, n_groups = nlevels(f), levels = levels(f))
}

# The formula to build the design from and the expression of the group.
#   formula  the formula as given
#   group    call$group (NULL when missing)
#   data     call$data (NULL when missing), evaluated only when needed
batch_formula <- function(formula, group, data, env) {
  rhs <- formula[[length(formula)]]
  if (is.call(rhs) && identical(rhs[[1L]], as.name("|"))) {
    if (!is.null(group)) {
      abort("give the group either in the formula (`%s`) or as `group`, not both",
            deparse_one(formula))
    }
    group <- rhs[[3L]]
    rhs <- rhs[[2L]]
    formula[[length(formula)]] <- rhs
  }
  if (is.null(group)) {
    abort(paste("`group` is required: the variable whose levels define the models",
                "(`group = g`, `group = \"g\"` or `y ~ x | g`)"))
  }
  columns <- NULL
  data_columns <- function() {
    if (is.null(columns) && !is.null(data)) {
      d <- eval(data, env)
      columns <<- if (is.environment(d)) ls(d) else names(d)
    }
    columns
  }
  # A string names a column, as in lmList(); so does a variable holding one
  # that is not itself a column of the data.
  if (is.character(group) && length(group) == 1L) {
    if (!is.null(data) && !group %in% data_columns()) {
      abort("`group` names no column of `data`: \"%s\"", group)
    }
    group <- as.name(group)
  } else if (is.name(group) && !is.null(data) && !as.character(group) %in% data_columns()) {
    value <- tryCatch(eval(group, env), error = function(e) NULL)
    if (is.character(value) && length(value) == 1L && value %in% data_columns()) {
      group <- as.name(value)
    }
  }
  # `.` stands for the columns of the data other than the response and the
  # grouping variable, as in lmList().
  if ("." %in% all.names(rhs) && !is.null(data)) {
    for (v in intersect(all.vars(group), data_columns())) {
      rhs <- call("-", rhs, as.name(v))
    }
    formula[[length(formula)]] <- rhs
  }
  list(formula = formula, group = group)
}

# The response of a model frame, checked like `y` of the matrix interfaces.
frame_response <- function(mf) {
  y <- model.response(mf)
  if (is.null(y)) abort("`formula` must have a response on its left-hand side")
  check_response(y, nrow(mf), arg = "the response", rows_of = "the data")
}

# Formulas given as strings, as lm() and lmer() take them:
# lapply(c("mpg ~ wt", "mpg ~ wt + hp"), ols_fit, data = mtcars). The string
# `x` is made a formula (in the caller's frame `env`) and the formula method
# of `generic` called with the other arguments as they came; the fit records
# the call with the formula and the arguments' own expressions (not
# lapply's `..1`), so that update() replays it.
fit_formula_string <- function(generic, x, env, ...) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    abort("a model given as a string must be one formula, such as \"y ~ x\", not %s",
          describe(x))
  }
  f <- tryCatch(stats::as.formula(x, env = env), error = function(e) NULL)
  if (!inherits(f, "formula")) {
    abort("the string %s is not a model formula", encodeString(x, quote = "\""))
  }
  fit <- get(generic, mode = "function")(f, ...)
  fit$call <- as.call(c(list(as.name(generic), formula = f), as.list(substitute(list(...)))[-1L]))
  fit
}
