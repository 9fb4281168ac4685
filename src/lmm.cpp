// Random-intercept mixed model by profiled maximum likelihood: the kernel that
// evaluates one variance ratio from sufficient statistics, and the routine
// that builds those statistics once and searches the grid.
#include "exact_fp.h"

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "boundary.h"
#include "dense.h"
#include "routines.h"

namespace velquor {

// One evaluation of the kernel. When `ok` is false, `beta` holds p zeros and
// the two doubles carry no result.
struct LmmFit {
  std::vector<double> beta;
  double sigma_e2;
  double loglik;
  bool ok;
};

// Per-group statistics for the groups that occur in the data only. The caller
// may name up to 2^31 - 1 groups for a handful of rows, so nothing here is
// sized by G: the m occurring codes are kept in increasing order, and every
// code of 0 .. G-1 missing from `code` is an empty group.
struct GroupStats {
  std::vector<int> code;       // occurring codes, increasing
  std::vector<int> size;       // n_g
  std::vector<double> sum_y;   // s_g
  std::vector<double> sum_x;   // a_gr, an m x p column-major matrix
  // Groups of equal size share d = n_g * theta + 1 and so ln d: the distinct
  // sizes, increasing, and the index of each group's size among them.
  std::vector<int> distinct_size;
  std::vector<int> size_class;
  // Row k holds (a_k1 .. a_kp, s_k) and padding zeros, zld doubles, for the
  // vectorised downdate of the augmented matrix [X'X X'y; y'X y'y].
  std::vector<double> z;
  int zld = 0;
};

namespace {
void augmented_rows(GroupStats& gs, int p) {
  const std::size_t m = gs.code.size();
  if (p >= std::numeric_limits<int>::max() - 64) return;  // p + 1 and its padding must fit
  gs.zld = weighted_downdate_stride(p + 1);
  const std::size_t ld = static_cast<std::size_t>(gs.zld);
  gs.z.assign(m * ld, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    double* row = gs.z.data() + k * ld;
    for (std::size_t r = 0; r < static_cast<std::size_t>(p); ++r) row[r] = gs.sum_x[k + r * m];
    row[p] = gs.sum_y[k];
  }
}

void classify_sizes(GroupStats& gs) {
  gs.distinct_size = gs.size;
  std::sort(gs.distinct_size.begin(), gs.distinct_size.end());
  gs.distinct_size.erase(std::unique(gs.distinct_size.begin(), gs.distinct_size.end()),
                         gs.distinct_size.end());
  gs.size_class.resize(gs.size.size());
  for (std::size_t k = 0; k < gs.size.size(); ++k)
    gs.size_class[k] = static_cast<int>(
        std::lower_bound(gs.distinct_size.begin(), gs.distinct_size.end(), gs.size[k]) -
        gs.distinct_size.begin());
}
}  // namespace

namespace {

inline std::size_t offset(std::size_t i, std::size_t j, std::size_t ld) {
  return i + j * ld;
}

// x - (+0.0) is x for every double (-0.0 and NaN included), so a term that is
// +0.0 can be left unapplied without changing a bit.
inline bool is_plus_zero(double t) { return t == 0.0 && !std::signbit(t); }

}  // namespace

// Evaluates the profiled likelihood at the variance ratio `theta`, treating
// groups 0 .. G-1 in increasing order. The empty groups are not stored: all of
// them share d = 0*theta + 1, w = theta/d and the update terms (0*w)*0 and
// (w*0)*0. For a finite theta >= 0 these terms are +0.0 and change nothing;
// for an infinite or NaN theta they are NaN, and so is ln d. Applying such a
// term twice gives what applying it once gives (a NaN stays that NaN), so a
// run of consecutive empty groups acts as one empty group at the run's place
// in the order; that reproduces the group by group evaluation bit for bit.
LmmFit lmm_profile_core(int n, int p, int G, const std::vector<double>& xtx,
                        const std::vector<double>& xty, double yty,
                        const std::vector<int>& code,
                        const std::vector<int>& size,
                        const std::vector<double>& sum_y,
                        const std::vector<double>& sum_x, double theta,
                        const GroupStats* classes) {
  LmmFit fit;
  fit.ok = false;
  fit.beta.assign(static_cast<std::size_t>(p), 0.0);
  fit.sigma_e2 = std::numeric_limits<double>::quiet_NaN();
  fit.loglik = std::numeric_limits<double>::quiet_NaN();

  const std::size_t m = code.size();
  const std::size_t pz = static_cast<std::size_t>(p);
  // Empty-group runs: run_before[k] for the run just before occurring group k,
  // run_before[m] for the run after the last one.
  std::vector<char> run_before(m + 1, 0);
  std::int64_t next = 0;  // the code that follows the previous group
  for (std::size_t k = 0; k < m; ++k) {
    run_before[k] = code[k] > next;
    next = static_cast<std::int64_t>(code[k]) + 1;
  }
  run_before[m] = next < static_cast<std::int64_t>(G);

  const double d_empty = 0.0 * theta + 1.0;
  const double w_empty = theta / d_empty;
  const double log_empty = std::log(d_empty);
  const double term_ab = (0.0 * w_empty) * 0.0;
  const double term_q = (w_empty * 0.0) * 0.0;
  const bool empty_ab = w_empty != 0.0 && !is_plus_zero(term_ab);
  const bool empty_q = w_empty != 0.0 && !is_plus_zero(term_q);

  // Weights and L = ln |H|; w and ln d once per distinct group size when
  // the classes are given (the same d, so the same values).
  std::vector<double> w(m);
  std::vector<double> class_log, class_w;
  if (classes != nullptr) {
    class_log.resize(classes->distinct_size.size());
    class_w.resize(classes->distinct_size.size());
    for (std::size_t c = 0; c < class_log.size(); ++c) {
      const double d = static_cast<double>(classes->distinct_size[c]) * theta + 1.0;
      class_log[c] = std::log(d);
      class_w[c] = theta / d;
    }
  }
  double L = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    if (run_before[k]) L = L + log_empty;
    if (classes != nullptr) {
      const int c = classes->size_class[k];
      w[k] = class_w[c];
      L = L + class_log[c];
    } else {
      const double d = static_cast<double>(size[k]) * theta + 1.0;
      w[k] = theta / d;
      L = L + std::log(d);
    }
  }
  if (run_before[m]) L = L + log_empty;

