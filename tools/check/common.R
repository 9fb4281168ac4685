# Shared by the scripts in this folder, which check.sh runs from the package
# root against an installed build: loads the package and the test helpers
# (direct calls of the entry points and the table of cases).
options(warn = 1)
suppressPackageStartupMessages(library(velquor))
for (helper in list.files("tests/testthat", "^helper.*\\.R$", full.names = TRUE)) {
  sys.source(helper, envir = globalenv())
}

fit_names <- list(
  ols = c("ok", "n", "p", "rss", "tss", "r_squared", "aic", "p_value"),
  pls = c("ok", "lambda", "gcv", "beta", "rss", "edf"),
  lmm = c("ok", "theta", "sigma_e2", "sigma_b2", "beta", "loglik"))

is_status <- function(v) identical(v, list(ok = FALSE))

# NULL when v is a named result list of the routine's documented shape (the
# status list or a fit with ok = TRUE) for a design with p columns; otherwise
# what is wrong with it. p = NA skips the length check of beta.
fit_problem <- function(routine, v, n = NA, p = NA) {
  if (is_status(v)) return(NULL)
  if (typeof(v) != "list" || !identical(names(attributes(v)), "names") ||
      !identical(names(v), fit_names[[routine]])) {
    return("neither the status list nor a fit list")
  }
  plain <- function(e, type, len = 1L) {
    typeof(e) == type && is.null(attributes(e)) && (is.na(len) || length(e) == len)
  }
  if (!identical(v$ok, TRUE)) return("ok is not TRUE")
  doubles <- setdiff(names(v), c("ok", "n", "p", "beta"))
  for (name in doubles) if (!plain(v[[name]], "double")) return(paste(name, "is not one double"))
  if (routine == "ols") {
    if (!plain(v$n, "integer") || !plain(v$p, "integer")) return("n or p is not one integer")
    if (!is.na(n) && !identical(v$n, as.integer(n))) return("n differs from the rows")
    if (!is.na(p) && !identical(v$p, as.integer(p))) return("p differs from the columns")
  } else if (!plain(v$beta, "double", if (is.na(p)) NA else as.integer(p))) {
    return("beta is not a plain double vector with one element per column")
  }
  NULL
}

dims <- function(x) {
  d <- attr(x, "dim", exact = TRUE)
  if (length(d) == 2L) d else c(NA, NA)
}

# What is wrong with the value a routine returned for these arguments, NULL
# when nothing is.
result_problem <- function(routine, args, v) {
  if (routine != "batch") return(fit_problem(routine, v, dims(args[[1]])[1], dims(args[[1]])[2]))
  as_list <- function(a) if (typeof(a) == "list") a else as.list(a)
  xs <- as_list(args[[1]])
  ys <- as_list(args[[2]])
  if (length(xs) != length(ys)) {
    return(if (is_status(v)) NULL else "lists of different lengths gave no status list")
  }
  if (typeof(v) != "list" || !is.null(attributes(v))) return("not a plain unnamed list")
  if (length(v) != length(xs)) return("not one entry per model")
  direct <- typeof(args[[1]]) == "list" && typeof(args[[2]]) == "list"
  for (i in seq_along(v)) {
    e <- v[[i]]
    missing_pair <- direct && (is.null(xs[[i]]) || is.null(ys[[i]]))
    if (is.null(e)) {
      if (direct && !missing_pair) return(sprintf("entry %d is NULL for a complete pair", i))
      next
    }
    if (missing_pair) return(sprintf("entry %d is not NULL for an incomplete pair", i))
    d <- if (direct) dims(xs[[i]]) else c(NA, NA)
    problem <- fit_problem("ols", e, d[1], d[2])
    if (!is.null(problem)) return(sprintf("entry %d: %s", i, problem))
  }
  NULL
}

# Reads every value of a result, so that memory checkers see any value that
# was never written.
touch <- function(v) {
  u <- unlist(v)
  if (length(u) && (anyNA(u) || any(u > 0, na.rm = TRUE))) invisible(TRUE) else invisible(FALSE)
}

# Resident memory (VmRSS) and private data space (VmData, which counts heap
# memory allocated but never touched too) of this process in kB.
memory_kb <- function() {
  status <- readLines("/proc/self/status")
  kb <- function(field) as.numeric(gsub("[^0-9]", "", grep(field, status, value = TRUE)))
  c(resident = kb("^VmRSS:"), data = kb("^VmData:"))
}
