# From a formula method's arguments to one design per group: where the
# group comes from (a bare name, a column name given as a string, or the
# `y ~ x | g` form of nlme::lmList), what `.` stands for, the group codes,
# and the per-group designs and responses that the native routine takes.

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
