# The straightforward construction of a formula's model data, kept as the
# reference that model_data() must match value for value: model.frame() with
# the call's own na.action, model.response(), model.offset() and
# model.matrix() and model.weights(). model_data() takes shorter routes (no copy of the data when
# nothing is missing, numeric columns bound straight into the design), so the
# tests compare the two with identical().
reference_model_data <- function(call, env, formula = NULL, group = NULL, contrasts = NULL) {
  m <- match(c("formula", "data", "subset", "weights", "na.action", "offset"), names(call), 0L)
  mf <- call[c(1L, m)]
  if (!is.null(formula)) mf$formula <- formula
  velquor:::refuse_terms(eval(mf$formula, env))
  if (!is.null(group)) mf$group <- group
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, env)
  mt <- attr(mf, "terms")

  g <- NULL
  if (!is.null(group)) {
    g <- mf[["(group)"]]
    if (anyNA(g)) {
      stop(sprintf(paste("the grouping variable `%s` has missing values, and rows of no group",
                         "cannot be fitted: drop them first or use na.action = na.omit"),
                   velquor:::deparse_one(group)), call. = FALSE)
    }
  }
  y <- velquor:::frame_response(mf)
  velquor:::check_finite(y, "the response", velquor:::deparse_one(mt[[2L]]))
  offset <- stats::model.offset(mf)
  if (!is.null(offset)) {
    if (length(offset) != nrow(mf)) {
      stop(sprintf("the offset must have one value per row of the data (%d), not %d",
                   nrow(mf), length(offset)), call. = FALSE)
    }
    velquor:::check_finite(offset, "the offset", "offset")
  }
  w <- as.vector(model.weights(mf))
  if (!is.null(w)) w <- velquor:::check_weights(w, nrow(mf), rows_of = "the data")
  x <- model.matrix(mt, mf, contrasts.arg = contrasts)
  velquor:::check_finite_design(x)
  list(x = x, y = y, offset = offset, weights = w, group = g, terms = mt,
       xlevels = stats::.getXlevels(mt, mf), contrasts = attr(x, "contrasts"),
       na.action = attr(mf, "na.action"), model = mf)
}
