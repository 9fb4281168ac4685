// The OLS fit record and the core that fills it.
#ifndef VELQUOR_OLS_H
#define VELQUOR_OLS_H

#include <Rcpp.h>

namespace velquor {

struct OlsFit {
  bool ok;
  int n;
  int p;
  double rss;
  double tss;
  double r_squared;
  double aic;
  double p_value;
};

// Fits y on the n x p column-major design x by the normal equations. Reads
// both arrays, writes neither; calls R only for R_finite and Rf_pf.
OlsFit ols_fit_core(const double* x, int n, int p, const double* y);

// The eight-element fit list of a fitted record, the status list otherwise.
Rcpp::List ols_fit_list(const OlsFit& fit);

}  // namespace velquor

#endif
