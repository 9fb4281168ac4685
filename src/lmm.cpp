// Random-intercept mixed model by profiled maximum likelihood: the
// sufficient statistics built in one pass over the data, the profiled
// likelihood at one variance ratio evaluated from them alone, the grid
// search, and the routine.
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
#include "lmm.h"
#include "result_lists.h"
#include "routines.h"

namespace velquor {

namespace {

// Everything the likelihood at one variance ratio reads, made once per call
// and read only afterwards. The caller may name up to 2^31 - 1 groups for a
// handful of rows, so nothing here is sized by n_groups: only the m groups
// that occur are kept, their codes in increasing order, and every code of
// 0 .. n_groups-1 missing from `code` is an empty group.
struct LmmStatistics {
  int n = 0;
  int p = 0;
  int n_groups = 0;
  std::vector<double> xtx;  // X'X, p x p, both triangles
  std::vector<double> xty;  // X'y
  double yty = 0.0;         // y'y
  std::vector<int> code;        // occurring codes, increasing
  std::vector<int> size;        // n_g
  std::vector<double> sum_y;    // s_g
  std::vector<double> sum_x;    // a_gr, an m x p column-major matrix
  // Groups of equal size share d = n_g * theta + 1 and so ln d: the distinct
  // sizes, increasing, and the index of each group's size among them.
  std::vector<int> distinct_size;
  std::vector<int> size_class;
  // Row k holds (a_k1 .. a_kp, s_k) and padding zeros, downdate_stride
  // doubles, for the vectorised downdate of the augmented matrix
  // [X'X X'y; y'X y'y]; a stride of 0 means there are no such rows.
  std::vector<double> downdate_rows;
  int downdate_stride = 0;
};

inline std::size_t offset(std::size_t i, std::size_t j, std::size_t ld) {
  return i + j * ld;
}

// With no more codes than observations, arrays over the codes cost no more
// than the data: one pass for the cross-products and the group sums, then
// only the groups that occur are kept.
void statistics_by_code_table(const LmmProblem& problem, LmmStatistics& st) {
  const std::size_t pz = static_cast<std::size_t>(problem.p);
  const std::size_t gz = static_cast<std::size_t>(problem.n_groups);
  std::vector<int> sizes(gz);
  std::vector<double> sum_y(gz), sum_x(gz * pz);
  group_cross_products(problem.x, problem.n, problem.p, problem.y, problem.group,
                       problem.n_groups, st.xtx.data(), st.xty.data(), &st.yty,
                       sizes.data(), sum_y.data(), sum_x.data());
  for (int g = 0; g < problem.n_groups; ++g)
    if (sizes[g] > 0) st.code.push_back(g);
  const std::size_t m = st.code.size();
  st.size.resize(m);
  st.sum_y.resize(m);
  st.sum_x.resize(m * pz);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t g = static_cast<std::size_t>(st.code[k]);
    st.size[k] = sizes[g];
    st.sum_y[k] = sum_y[g];
    for (std::size_t j = 0; j < pz; ++j) st.sum_x[k + j * m] = sum_x[g + j * gz];
  }
}

// With more codes than observations, the occurring codes are found by
// sorting, so that memory stays bounded by n. The cross-products take one
// pass and the group sums another; every sum still adds its observations in
// increasing order, and codes outside 0 .. n_groups-1 (NA included) leave
// their observation ungrouped.
void statistics_by_sorting(const LmmProblem& problem, LmmStatistics& st) {
  const int n = problem.n;
  const int G = problem.n_groups;
  const int* group = problem.group;
  const std::size_t nz = static_cast<std::size_t>(n);
  const std::size_t pz = static_cast<std::size_t>(problem.p);
  group_cross_products(problem.x, n, problem.p, problem.y, nullptr, 0, st.xtx.data(),
                       st.xty.data(), &st.yty, nullptr, nullptr, nullptr);
  for (std::size_t i = 0; i < nz; ++i) {
    const int g = group[i];
    if (g >= 0 && g < G) st.code.push_back(g);
  }
  std::sort(st.code.begin(), st.code.end());
  st.code.erase(std::unique(st.code.begin(), st.code.end()), st.code.end());
  // Index of every observation's group among the occurring ones, -1 when it
  // is ungrouped.
  std::vector<int> index(nz, -1);
  for (std::size_t i = 0; i < nz; ++i) {
    const int g = group[i];
    if (g >= 0 && g < G)
      index[i] = static_cast<int>(
          std::lower_bound(st.code.begin(), st.code.end(), g) - st.code.begin());
  }

  const std::size_t m = st.code.size();
  st.size.assign(m, 0);
  st.sum_y.assign(m, 0.0);
  st.sum_x.assign(m * pz, 0.0);
  for (std::size_t i = 0; i < nz; ++i) {
    const int k = index[i];
    if (k < 0) continue;
    st.size[k] += 1;
    st.sum_y[k] = st.sum_y[k] + problem.y[i];
  }
  // Column by column for contiguous reads of x.
  for (std::size_t j = 0; j < pz; ++j) {
    const double* xj = problem.x + offset(0, j, nz);
    double* aj = st.sum_x.data() + offset(0, j, m);
    for (std::size_t i = 0; i < nz; ++i) {
      const int k = index[i];
      if (k >= 0) aj[k] = aj[k] + xj[i];
    }
  }
}

void classify_sizes(LmmStatistics& st) {
  st.distinct_size = st.size;
  std::sort(st.distinct_size.begin(), st.distinct_size.end());
  st.distinct_size.erase(std::unique(st.distinct_size.begin(), st.distinct_size.end()),
                         st.distinct_size.end());
  st.size_class.resize(st.size.size());
  for (std::size_t k = 0; k < st.size.size(); ++k)
    st.size_class[k] = static_cast<int>(
        std::lower_bound(st.distinct_size.begin(), st.distinct_size.end(), st.size[k]) -
        st.distinct_size.begin());
}

void fill_downdate_rows(LmmStatistics& st) {
  const int p = st.p;
  const std::size_t m = st.code.size();
  if (p >= std::numeric_limits<int>::max() - 64) return;  // p + 1 and its padding must fit
  st.downdate_stride = weighted_downdate_stride(p + 1);
  const std::size_t ld = static_cast<std::size_t>(st.downdate_stride);
  st.downdate_rows.assign(m * ld, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    double* row = st.downdate_rows.data() + k * ld;
    for (std::size_t r = 0; r < static_cast<std::size_t>(p); ++r)
      row[r] = st.sum_x[k + r * m];
    row[p] = st.sum_y[k];
  }
}

LmmStatistics lmm_statistics(const LmmProblem& problem) {
  LmmStatistics st;
  st.n = problem.n;
  st.p = problem.p;
  st.n_groups = problem.n_groups;
  const std::size_t pz = static_cast<std::size_t>(problem.p);
  st.xtx.resize(pz * pz);
  st.xty.resize(pz);
  if (static_cast<std::int64_t>(problem.n_groups) <= problem.n)
    statistics_by_code_table(problem, st);
  else
    statistics_by_sorting(problem, st);
  classify_sizes(st);
  fill_downdate_rows(st);
  return st;
}

// x - (+0.0) is x for every double (-0.0 and NaN included), so a term that
// is +0.0 can be left unapplied without changing a bit.
inline bool is_plus_zero(double t) { return t == 0.0 && !std::signbit(t); }

// The profiled likelihood at the variance ratio `theta`, treating groups
// 0 .. n_groups-1 in increasing order. The empty groups are not stored: all
// of them share d = 0*theta + 1, w = theta/d and the update terms (0*w)*0
// and (w*0)*0. For a finite theta >= 0 these terms are +0.0 (see
// is_plus_zero); for an infinite or NaN theta they are NaN, and so is ln d.
// Applying such a term twice gives what applying it once gives (a NaN stays
// that NaN), so a run of consecutive empty groups acts as one empty group at
// the run's place in the order; that reproduces the group by group
// evaluation bit for bit.
LmmFit lmm_profile_core(const LmmStatistics& st, double theta) {
  const int p = st.p;
  LmmFit fit;
  fit.beta.assign(static_cast<std::size_t>(p), 0.0);
  fit.sigma_e2 = std::numeric_limits<double>::quiet_NaN();
  fit.loglik = std::numeric_limits<double>::quiet_NaN();

  const std::size_t m = st.code.size();
  const std::size_t pz = static_cast<std::size_t>(p);
  // Empty-group runs: run_before[k] for the run just before occurring group k,
  // run_before[m] for the run after the last one.
  std::vector<char> run_before(m + 1, 0);
  std::int64_t next = 0;  // the code that follows the previous group
  for (std::size_t k = 0; k < m; ++k) {
    run_before[k] = st.code[k] > next;
    next = static_cast<std::int64_t>(st.code[k]) + 1;
  }
  run_before[m] = next < static_cast<std::int64_t>(st.n_groups);

  const double d_empty = 0.0 * theta + 1.0;
  const double w_empty = theta / d_empty;
  const double log_d_empty = std::log(d_empty);
  const double term_ab_empty = (0.0 * w_empty) * 0.0;
  const double term_q_empty = (w_empty * 0.0) * 0.0;
  const bool apply_ab_empty = w_empty != 0.0 && !is_plus_zero(term_ab_empty);
  const bool apply_q_empty = w_empty != 0.0 && !is_plus_zero(term_q_empty);

  // Weights and log_det_h = ln |H|; w and ln d once per distinct group size
  // (the same d, so the same values).
  std::vector<double> w(m);
  std::vector<double> class_log_d(st.distinct_size.size());
  std::vector<double> class_w(st.distinct_size.size());
  for (std::size_t c = 0; c < class_log_d.size(); ++c) {
    const double d = static_cast<double>(st.distinct_size[c]) * theta + 1.0;
    class_log_d[c] = std::log(d);
    class_w[c] = theta / d;
  }
  double log_det_h = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    if (run_before[k]) log_det_h = log_det_h + log_d_empty;
    const int c = st.size_class[k];
    w[k] = class_w[c];
    log_det_h = log_det_h + class_log_d[c];
  }
  if (run_before[m]) log_det_h = log_det_h + log_d_empty;

