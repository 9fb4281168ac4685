// Ordinary least squares: the fit record and the core that fills it.
#ifndef VELQUOR_OLS_H
#define VELQUOR_OLS_H

#include <vector>

#include "dense.h"

namespace velquor {

// One fit. When `ok` is false the model could not be fitted and the
// statistics carry no result.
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

// Scratch arrays that a caller fitting many models passes to every fit, so
// that no fit allocates: the kernels' own, and the normal equations (X'X,
// then its factor, followed by X'y, then the coefficients).
struct OlsWorkspace {
  Workspace kernels;
  std::vector<double> normal_equations;
};

// Fits y on the n x p column-major design x by the normal equations. Reads
// both arrays, writes neither; calls R only for R_finite and Rf_pf (whose
// warnings may jump, so it goes through r_call).
OlsFit ols_fit_core(const double* x, int n, int p, const double* y,
                    OlsWorkspace* ws = nullptr);

}  // namespace velquor

#endif
