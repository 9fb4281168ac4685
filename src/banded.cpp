// The kernels that leave out exact-zero terms (dense.h, "Exact zeros"): the
// row bands of a design with the cross-products and residual sums over them,
// and the envelope of a banded matrix with its Cholesky factor, solve and
// trace. Each says when its result may differ from the full kernel's, so that
// the caller can fall back to it.
#include "exact_fp.h"
#include "dense.h"
#include "kernel_paths.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velquor {

void lower_envelope(const double* a, int p, int* first, int* last) {
  for (int i = 0; i < p; ++i) {
    int f = i;
    for (int k = 0; k < i; ++k)
      if (a[static_cast<std::ptrdiff_t>(k) * p + i] != 0.0) {
        f = k;
        break;
      }
    first[i] = f;
    last[i] = i;
  }
  // Lowered to the smallest start of the rows below, so that first[] does
  // not decrease: an earlier start only takes in more zeros.
  for (int i = p - 2; i >= 0; --i)
    if (first[i + 1] < first[i]) first[i] = first[i + 1];
  // Column k of L reaches down to the last row whose envelope starts at or
  // before k.
  for (int i = 0; i < p; ++i)
    for (int k = first[i]; k < i; ++k)
      if (last[k] < i) last[k] = i;
}

int cholesky_factor_envelope(double* a, int p, const int* first) {
  if (p <= 0) return 0;
  return active_kernels().cholesky_factor(a, p, first);
}

bool cholesky_solve_envelope(const double* l, int p, double* b,
                             const int* last) {
  if (p <= 0) return true;
  active_kernels().cholesky_solve(l, p, b, last);
  // A zero of the solution may differ in sign from the full solve (a back
  // substitution can start at -0); any other value is the same.
  if (!all_finite(b, static_cast<std::size_t>(p))) return false;
  for (int i = 0; i < p; ++i)
    if (b[i] == 0.0) return false;
  return true;
}

bool cholesky_solve_trace_envelope(const double* l, int p, const double* b,
                                   const int* first, const int* last,
                                   std::vector<double>& bt, double* trace) {
  *trace = 0.0;
  if (p <= 0) return true;
  const Kernels& k = active_kernels();
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(round_up(p, k.lanes));
  bt.resize(static_cast<std::size_t>(p) * stride);
  // b is symmetric: row i of the transposed block is column i of b.
  for (int i = 0; i < p; ++i) {
    double* row = bt.data() + i * stride;
    std::memcpy(row, b + static_cast<std::ptrdiff_t>(i) * p, sizeof(double) * p);
    for (std::ptrdiff_t c = p; c < stride; ++c) row[c] = 0.0;
  }
  if (!k.cholesky_solve_rows(l, p, bt.data(), stride, static_cast<int>(stride), true, first, last))
    return false;
  // Zeros of the solutions may differ in sign from the full solves, which
  // leaves this sum, never -0, as it is.
  double t = 0.0;
  for (int i = 0; i < p; ++i) t = t + bt[i * stride + i];
  *trace = t;
  return true;
}

bool row_bands(const double* x, int n, int p, std::int64_t max_total, int* lo,
               int* hi) {
  const int block = 256;
  const Kernels& k = active_kernels();
  std::int64_t total = 0;
  alignas(64) double l[block], h[block];
  for (int i0 = 0; i0 < n; i0 += block) {
    const int rows = n - i0 < block ? n - i0 : block;
    k.row_band_scan(x, n, p, i0, rows, l, h);
    for (int r = 0; r < rows; ++r) {
      // A row of zeros has the empty band lo = 0, hi = -1.
      const int a = h[r] < 0.0 ? 0 : static_cast<int>(l[r]);
      const int b = static_cast<int>(h[r]);
      lo[i0 + r] = a;
      hi[i0 + r] = b;
      total += b - a + 1;
    }
    if (total > max_total) return false;
  }
  return true;
}

void band_cross_products(const double* x, int n, int p, const double* y,
                         const int* lo, const int* hi, double* xtx,
                         double* xty) {
  const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
  // Upper triangle first: acc(k, j), k <= j, at xtx[j * p + k].
  for (std::size_t k = 0; k < pp; ++k) xtx[k] = 0.0;
  for (int k = 0; k < p; ++k) xty[k] = 0.0;
  for (int i = 0; i < n; ++i) {
    const double yi = y[i];
    for (int j = lo[i]; j <= hi[i]; ++j) {
      const double xj = x[static_cast<std::ptrdiff_t>(j) * n + i];
      double* acc = xtx + static_cast<std::ptrdiff_t>(j) * p;
      for (int k = lo[i]; k <= j; ++k)
        acc[k] = acc[k] + x[static_cast<std::ptrdiff_t>(k) * n + i] * xj;
      xty[j] = xty[j] + xj * yi;
    }
  }
  for (int j = 0; j < p; ++j)
    for (int k = 0; k < j; ++k)
      xtx[static_cast<std::ptrdiff_t>(k) * p + j] = xtx[static_cast<std::ptrdiff_t>(j) * p + k];
}

void band_residual_sums_of_squares(const double* x, int n, int p,
                                   const int* lo, const int* hi,
                                   const double* beta, int m, const double* y,
                                   double* rss) {
  if (m <= 0) return;
  const Kernels& k = active_kernels();
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(round_up(m, k.lanes));
  std::vector<double> bt(static_cast<std::size_t>(p < 1 ? 1 : p) * stride, 0.0);
  std::vector<double> acc(static_cast<std::size_t>(stride), 0.0);
  for (int t = 0; t < m; ++t)
    for (int j = 0; j < p; ++j) bt[j * stride + t] = beta[static_cast<std::ptrdiff_t>(t) * p + j];
  if (n > 0) k.band_residual_sums(x, n, lo, hi, bt.data(), stride, y, acc.data());
  for (int t = 0; t < m; ++t) rss[t] = acc[t];
}

}  // namespace velquor