  // A = X'H^-1 X, b = X'H^-1 y, q = y'H^-1 y. Each entry takes the groups in
  // increasing order; a group whose weight is exactly zero is skipped (NaN
  // is not zero).
  std::vector<double> a(st.xtx);
  std::vector<double> b(st.xty);
  double q = st.yty;
  const std::size_t pp = pz * pz;
  // m <= n, so it fits the kernel's int count.
  if (st.downdate_stride > 0 && !apply_ab_empty && !apply_q_empty && m > 0) {
    // No empty-group term to apply: A, b and q are the blocks of one
    // augmented matrix, each entry updated by (z_kr * w_k) * z_kc in group
    // order, as below (w_k * s_k equals s_k * w_k: w_k is finite here).
    const std::size_t ld = static_cast<std::size_t>(st.downdate_stride);
    std::vector<double> augmented(ld * (pz + 1), 0.0);
    for (std::size_t c = 0; c < pz; ++c) {
      for (std::size_t r = 0; r < pz; ++r) augmented[c * ld + r] = st.xtx[c * pz + r];
      augmented[c * ld + pz] = st.xty[c];
    }
    for (std::size_t r = 0; r < pz; ++r) augmented[pz * ld + r] = st.xty[r];
    augmented[pz * ld + pz] = st.yty;
    weighted_downdate(st.downdate_rows.data(), w.data(), static_cast<int>(m), p + 1,
                      st.downdate_stride, augmented.data());
    for (std::size_t c = 0; c < pz; ++c)
      for (std::size_t r = 0; r < pz; ++r) a[c * pz + r] = augmented[c * ld + r];
    for (std::size_t r = 0; r < pz; ++r) b[r] = augmented[pz * ld + r];
    q = augmented[pz * ld + pz];
  } else {
    std::vector<double> weighted_row(pz);  // a_gr * w_g of the current group
    for (std::size_t k = 0; k <= m; ++k) {
      if (run_before[k]) {
        if (apply_ab_empty) {
          for (std::size_t e = 0; e < pp; ++e) a[e] = a[e] - term_ab_empty;
          for (std::size_t r = 0; r < pz; ++r) b[r] = b[r] - term_ab_empty;
        }
        if (apply_q_empty) q = q - term_q_empty;
      }
      if (k == m) break;
      const double wk = w[k];
      if (wk == 0.0) continue;
      for (std::size_t r = 0; r < pz; ++r) weighted_row[r] = st.sum_x[offset(k, r, m)] * wk;
      for (std::size_t c = 0; c < pz; ++c) {
        const double ac = st.sum_x[offset(k, c, m)];
        double* col = a.data() + offset(0, c, pz);
        for (std::size_t r = 0; r < pz; ++r) col[r] = col[r] - weighted_row[r] * ac;
      }
      const double sk = st.sum_y[k];
      for (std::size_t r = 0; r < pz; ++r) b[r] = b[r] - weighted_row[r] * sk;
      q = q - (wk * sk) * sk;
    }
  }

