// Dense kernels: Cholesky factorization, triangular solves, cross-products.
#include "exact_fp.h"
#include "dense.h"

#include <cmath>
#include <cstdint>

namespace velquor {

namespace {
// Offsets of matrix elements exceed 32 bits long before the counts do.
inline std::ptrdiff_t at(int i, int j, int ld) {
  return static_cast<std::ptrdiff_t>(j) * ld + i;
}
}  // namespace

int cholesky_factor(double* a, int p) {
  for (int j = 0; j < p; ++j) {
    double d = a[at(j, j, p)];
    for (int k = 0; k < j; ++k) d = d - a[at(j, k, p)] * a[at(j, k, p)];
    if (!(d > 0.0)) return -1;
    const double ljj = std::sqrt(d);
    a[at(j, j, p)] = ljj;
    // One reciprocal per column: the off-diagonal entries are multiplied by
    // it, never divided by the pivot, so the factor is reproducible exactly.
    const double r = 1.0 / ljj;
    for (int i = j + 1; i < p; ++i) {
      double s = a[at(i, j, p)];
      for (int k = 0; k < j; ++k) s = s - a[at(i, k, p)] * a[at(j, k, p)];
      a[at(i, j, p)] = s * r;
    }
    for (int i = 0; i < j; ++i) a[at(i, j, p)] = 0.0;
  }
  return 0;
}

void cholesky_solve(const double* l, int p, double* b) {
  for (int i = 0; i < p; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s = s - l[at(i, k, p)] * b[k];
    b[i] = s / l[at(i, i, p)];
  }
  for (int i = p - 1; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < p; ++k) s = s - l[at(k, i, p)] * b[k];
    b[i] = s / l[at(i, i, p)];
  }
}

void cross_product(const double* x, int n, int p, double* xtx) {
  for (int j = 0; j < p; ++j) {
    const double* xj = x + at(0, j, n);
    for (int k = 0; k <= j; ++k) {
      const double* xk = x + at(0, k, n);
      double s = 0.0;
      for (int i = 0; i < n; ++i) s = s + xk[i] * xj[i];
      xtx[at(k, j, p)] = s;
      xtx[at(j, k, p)] = s;
    }
  }
}

void cross_product_vector(const double* x, int n, int p, const double* y,
                          double* xty) {
  for (int j = 0; j < p; ++j) {
    const double* xj = x + at(0, j, n);
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = s + xj[i] * y[i];
    xty[j] = s;
  }
}

double residual_sum_of_squares(const double* x, int n, int p,
                               const double* beta, const double* y) {
  double rss = 0.0;
  for (int i = 0; i < n; ++i) {
    double fitted = 0.0;
    for (int j = 0; j < p; ++j) fitted = fitted + x[at(i, j, n)] * beta[j];
    const double e = y[i] - fitted;
    rss = rss + e * e;
  }
  return rss;
}

}  // namespace velquor
