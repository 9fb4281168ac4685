# predict() of penalized fits as mgcv's predict.gam() takes it: the linear
# predictor matrix (type = "lpmatrix") and terms left out (exclude =).

# The labels of `exclude`, checked against the model's terms.
pls_excluded <- function(object, exclude) {
  if (is.null(object$terms)) abort("`exclude` needs a fit made from a formula")
  labels <- vapply(pls_term_info(object), `[[`, "", "label")
  if (!is.character(exclude)) abort("`exclude` must be term labels, not %s", describe(exclude))
  unknown <- setdiff(exclude, labels)
  if (length(unknown)) {
    abort("`exclude` has labels that are not terms of the model: %s", toString(unknown))
  }
  exclude
}

# The terms that predict(type = "terms") returns.
pls_kept_terms <- function(object, terms, exclude) {
  if (is.null(exclude)) return(terms)
  if (is.null(terms)) terms <- vapply(pls_term_info(object), `[[`, "", "label")
  setdiff(terms, pls_excluded(object, exclude))
}

# The design with the excluded terms' contributions taken out: as in mgcv,
# whose smooths are centred, an excluded penalized term adds nothing to the
# prediction relative to its mean over the data, so its columns become their
# means over the fitted data (an unpenalized term's become 0). The design
# stays a linear predictor matrix: the predictions, their standard errors
# and type = "lpmatrix" all follow from it.
pls_exclude_terms <- function(object, x, exclude) {
  exclude <- pls_excluded(object, exclude)
  info <- pls_term_info(object)
  centres <- term_centres(object, info)
  for (t in seq_along(info)) {
    if (!info[[t]]$label %in% exclude) next
    cols <- info[[t]]$cols
    x[, cols] <- rep(centres[[t]], each = nrow(x))
  }
  x
}

# The linear predictor matrix, as predict.gam(type = "lpmatrix"): the design
# of the rows (x %*% coef() gives the predictions less the offset), with
# the offset as attribute "model.offset".
pls_lpmatrix <- function(object, x, offset, fitted_data) {
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  colnames(x) <- object$coef_names
  if (fitted_data) {
    rownames(x) <- pls_row_names(object)
    x <- stats::napredict(object$na.action, x)
  }
  attr(x, "model.offset") <- if (is.null(offset)) 0 else offset
  x
}

# Partial residuals of a penalized term, as plot.gam(residuals = TRUE) draws
# them: the residuals plus the term's centred contribution, at the data.
pls_partial_residuals <- function(object, label) {
  unname(residuals(object) + predict(object, type = "terms", terms = label)[, label])
}