  if (cholesky_factor(a.data(), p) != 0) return fit;
  std::vector<double> u(b);
  cholesky_solve(a.data(), p, u.data());

  double residual_form = q;
  for (std::size_t k = 0; k < pz; ++k) residual_form = residual_form - u[k] * b[k];
  // An exact fit (or cancellation below zero, or NaN) still needs a finite
  // log-likelihood.
  if (!(residual_form > 0.0)) residual_form = 1e-12;
  const double nd = static_cast<double>(st.n);
  const double sigma_e2 = residual_form / nd;
  const double half_n = -0.5 * nd;
  // 1.8378770664093453 is ln(2 pi) as a double.
  fit.loglik = 1.8378770664093453 * half_n + std::log(sigma_e2) * half_n -
               0.5 * log_det_h + half_n;
  fit.sigma_e2 = sigma_e2;
  fit.beta.swap(u);
  fit.ok = true;
  return fit;
}

}  // namespace

LmmProfile lmm_profile_search(const LmmProblem& problem, const double* log_theta,
                              std::int64_t grid_size) {
  LmmProfile best;
  // With no rows X'X is all zeros and the fit at theta = 0 fails at its first
  // pivot; answering before p * p doubles are allocated keeps a design of no
  // rows and very many columns from exhausting memory.
  if (problem.n == 0 && problem.p > 0) return best;

  const LmmStatistics st = lmm_statistics(problem);
  best.fit = lmm_profile_core(st, 0.0);
  if (!best.fit.ok) return best;
  for (std::int64_t v = 0; v < grid_size; ++v) {
    const double theta = std::exp(log_theta[v]);
    LmmFit candidate = lmm_profile_core(st, theta);
    if (candidate.ok && candidate.loglik > best.fit.loglik) {
      best.fit.beta.swap(candidate.beta);
      best.fit.sigma_e2 = candidate.sigma_e2;
      best.fit.loglik = candidate.loglik;
      best.theta = theta;
    }
  }
  best.sigma_b2 = best.fit.sigma_e2 * best.theta;
  return best;
}

}  // namespace velquor

SEXP lmm_profile_cpp(velquor::DoubleMatrix x, velquor::DoubleVector y,
                     velquor::IntVector group, int n_groups,
                     velquor::DoubleVector log_theta) {
  if (y.size != x.nrow || group.size != x.nrow || n_groups < 2)
    return velquor::status_list();
  const velquor::LmmProblem problem{x.data, x.nrow, x.ncol, y.data, group.data, n_groups};
  return velquor::lmm_profile_list(
      velquor::lmm_profile_search(problem, log_theta.data, log_theta.size));
}
