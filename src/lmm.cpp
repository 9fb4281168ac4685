// Random-intercept mixed model by profiled maximum likelihood.
#include "exact_fp.h"

#include <Rcpp.h>

#include "dense.h"
#include "routines.h"

Rcpp::List lmm_profile_cpp(Rcpp::NumericMatrix x, Rcpp::NumericVector y,
                           Rcpp::IntegerVector group, int n_groups,
                           Rcpp::NumericVector log_theta) {
  (void)x; (void)y; (void)group; (void)n_groups; (void)log_theta;
  return status_list();
}
