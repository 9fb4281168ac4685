// Penalized least squares with the smoothing parameter chosen by GCV.
#include "exact_fp.h"

#include <Rcpp.h>

#include "dense.h"
#include "routines.h"

Rcpp::List pls_gcv_cpp(Rcpp::NumericMatrix x, Rcpp::NumericVector y,
                       Rcpp::NumericMatrix s, Rcpp::NumericVector log_lambda) {
  (void)x; (void)y; (void)s; (void)log_lambda;
  return status_list();
}
