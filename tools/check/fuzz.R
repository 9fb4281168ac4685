# Random R objects of every kind through the .Call boundary of all four
# routines. Usage: Rscript tools/check/fuzz.R CALLS SEED PROGRESS_FILE
# Every call must return a result list of the routine's shape or raise one of
# the conversion errors; anything else is reported and the run exits with
# status 1. check.sh runs this in a child process, so a crash fails the check
# too; PROGRESS_FILE then names the call that crashed it.
source("tools/check/common.R")

argv <- commandArgs(trailingOnly = TRUE)
calls <- as.integer(argv[1])
seed <- as.integer(argv[2])
progress <- argv[3]
set.seed(seed)

imax <- .Machine$integer.max
odd_doubles <- c(0, -0, 1, -1, 0.5, 3, 1e308, -1e308, 5e-324, NA, NaN, Inf, -Inf)

# Classes whose as.list method fails or returns something other than a list.
# Defined here in the global environment, where the batch adapter evaluates
# as.list.
as.list.fuzz_no_list <- function(x, ...) stop("this object cannot be a list")
as.list.fuzz_not_a_list <- function(x, ...) 1:3

pick <- function(x) x[[sample.int(length(x), 1L)]]
rand_len <- function() pick(list(0L, 1L, 2L, 3L, 5L, 17L, 24L))

rand_doubles <- function(len) {
  v <- rnorm(len, sd = 10^runif(1, -3, 3))
  odd <- runif(len) < pick(c(0, 0.1, 1))
  v[odd] <- sample(odd_doubles, sum(odd), TRUE)
  v
}

rand_atomic <- function(type, len) {
  switch(type,
         logical = sample(c(TRUE, FALSE, NA), len, TRUE),
         integer = sample(c(-3:9, NA, imax, -imax), len, TRUE),
         double = rand_doubles(len),
         complex = complex(real = rand_doubles(len), imaginary = rand_doubles(len)),
         character = sample(c("a", "1", "NA", NA, ""), len, TRUE),
         raw = as.raw(sample(0:255, len, TRUE)))
}
atomic_types <- c("logical", "integer", "double", "double", "double", "complex", "character", "raw")

rand_matrix <- function(type = pick(atomic_types)) {
  n <- pick(list(0L, 1L, 2L, 3L, 4L, 7L, 20L))
  p <- pick(list(0L, 1L, 2L, 3L, 5L))
  matrix(rand_atomic(type, n * p), n, p)
}

# Every kind of R object, nested lists at most `depth` levels deep.
rand_object <- function(depth = 2L) {
  kind <- sample(c("NULL", "vector", "vector", "matrix", "matrix", "array3", "array1",
                   "huge", "factor", "data.frame", "empty data.frame", "list", "pairlist",
                   "environment", "emptyenv", "closure", "builtin", "special", "call",
                   "symbol", "formula", "expression", "S4", "externalptr", "bytecode",
                   "no as.list", "as.list not a list", "named", "dimnames", "Date"), 1)
  switch(kind,
         "NULL" = NULL,
         vector = rand_atomic(pick(atomic_types), rand_len()),
         matrix = rand_matrix(),
         array3 = array(rand_atomic(pick(atomic_types), 12L), pick(list(c(2L, 3L, 2L), c(0L, 2L, 2L)))),
         array1 = array(rand_doubles(4L), 4L),
         # Dimensions as large as R allows for objects that hold no data.
         huge = pick(list(structure(double(0), dim = c(0L, imax)),
                          structure(integer(0), dim = c(imax, 0L)),
                          structure(logical(0), dim = c(0L, imax)))),
         factor = factor(sample(c("u", "v", NA), rand_len(), TRUE)),
         data.frame = as.data.frame(matrix(rand_doubles(12L), 4L, 3L)),
         "empty data.frame" = data.frame(a = numeric(0), b = integer(0)),
         list = if (depth > 0L) {
           lapply(seq_len(rand_len() %% 6L), function(i) if (runif(1) < 0.3) NULL else rand_object(depth - 1L))
         } else list(NULL, 1),
         pairlist = as.pairlist(list(a = 1, b = NULL, c = "z")),
         environment = list2env(list(a = rand_matrix("double"), b = 1:3)),
         emptyenv = emptyenv(),
         closure = function(x) x,
         builtin = sum,
         special = `if`,
         # Calls with side effects: a routine that evaluated its argument
         # would stop or leave the flag behind.
         call = pick(list(quote(stop("an argument was evaluated")),
                          quote(assign("fuzz_evaluated", TRUE, envir = globalenv())),
                          call("matrix", 1, 2, 2))),
         symbol = pick(list(quote(x), as.name("fuzz_evaluated"))),
         formula = y ~ x + 1,
         expression = expression(1 + 2, stop("evaluated")),
         S4 = getClass("numeric"),
         externalptr = new("externalptr"),
         bytecode = compiler::compile(quote(1 + 1)),
         "no as.list" = structure(list(1), class = "fuzz_no_list"),
         "as.list not a list" = structure(1:2, class = "fuzz_not_a_list"),
         named = structure(rand_doubles(3L), names = c("a", "b", "c")),
         dimnames = matrix(rand_doubles(6L), 3L, 2L, dimnames = list(NULL, c("u", "v"))),
         Date = structure(rand_doubles(5L), class = "Date"))
}

