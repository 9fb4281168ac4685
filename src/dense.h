// Dense kernels: Cholesky factorization, triangular solves and the
// cross-product passes over a design. Plain C++ on column-major arrays; no R.
#ifndef VELQUOR_DENSE_H
#define VELQUOR_DENSE_H

#include <cstddef>

namespace velquor {

// Factors the symmetric p x p matrix in `a` (only its diagonal and lower
// triangle are read) into L with A = L L', in place. Returns 0 on success and
// -1 at the first pivot that is not positive; columns before it then hold L,
// the rest are as given.
int cholesky_factor(double* a, int p);

// Solves L L' x = b with the factor left by cholesky_factor; b becomes x.
void cholesky_solve(const double* l, int p, double* b);

// xtx (p x p, both triangles) = X'X of the n x p matrix x, every entry summed
// over the rows in increasing order from 0.0.
void cross_product(const double* x, int n, int p, double* xtx);

// xty (p) = X'y, each entry summed over the rows in increasing order.
void cross_product_vector(const double* x, int n, int p, const double* y,
                          double* xty);

// Sum over rows i of (y_i - sum_j x_ij beta_j)^2, the inner sum over j and
// the outer over i, both in increasing order from 0.0.
double residual_sum_of_squares(const double* x, int n, int p,
                               const double* beta, const double* y);

}  // namespace velquor

#endif
