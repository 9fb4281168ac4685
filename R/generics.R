# Generics that velquor's fits answer but base R does not define, re-exported
# so that they work after library(velquor) alone: broom's tidiers (from the
# small generics package, which broom itself re-exports, so broom::tidy()
# finds these methods too) and the mixed-model accessors of nlme, which lme4
# re-exports as well.

#' @importFrom generics tidy glance augment
#' @export
generics::tidy

#' @export
generics::glance

#' @export
generics::augment

#' @importFrom nlme fixef ranef VarCorr
#' @export
nlme::fixef

#' @export
nlme::ranef

#' @export
nlme::VarCorr
