// The OLS fit record and the core that fills it.
#ifndef VELQUOR_OLS_H
#define VELQUOR_OLS_H

#include <Rinternals.h>

#include "dense.h"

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
// both arrays, writes neither; calls R only for R_finite and Rf_pf (whose
// warnings may jump, so it goes through r_call). A caller fitting many
// models passes one workspace for all of them.
OlsFit ols_fit_core(const double* x, int n, int p, const double* y,
                    Workspace* ws = nullptr);

// The names of the fit list, a new character vector, unprotected; a routine
// making many fit lists makes it once and shares it.
SEXP fit_list_names();

// The eight-element fit list of a fitted record, the status list otherwise,
// unprotected; `names` as made by fit_list_names, or R_NilValue for names of
// its own.
SEXP ols_fit_list(const OlsFit& fit, SEXP names);

}  // namespace velquor

#endif
