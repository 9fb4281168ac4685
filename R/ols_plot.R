# Diagnostic plots of ols_fit() fits.

#' @rdname ols_methods
#' @param which For `plot()`: the plots to draw, as for [plot.lm()]: 1
#'   residuals against fitted values, 2 normal Q-Q plot of the standardized
#'   residuals, 3 scale-location, 4 Cook's distances, 5 residuals against
#'   leverages with contours of Cook's distance, 6 Cook's distances against
#'   leverage/(1 - leverage).
#' @export
plot.velquor_ols <- function(x, which = c(1, 2, 3, 5), ...) {
  need_fit(x)
  # plot.lm() draws its panels from the generics residuals(), predict(),
  # weights(), deviance(), df.residual(), influence() and cooks.distance(),
  # whose methods here give lm's values; of the object itself it reads only
  # the rank (for the contours of Cook's distance), the call (for the
  # caption) and, for designs of constant leverage, the factor levels and
  # model.frame(). A view of the fit with the rank, classed so that its own
  # methods come first, is all it needs: no copy of the data, no QR.
  view <- x
  view$rank <- x$p
  class(view) <- c(class(x), "lm")
  plot_lm <- utils::getS3method("plot", "lm")
  plot_lm(view, which = which, ...)
}