  // A = X'H^-1 X, b = X'H^-1 y, q = y'H^-1 y. Each entry takes the groups in
  // increasing order; a group whose weight is exactly zero is skipped (NaN
  // is not zero).
  std::vector<double> a(xtx);
  std::vector<double> b(xty);
  double q = yty;
  std::vector<double> aw(pz);  // a_gr * w_g of the current group
  const std::size_t pp = pz * pz;
  bool downdated = false;
  if (classes != nullptr && classes->zld > 0 && !empty_ab && !empty_q && m > 0 &&
      m <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    // No empty-group term to apply: A, b and q are the blocks of one
    // augmented matrix, each entry updated by (z_kr * w_k) * z_kc in group
    // order, as below (w_k * s_k equals s_k * w_k: w_k is finite here).
    const std::size_t ld = static_cast<std::size_t>(classes->zld);
    std::vector<double> aug(ld * (pz + 1), 0.0);
    for (std::size_t c = 0; c < pz; ++c) {
      for (std::size_t r = 0; r < pz; ++r) aug[c * ld + r] = xtx[c * pz + r];
      aug[c * ld + pz] = xty[c];
    }
    for (std::size_t r = 0; r < pz; ++r) aug[pz * ld + r] = xty[r];
    aug[pz * ld + pz] = yty;
    weighted_downdate(classes->z.data(), w.data(), static_cast<int>(m), p + 1,
                      classes->zld, aug.data());
    for (std::size_t c = 0; c < pz; ++c)
      for (std::size_t r = 0; r < pz; ++r) a[c * pz + r] = aug[c * ld + r];
    for (std::size_t r = 0; r < pz; ++r) b[r] = aug[pz * ld + r];
    q = aug[pz * ld + pz];
    downdated = true;
  }
  for (std::size_t k = 0; k <= m && !downdated; ++k) {
    if (run_before[k]) {
      if (empty_ab) {
        for (std::size_t e = 0; e < pp; ++e) a[e] = a[e] - term_ab;
        for (std::size_t r = 0; r < pz; ++r) b[r] = b[r] - term_ab;
      }
      if (empty_q) q = q - term_q;
    }
    if (k == m) break;
    const double wk = w[k];
    if (wk == 0.0) continue;
    for (std::size_t r = 0; r < pz; ++r) aw[r] = sum_x[offset(k, r, m)] * wk;
    for (std::size_t c = 0; c < pz; ++c) {
      const double ac = sum_x[offset(k, c, m)];
      double* col = a.data() + offset(0, c, pz);
      for (std::size_t r = 0; r < pz; ++r) col[r] = col[r] - aw[r] * ac;
    }
    const double sk = sum_y[k];
    for (std::size_t r = 0; r < pz; ++r) b[r] = b[r] - aw[r] * sk;
    q = q - (wk * sk) * sk;
  }

