# Refits that methods make use the data the fit was made from, as lme4
# refits from a model's own frame: re-running the stored call would read
# whatever the call's variables hold now (data changed since, or another
# object of the same name where the method is called).

# A mixed-model fit refitted by maximum likelihood from its own design,
# response, offset and groups (anova() compares REML fits so). The native
# search sees exactly the inputs of a fit of the stored call with
# REML = FALSE on unchanged data, so the result is the same. `keep` picks the
# columns of the held design to refit on (drop1() leaves out a term's); the
# refit then answers the methods as the smaller model, without `terms`.
lmm_refit_ml <- function(object, keep = NULL) {
  need_fit(object)
  group <- factor(object$group_levels[object$codes + 1L], levels = object$group_levels)
  call <- object$call
  call$REML <- FALSE
  x <- object$x
  if (!is.null(keep)) x <- x[, keep, drop = FALSE]
  fit <- suppressMessages(fit_lmm(x, object$y, object$offset, group, object$log_theta,
                                  object$refine, FALSE, call, object$group_name,
                                  object$na.action, list()))
  if (!is.null(keep)) return(fit)
  # The record of the design as the fit had it (all columns, aliased ones
  # included), and what the formula methods need.
  held <- setdiff(names(object), names(fit))
  fit[held] <- object[held]
  fit$coef_names <- object$coef_names
  fit$aliased <- object$aliased
  class(fit) <- class(object)
  fit
}

# add1() must evaluate the terms it adds, which the fit does not hold, from
# the variables of its call; it can do so only while these still hold the
# data of the fit. So the response and the fit's own design columns, as
# evaluated now, must be those of the fit on the rows they share, and no row
# may appear that the fit left out: otherwise the table would compare fits
# to other data, and this says so.
ols_check_refit_frame <- function(object, m, x, y) {
  fit_rows <- row.names(object$model)
  idx <- match(row.names(m), fit_rows)
  cols <- colnames(object$x)
  same <- !anyNA(idx) && length(y) == length(idx) &&
    isTRUE(all(y == object$y[idx])) && all(cols %in% colnames(x)) &&
    isTRUE(all(x[, cols, drop = FALSE] == object$x[idx, , drop = FALSE]))
  if (!same) {
    abort(paste("the data of the fit have changed since it was made (the variables of its call",
                "no longer hold them), so the terms cannot be added to the same data:",
                "refit the model on the data as they are now"))
  }
}
