# What the methods of every family share: the guard that a fit was made,
# the design of new data, the rows of augment(), and the pieces of print().

# The fit must have been made for anything beyond its status.
need_fit <- function(object) {
  if (!isTRUE(object$ok)) {
    abort("the model could not be fitted (%s)",
          if (is.null(object$reason)) "no reason recorded" else object$reason)
  }
  # Counts that size the methods' arrays must agree with the data held
  # (record_checks.R).
  if (inherits(object, "velquor_lmm")) lmm_check_record(object)
  if (inherits(object, "velquor_ols")) ols_check_record(object)
}

# The design of new data for a formula fit, built as predict.lm() builds
# it: the model frame of the terms without the response (`na.action` as
# given), its classes checked against the fitted data's, and the offset of
# its offset() terms plus the call's `offset` argument (NULL when neither).
# A `group` expression is evaluated in the new data and enters the frame as
# "(group)" before `na.action`, so a row missing its group is treated as one
# missing any other variable.
new_design <- function(object, newdata, na.action, group = NULL) {
  tt <- stats::delete.response(object$terms)
  if (is.null(group)) {
    mf <- stats::model.frame(tt, newdata, na.action = na.action, xlev = object$xlevels)
  } else {
    v <- eval(group, newdata, environment(object$terms))
    if (length(v) != NROW(newdata)) {
      abort("the grouping variable must have one value per row of `newdata`")
    }
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  }
  classes <- attr(tt, "dataClasses")
  if (!is.null(classes)) stats::.checkMFClasses(classes, mf)
  if (!is.null(group)) {
    mf[["(group)"]] <- v
    mf <- match.fun(na.action)(mf)
  }
  x <- model.matrix(tt, mf, contrasts.arg = object$contrasts)
  offset <- stats::model.offset(mf)
  if (!is.null(object$call$offset)) {
    extra <- eval(object$call$offset, newdata, environment(object$terms))
    dropped <- attr(mf, "na.action")
    if (!is.null(dropped)) extra <- extra[-dropped]
    offset <- if (is.null(offset)) extra else offset + extra
  }
  list(x = x, offset = offset, frame = mf)
}

# The rows of `data` given to augment() against the `n` rows of a fit: the
# fitted rows as they are, or the data the fit was made from, rows with
# missing values included, which broom keeps (to be padded with NA by
# naresid(), `pad = TRUE`) under na.exclude and leaves out otherwise. NULL
# when `data` is neither.
augment_rows <- function(data, n, na_action) {
  data <- as.data.frame(data)
  if (nrow(data) == n) return(list(data = data, pad = FALSE))
  omitted <- if (inherits(na_action, c("omit", "exclude"))) as.integer(na_action) else integer(0)
  if (!length(omitted) || nrow(data) != n + length(omitted)) return(NULL)
  if (inherits(na_action, "exclude")) return(list(data = data, pad = TRUE))
  list(data = data[-omitted, , drop = FALSE], pad = FALSE)
}

# The count of rows left out for missing values, as print.lm() says it.
format_na_action <- function(na_action) {
  k <- length(na_action)
  if (k == 0L) return(invisible())
  cat(sprintf("  (%d observation%s deleted due to missingness)\n", k,
              if (k == 1L) "" else "s"))
}

# The call as print.lm() shows it.
print_call <- function(call) {
  if (is.null(call)) return(invisible())
  cat("\nCall:\n", paste(deparse(call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
}

# A labelled vector of coefficients, or "(none)".
print_coefficients <- function(b, digits, label = "Coefficients") {
  cat(label, ":\n", sep = "")
  if (length(b)) {
    print.default(format(b, digits = digits), print.gap = 2L, quote = FALSE)
  } else {
    cat("(none)\n")
  }
}

# Coefficients as coef() gives them: those of the kept columns, `beta`,
# spread over every column of the design, named, NA for the aliased ones.
full_coef <- function(beta, aliased) {
  out <- rep(NA_real_, length(aliased))
  names(out) <- names(aliased)
  out[!aliased] <- beta
  out
}

# broom's tidiers return tibbles (a 50-group batch's tidy() prints its first
# rows, not all of them), and code written against them relies on it, so
# velquor's return them too, whatever else is installed: tibble is what
# every user of the tidiers already has, as broom itself imports it. A
# tibble has no row names: meaningful ones are kept, as broom keeps them, in
# a first column `.rownames`.
as_tidy <- function(df) {
  rn <- rownames(df)
  if (.row_names_info(df) > 0L && !".rownames" %in% names(df) &&
      !identical(rn, as.character(seq_along(rn)))) {
    df <- cbind(data.frame(.rownames = rn, stringsAsFactors = FALSE), df)
  }
  rownames(df) <- NULL
  tibble::as_tibble(df)
}