  if (cholesky_factor(a.data(), p) != 0) return fit;
  std::vector<double> u(b);
  cholesky_solve(a.data(), p, u.data());

  double Q = q;
  for (std::size_t k = 0; k < pz; ++k) Q = Q - u[k] * b[k];
  // An exact fit (or cancellation below zero, or NaN) still needs a finite
  // log-likelihood.
  if (!(Q > 0.0)) Q = 1e-12;
  const double nd = static_cast<double>(n);
  const double sigma_e2 = Q / nd;
  const double S = -0.5 * nd;
  // 1.8378770664093453 is ln(2 pi) as a double.
  fit.loglik = 1.8378770664093453 * S + std::log(sigma_e2) * S - 0.5 * L + S;
  fit.sigma_e2 = sigma_e2;
  fit.beta.swap(u);
  fit.ok = true;
  return fit;
}

// One pass over the observations: codes outside 0 .. G-1 (NA included) leave
// their observation ungrouped. Memory is bounded by n, never by G.
GroupStats group_statistics(const double* x, int n, int p, const double* y,
                            const int* group, int G) {
  const std::size_t nz = static_cast<std::size_t>(n);
  const std::size_t pz = static_cast<std::size_t>(p);
  GroupStats gs;
  // Compact index of every observation, -1 when it is ungrouped.
  std::vector<int> idx(nz, -1);
  if (static_cast<std::int64_t>(G) <= n) {
    // A table over the codes costs no more than the observations.
    std::vector<int> slot(static_cast<std::size_t>(G), -1);
    for (std::size_t i = 0; i < nz; ++i) {
      const int g = group[i];
      if (g >= 0 && g < G) slot[g] = 0;
    }
    for (int g = 0; g < G; ++g) {
      if (slot[g] == 0) {
        slot[g] = static_cast<int>(gs.code.size());
        gs.code.push_back(g);
      }
    }
    for (std::size_t i = 0; i < nz; ++i) {
      const int g = group[i];
      if (g >= 0 && g < G) idx[i] = slot[g];
    }
  } else {
    for (std::size_t i = 0; i < nz; ++i) {
      const int g = group[i];
      if (g >= 0 && g < G) gs.code.push_back(g);
    }
    std::sort(gs.code.begin(), gs.code.end());
    gs.code.erase(std::unique(gs.code.begin(), gs.code.end()), gs.code.end());
    for (std::size_t i = 0; i < nz; ++i) {
      const int g = group[i];
      if (g >= 0 && g < G) {
        idx[i] = static_cast<int>(
            std::lower_bound(gs.code.begin(), gs.code.end(), g) - gs.code.begin());
      }
    }
  }

  const std::size_t m = gs.code.size();
  gs.size.assign(m, 0);
  gs.sum_y.assign(m, 0.0);
  gs.sum_x.assign(m * pz, 0.0);
  for (std::size_t i = 0; i < nz; ++i) {
    const int k = idx[i];
    if (k < 0) continue;
    gs.size[k] += 1;
    gs.sum_y[k] = gs.sum_y[k] + y[i];
  }
  // Column by column for contiguous reads of x; each a_gj still adds its
  // observations in increasing order.
  for (std::size_t j = 0; j < pz; ++j) {
    const double* xj = x + offset(0, j, nz);
    double* aj = gs.sum_x.data() + offset(0, j, m);
    for (std::size_t i = 0; i < nz; ++i) {
      const int k = idx[i];
      if (k >= 0) aj[k] = aj[k] + xj[i];
    }
  }
  return gs;
}

}  // namespace velquor

