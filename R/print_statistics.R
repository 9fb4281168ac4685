# The R-squared, F-test and AIC that print() shows for a least-squares fit
# and a batch: those of summary.lm() and AIC() of the same lm fit. The native
# routine's r_squared and p_value compare with the intercept-only model,
# which is summary.lm's comparison only for a model with an intercept; for a
# model without one, summary.lm() compares with the zero model. The
# routine's `aic` leaves out the error variance's parameter: AIC() counts it.

# For a fit of ols_fit(): R-squared, the F statistic with its degrees of
# freedom and p-value (NA when there is no test), and why there is none.
ols_print_statistics <- function(x) {
  out <- list(r_squared = x$r_squared, f = NA_real_, df1 = NA_real_, df2 = x$n - x$p,
              p_value = x$p_value, why = NULL)
  intercept <- has_intercept(x)
  if (x$p == 0L) {
    out$why <- "no coefficients"
  } else if (intercept && x$p == 1L) {
    out$why <- "intercept-only model"
  } else if (x$rss == 0) {
    out$why <- "exact fit"
  } else if (!intercept) {
    s <- summary(x)
    out$r_squared <- s$r.squared
    fs <- s$fstatistic
    out$f <- unname(fs["value"])
    out$df1 <- unname(fs["numdf"])
    out$p_value <- unname(stats::pf(fs["value"], fs["numdf"], fs["dendf"], lower.tail = FALSE))
  } else if (is.na(x$p_value)) {
    out$why <- "no improvement on the mean"
  } else {
    out$df1 <- x$p - 1L
    out$f <- ((x$tss - x$rss) / out$df1) / (x$rss / out$df2)
  }
  out
}

# The batch's table of statistics as as.data.frame() and print() show it:
# the routine's, with summary.lm's R-squared and F-test p-value for models
# without an intercept, and `aic` that of AIC() (the routine's plus 2).
batch_table <- function(object) {
  df <- batch_stats(object)
  df$aic <- df$aic + 2
  if (isFALSE(object$intercept)) {
    gl <- batch_glance(object, df)
    ok <- df$ok %in% TRUE
    df$r_squared[ok] <- gl$r.squared[ok]
    df$p_value[ok] <- gl$p.value[ok]
  }
  df
}
