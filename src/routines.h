// The four routines behind the .Call entry points.
#ifndef VELQUOR_ROUTINES_H
#define VELQUOR_ROUTINES_H

#include <Rcpp.h>

Rcpp::List ols_fit_cpp(Rcpp::NumericMatrix x, Rcpp::NumericVector y);
Rcpp::List ols_fit_batch_cpp(Rcpp::List x_list, Rcpp::List y_list);
Rcpp::List pls_gcv_cpp(Rcpp::NumericMatrix x, Rcpp::NumericVector y,
                       Rcpp::NumericMatrix s, Rcpp::NumericVector log_lambda);
Rcpp::List lmm_profile_cpp(Rcpp::NumericMatrix x, Rcpp::NumericVector y,
                           Rcpp::IntegerVector group, int n_groups,
                           Rcpp::NumericVector log_theta);

// The list every routine returns when it cannot make a fit: list(ok = FALSE).
Rcpp::List status_list();

#endif