namespace {

// The list of a fit: ok, theta, sigma_e2, sigma_b2, beta, loglik;
// unprotected.
SEXP lmm_fit_list(double theta, double sigma_e2, double sigma_b2,
                  const std::vector<double>& beta, double loglik) {
  static const char* const names[] = {"ok", "theta", "sigma_e2", "sigma_b2", "beta", "loglik"};
  SEXP list = R_NilValue;
  velquor::r_call([&] {
    list = PROTECT(Rf_allocVector(VECSXP, 6));
    SET_VECTOR_ELT(list, 0, Rf_ScalarLogical(TRUE));
    SET_VECTOR_ELT(list, 1, Rf_ScalarReal(theta));
    SET_VECTOR_ELT(list, 2, Rf_ScalarReal(sigma_e2));
    SET_VECTOR_ELT(list, 3, Rf_ScalarReal(sigma_b2));
    SEXP b = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(beta.size()));
    SET_VECTOR_ELT(list, 4, b);
    if (!beta.empty()) std::copy(beta.begin(), beta.end(), REAL(b));
    SET_VECTOR_ELT(list, 5, Rf_ScalarReal(loglik));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, 6));
    for (int k = 0; k < 6; ++k) SET_STRING_ELT(list_names, k, Rf_mkChar(names[k]));
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    UNPROTECT(2);
  });
  return list;
}

}  // namespace

SEXP lmm_profile_cpp(velquor::DoubleMatrix x, velquor::DoubleVector y,
                     velquor::IntVector group, int n_groups,
                     velquor::DoubleVector log_theta) {
  using velquor::status_list;
  const int n = x.nrow;
  const int p = x.ncol;
  if (y.size != n) return status_list();
  if (group.size != n) return status_list();
  if (n_groups < 2) return status_list();
  // With no rows X'X is all zeros and the fit at theta = 0 fails at its first
  // pivot; answering before p * p doubles are allocated keeps a design of no
  // rows and very many columns from exhausting memory.
  if (n == 0 && p > 0) return status_list();

  const double* xd = x.data;
  const double* yd = y.data;
  const int* gd = group.data;
  const std::size_t pz = static_cast<std::size_t>(p);
  std::vector<double> xtx(pz * pz);
  std::vector<double> xty(pz);
  double yty = 0.0;
  velquor::GroupStats gs;
  if (static_cast<std::int64_t>(n_groups) <= n) {
    // Arrays over the codes cost no more than the observations: one pass
    // over the data for the cross-products and the group sums, then only the
    // groups that occur are kept.
    const std::size_t gz = static_cast<std::size_t>(n_groups);
    std::vector<int> sizes(gz);
    std::vector<double> sum_y(gz), sum_x(gz * pz);
    velquor::group_cross_products(xd, n, p, yd, gd, n_groups, xtx.data(), xty.data(),
                                  &yty, sizes.data(), sum_y.data(), sum_x.data());
    for (int g = 0; g < n_groups; ++g)
      if (sizes[g] > 0) gs.code.push_back(g);
    const std::size_t m = gs.code.size();
    gs.size.resize(m);
    gs.sum_y.resize(m);
    gs.sum_x.resize(m * pz);
    for (std::size_t k = 0; k < m; ++k) {
      const std::size_t g = static_cast<std::size_t>(gs.code[k]);
      gs.size[k] = sizes[g];
      gs.sum_y[k] = sum_y[g];
      for (std::size_t j = 0; j < pz; ++j) gs.sum_x[k + j * m] = sum_x[g + j * gz];
    }
  } else {
    velquor::group_cross_products(xd, n, p, yd, nullptr, 0, xtx.data(), xty.data(),
                                  &yty, nullptr, nullptr, nullptr);
    gs = velquor::group_statistics(xd, n, p, yd, gd, n_groups);
  }
  velquor::classify_sizes(gs);
  velquor::augmented_rows(gs, p);

  velquor::LmmFit best = velquor::lmm_profile_core(
      n, p, n_groups, xtx, xty, yty, gs.code, gs.size, gs.sum_y, gs.sum_x, 0.0, &gs);
  if (!best.ok) return status_list();
  double best_theta = 0.0;

  const R_xlen_t grid = log_theta.size;
  for (R_xlen_t v = 0; v < grid; ++v) {
    const double theta = std::exp(log_theta.data[v]);
    velquor::LmmFit cand = velquor::lmm_profile_core(
        n, p, n_groups, xtx, xty, yty, gs.code, gs.size, gs.sum_y, gs.sum_x, theta, &gs);
    if (cand.ok && cand.loglik > best.loglik) {
      best.beta.swap(cand.beta);
      best.sigma_e2 = cand.sigma_e2;
      best.loglik = cand.loglik;
      best_theta = theta;
    }
  }

  return lmm_fit_list(best_theta, best.sigma_e2, best.sigma_e2 * best_theta, best.beta,
                      best.loglik);
}
