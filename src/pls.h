// Penalized least squares with the smoothing parameter chosen by generalized
// cross-validation: the problem as the search reads it, the records, and the
// search over the grid (each value fitted by pls_fit_core).
#ifndef VELQUOR_PLS_H
#define VELQUOR_PLS_H

#include <cstdint>
#include <vector>

namespace velquor {

// The data of one problem, read in place and never written: the n x p
// design x, the response y (n) and the p x p penalty s, column-major. Only
// the diagonal and lower triangle of s matter.
struct PlsProblem {
  const double* x;
  int n;
  int p;
  const double* y;
  const double* s;
};

// The fit at one lambda. When `ok` is false X'X + lambda S could not be
// factored and nothing else is filled in.
struct PlsFit {
  std::vector<double> beta;
  double rss = 0.0;
  double edf = 0.0;
  bool ok = false;
};

// The grid value of least GCV score, lambda on its natural scale; `fit.ok`
// is false when no grid value gave a score.
struct PlsGcv {
  PlsFit fit;
  double lambda = 0.0;
  double gcv = 0.0;
};

// Fits at lambda = exp(log_lambda[k]) for every k < grid_size, in order, and
// keeps the one of least score n * rss / (n - edf)^2; ties keep the earlier
// grid value. A fit whose edf lies outside [-p, 2p] (off its range [0, p]
// by more than p: no correct digit) is passed over.
PlsGcv pls_gcv_search(const PlsProblem& problem, const double* log_lambda,
                      std::int64_t grid_size);

}  // namespace velquor

#endif