# A sound value for an argument, altered now and then the way a caller could
# get it wrong.
mutate <- function(x) {
  if (runif(1) < 0.5) return(x)
  switch(sample.int(10L, 1L),
         as.vector(x),
         { x[] <- rand_atomic("integer", length(x)); x },
         if (length(x)) x[-1] else x,
         { x[] <- sample(odd_doubles, length(x), TRUE); x },
         { storage.mode(x) <- "integer"; x },
         { storage.mode(x) <- "logical"; x },
         { x[] <- as.complex(x); x },
         if (is.matrix(x)) t(x) else matrix(x, ncol = 1L),
         if (is.matrix(x)) x[0L, , drop = FALSE] else x[0L],
         if (is.matrix(x)) x[, 0L, drop = FALSE] else rep(x, 2L))
}

sound_args <- function(routine) {
  n <- sample(c(0:6, 20L), 1L)
  p <- sample(0:4, 1L)
  x <- matrix(rnorm(n * p), n, p)
  y <- rnorm(n)
  switch(routine,
         ols = list(x, y),
         batch = {
           k <- sample(0:5, 1L)
           list(lapply(seq_len(k), function(i) matrix(rnorm(n * p), n, p)),
                lapply(seq_len(k), function(i) rnorm(n)))
         },
         pls = list(x, y, diag(p), sort(rnorm(sample(0:5, 1L), sd = 4))),
         lmm = {
           g <- sample(1:4, 1L)
           list(x, y, sample(0:(g - 1L), n, TRUE), g, rnorm(sample(0:5, 1L), sd = 2))
         })
}

# Group counts are kept below a million: a count near the 32-bit limit makes
# the routine allocate group statistics of tens of gigabytes, which is
# exhausted memory rather than anything the boundary can check.
cap_groups <- function(v) {
  if (length(v) == 1L && typeof(v) %in% c("logical", "integer", "double", "complex", "raw")) {
    value <- suppressWarnings(as.integer(Re(as.complex(v))))
    if (!is.na(value) && value > 1e6) v <- 1e6
  }
  v
}

fuzz_args <- function(routine) {
  args <- sound_args(routine)
  if (routine == "batch") {
    # Replace whole lists, or single elements of them.
    for (a in 1:2) {
      if (runif(1) < 0.2) {
        args[a] <- list(rand_object())
      } else {
        for (i in seq_along(args[[a]])) {
          r <- runif(1)
          if (r < 0.15) args[[a]][i] <- list(NULL)
          else if (r < 0.3) args[[a]][i] <- list(rand_object(1L))
          else if (r < 0.45) args[[a]][i] <- list(mutate(args[[a]][[i]]))
        }
        if (runif(1) < 0.1) args[[a]] <- args[[a]][-1]
      }
    }
    return(args)
  }
  for (a in seq_along(args)) {
    r <- runif(1)
    if (r < 0.25) args[a] <- list(rand_object())
    else if (r < 0.5) args[a] <- list(mutate(args[[a]]))
  }
  if (routine == "lmm") args[4] <- list(cap_groups(args[[4]]))
  args
}

r_types <- c("NULL", "symbol", "pairlist", "closure", "environment", "promise", "language",
             "special", "builtin", "char", "logical", "integer", "double", "complex",
             "character", "...", "any", "expression", "list", "bytecode", "externalptr",
             "weakref", "raw", "S4")
coercible <- c("logical", "integer", "double", "complex", "raw")
memory_errors <- c("std::bad_alloc", "cannot create std::vector larger than max_size()",
                   "vector::_M_default_append", "vector::reserve")

