// Random-intercept mixed model by profiled maximum likelihood: the problem as
// the search reads it, the records, and the search over the grid of variance
// ratios (each point evaluated by lmm_profile_core).
#ifndef VELQUOR_LMM_H
#define VELQUOR_LMM_H

#include <cstdint>
#include <vector>

namespace velquor {

// The data of one problem, read in place and never written: the n x p
// design x, the response y (n) and the 0-based group code of every
// observation. A code outside 0 .. n_groups-1 (NA included) leaves its
// observation without a random effect.
struct LmmProblem {
  const double* x;
  int n;
  int p;
  const double* y;
  const int* group;
  int n_groups;
};

// The fit at one variance ratio theta = sigma_b2 / sigma_e2. When `ok` is
// false the fixed-effect system was not positive definite, `beta` holds p
// zeros and the two doubles carry no result.
struct LmmFit {
  std::vector<double> beta;
  double sigma_e2 = 0.0;
  double loglik = 0.0;
  bool ok = false;
};

// The best of the fits at theta = 0 and at theta = exp(v) for every grid
// value v; `fit.ok` is false when the fit at theta = 0 failed.
struct LmmProfile {
  LmmFit fit;
  double theta = 0.0;
  double sigma_b2 = 0.0;  // sigma_e2 * theta
};

// Builds the sufficient statistics in one pass over the data, fits at
// theta = 0 and then at every grid value in order, and keeps a fit only when
// its log-likelihood is strictly greater than the best so far.
LmmProfile lmm_profile_search(const LmmProblem& problem, const double* log_theta,
                              std::int64_t grid_size);

}  // namespace velquor

#endif