# NULL when msg is an error the routine may raise for these arguments.
error_problem <- function(routine, args, msg) {
  matrix_args <- if (routine == "pls") args[c(1, 3)] else args[1]
  if (identical(msg, "Not a matrix.")) {
    if (routine == "batch" || any(vapply(matrix_args, function(a) length(dim(a)) != 2L, NA))) {
      return(NULL)
    }
    return("\"Not a matrix.\" for matrices")
  }
  m <- regmatches(msg, regexec(
    "^Not compatible with requested type: \\[type=(.+); target=(.+)\\]\\.$", msg))[[1]]
  if (length(m) == 3L) {
    targets <- switch(routine, batch = c("double", "list"), lmm = c("double", "integer"), "double")
    if (!m[3] %in% targets) return("wrong target type")
    if (m[3] != "list" && !(m[2] %in% r_types && !m[2] %in% coercible)) {
      return("a type that converts was refused")
    }
    if (routine != "batch" && !m[2] %in% vapply(args, typeof, "")) return("type of no argument")
    return(NULL)
  }
  m <- regmatches(msg, regexec("^Expecting a single value: \\[extent=([0-9]+)\\]\\.$", msg))[[1]]
  if (length(m) == 2L) {
    if (routine == "lmm" && m[2] == as.character(length(args[[4]])) && m[2] != "1") return(NULL)
    return("wrong single-value error")
  }
  if (msg %in% memory_errors) return(NULL)
  if (routine == "batch") {
    as_list_error <- function(a) {
      tryCatch({ as.list(a); NA_character_ }, error = function(e) conditionMessage(e))
    }
    if (msg %in% c(as_list_error(args[[1]]), as_list_error(args[[2]]))) return(NULL)
  }
  "an error no routine may raise"
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  d <- attr(x, "dim", exact = TRUE)
  paste0(typeof(x), if (!is.null(d)) paste0("[", paste(d, collapse = "x"), "]")
         else paste0("(", length(x), ")"),
         if (!is.null(oldClass(x))) paste0("<", paste(oldClass(x), collapse = ","), ">"))
}

failures <- character(0)
counts <- c(fit = 0L, status = 0L, error = 0L)
messages <- character(0)
for (i in seq_len(calls)) {
  for (routine in c("ols", "batch", "pls", "lmm")) {
    args <- suppressWarnings(fuzz_args(routine))
    label <- sprintf("call %d of %s: %s", i, routine,
                     paste(vapply(args, describe, ""), collapse = ", "))
    cat(label, "\n", file = progress)
    warned <- character(0)
    v <- withCallingHandlers(
      tryCatch(invoke_routine(routine, args),
               error = function(e) structure(conditionMessage(e), class = "check_error")),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    problem <- if (inherits(v, "check_error")) {
      counts["error"] <- counts["error"] + 1L
      messages <- c(messages, paste(routine, sub("extent=[0-9]+", "extent=N", unclass(v))))
      p <- error_problem(routine, args, unclass(v))
      if (!is.null(p)) paste0(p, ": ", unclass(v))
    } else {
      counts[if (is_status(v)) "status" else "fit"] <- counts[if (is_status(v)) "status" else "fit"] + 1L
      result_problem(routine, args, v)
    }
    # Coercion may warn; the routines' own reads are bounded and never do.
    if (any(grepl("subscript out of bounds", warned))) problem <- c(problem, "out-of-bounds warning")
    if (length(problem)) failures <- c(failures, paste0(label, ": ", paste(problem, collapse = "; ")))
  }
}
if (exists("fuzz_evaluated", envir = globalenv())) failures <- c(failures, "an argument was evaluated")

cat(sprintf("fuzz: %d calls with seed %d: %d fits, %d status lists, %d errors\n",
            4L * calls, seed, counts["fit"], counts["status"], counts["error"]))
seen <- sort(table(messages), decreasing = TRUE)
cat(sprintf("fuzz: %d distinct routine errors; most frequent:\n", length(seen)))
cat(sprintf("  %5d  %s\n", as.integer(head(seen, 8)), names(head(seen, 8))), sep = "")
if (length(failures)) {
  cat(sprintf("fuzz: %d calls broke the rules, for example:\n", length(failures)))
  writeLines(head(failures, 20))
  quit(status = 1)
}
cat("fuzz: every call returned a documented result or error\n")
