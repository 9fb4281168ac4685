// The dense kernels: Cholesky factorization and solves, the cross-product
// and residual passes over a design, and the variants that leave out
// exact-zero terms. Plain C++ on column-major arrays; no R. This header is
// the whole interface; the layout behind it:
//   dense.cpp          these functions, each setting up its job for the path
//   banded.cpp         the band and envelope variants ("Exact zeros" below)
//   dispatch.cpp       which code path runs, and why
//   kernel_paths.h     what a path provides: the job record, the table
//   paths.cpp          one namespace per instruction set, its table
//   path_bodies.h      the bodies compiled once per path: body_cross.h
//                      (X'X, X'y, group sums), body_residual.h,
//                      body_cholesky.h, body_vector.h
//
// Exact order. Every sum runs one term at a time in increasing index order
// from 0.0, as in the plain loop that defines it, and a multiply is never
// fused with an add (exact_fp.h). Speed comes only from computing many
// independent sums at once (row panels copied into cache, column blocks,
// vectors across entries, fused passes), so every kernel gives the same bits
// as its plain loop on every code path. Scratch memory that cannot be had
// raises std::bad_alloc.
#ifndef VELQUOR_DENSE_H
#define VELQUOR_DENSE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velquor {

// ---- Cholesky factorization and solves.

// Factors the symmetric p x p matrix in `a` (only its diagonal and lower
// triangle are read) into L with A = L L', in place. Returns 0 on success and
// -1 at the first pivot that is not positive; columns before it then hold L,
// the rest are as given.
int cholesky_factor(double* a, int p);

// Solves L L' x = b with the factor left by cholesky_factor; b becomes x.
void cholesky_solve(const double* l, int p, double* b);

// Sum over i = 0 .. p-1, in this order from 0.0, of entry i of the solution
// of L L' z = (column i of the p x p matrix b): the trace of A^-1 B, every
// solve done exactly as cholesky_solve would. b is read only.
double cholesky_solve_trace(const double* l, int p, const double* b);

// ---- Cross-products and residual passes.

// Scratch arrays that a caller making many small passes (the batch fit)
// reuses, so that no pass allocates. Kernels given null use their own.
struct Workspace {
  std::vector<double> panel;
  std::vector<double> acc;
};

// One pass over x (n x p) and y (n, may be null when only xtx is wanted):
// xtx = X'X (p x p, both triangles), xty = X'y (products x_ij * y_i),
// yty = sum y_i * y_i and sum_y = sum y_i, every sum over the rows in
// increasing order from 0.0. Each output may be null, and then is not
// computed.
void cross_products(const double* x, int n, int p, const double* y,
                    double* xtx, double* xty, double* yty, double* sum_y,
                    Workspace* ws = nullptr);

// The same pass with the products y_i * x_ij for xty, and the statistics of
// groups: for every row i in increasing order whose code g = group[i] lies in
// 0 .. n_groups-1, sizes[g] += 1, sum_y[g] += y_i and, for every column j,
// sum_x[g + j * n_groups] += x_ij. The group arrays start at zero; rows with
// other codes count only in the cross-products. xtx, xty and yty must not be
// null; y must not be null. With a null group (and n_groups 0) only the
// cross-products are made.
void group_cross_products(const double* x, int n, int p, const double* y,
                          const int* group, int n_groups, double* xtx,
                          double* xty, double* yty, int* sizes, double* sum_y,
                          double* sum_x);

// rss = sum over rows i of (y_i - sum_j x_ij beta_j)^2, the inner sum over j
// and the outer over i, both in increasing order from 0.0, and in the same
// pass tss = sum over i of (y_i - mean_y)^2.
void residual_and_total_squares(const double* x, int n, int p,
                                const double* beta, const double* y,
                                double mean_y, double* rss, double* tss);

// rss[t] = the rss of residual_and_total_squares for each of the m
// coefficient vectors held as the columns of the p x m matrix beta, in one
// pass over x.
void residual_sums_of_squares(const double* x, int n, int p,
                              const double* beta, int m, const double* y,
                              double* rss);

// ---- Vector helpers and the mixed model's downdate.

// Whether no entry of v[0 .. count) is infinite or NaN.
bool all_finite(const double* v, std::size_t count);

// out[k] = s[k] * c + b[k] for k < count, the product first.
void scale_add(const double* s, double c, const double* b, std::size_t count,
               double* out);

// The row stride that weighted_downdate wants for n_cols columns: a
// multiple of the vector width of the kernel path in use.
int weighted_downdate_stride(int n_cols);

// m(r, c) = m(r, c) - (z_k(r) * w[k]) * z_k(c), for every r < stride and
// c < n_cols, over k = 0 .. count - 1 in increasing order, leaving out each
// k whose weight is exactly zero. z holds row k at z + k * stride; m is
// column-major, its columns stride = weighted_downdate_stride(n_cols) apart.
void weighted_downdate(const double* z, const double* w, int count,
                       int n_cols, int stride, double* m);

// Asks the memory system for up to the first 32 KiB of [p, p + bytes) ahead
// of its use: a caller about to walk many small arrays (the batch) overlaps
// fetching the next one with work on the current one. A hint only.
void prefetch_range(const void* p, std::size_t bytes);

// ---- Exact zeros
//
// A term of a sum that is a product of an exact zero and a finite number is
// itself a zero, and adding (or subtracting) a zero leaves a running sum
// unchanged, bits included, as long as that sum is not -0. Every sum here
// starts at +0 or at a value that is not -0, and rounding to nearest never
// turns it into -0, so such terms may be left out. The kernels below do that
// for designs whose rows are zero outside a band (B-spline bases) and for
// factors whose rows start late (banded penalized matrices), and say when
// the values are not all finite, so that a caller can take the full path.

// Row bands of the n x p design x: every entry of row i outside columns
// lo[i] .. hi[i] is zero (a row of zeros has lo[i] = 0, hi[i] = -1). Returns
// false, leaving lo and hi partly filled, once the bands of the rows seen so
// far hold more than max_total entries.
bool row_bands(const double* x, int n, int p, std::int64_t max_total, int* lo,
               int* hi);

// xtx and xty from the bands of row_bands. When y and the diagonal of xtx
// are finite (so is then every entry of x) they are the ones cross_products
// gives: the terms left out are products of an exact zero and a finite
// number. Otherwise the caller must use cross_products.
void band_cross_products(const double* x, int n, int p, const double* y,
                         const int* lo, const int* hi, double* xtx,
                         double* xty);

// residual_sums_of_squares from the bands of row_bands; every coefficient
// must be finite.
void band_residual_sums_of_squares(const double* x, int n, int p,
                                   const int* lo, const int* hi,
                                   const double* beta, int m, const double* y,
                                   double* rss);

// Envelope of the lower triangle of the p x p matrix a: row i has no
// nonzero left of column first[i] (at most i; first[] does not decrease),
// and last[k] is the last row whose envelope reaches column k. The Cholesky
// factor has no nonzero outside the envelope of its matrix.
void lower_envelope(const double* a, int p, int* first, int* last);

// cholesky_factor with the envelope of lower_envelope, for a matrix with no
// -0 entry (a running sum that starts at -0 would keep it where the full
// sum turns it into +0). When it succeeds and the factor is all finite, the
// factor is the one cholesky_factor gives; otherwise the caller must
// refactor with cholesky_factor.
int cholesky_factor_envelope(double* a, int p, const int* first);

// cholesky_solve for a finite factor of that envelope, given its `last`
// (column k of the factor is zero below row last[k]). Returns false, and
// then b must be solved again with cholesky_solve, unless the solution is
// finite without zeros: only then is it certainly the one cholesky_solve
// gives.
bool cholesky_solve_envelope(const double* l, int p, double* b,
                             const int* last);

// cholesky_solve_trace for a finite factor of that envelope and a finite
// symmetric b, with bt as scratch. Returns false, and then *trace is not the
// trace, when some value was not finite.
bool cholesky_solve_trace_envelope(const double* l, int p, const double* b,
                                   const int* first, const int* last,
                                   std::vector<double>& bt, double* trace);

// ---- Code paths (dispatch.cpp). All give identical bits; the widest one the
// CPU offers is used unless the environment variable VELQUOR_KERNEL (read
// once) names another one that it offers: "portable", "sse2", "avx2" or
// "avx512".
enum KernelPath { kPathPortable = 0, kPathSse2 = 1, kPathAvx2 = 2, kPathAvx512 = 3 };
const int kPathCount = 4;

bool kernel_path_available(int path);
// The path in use.
int kernel_path();
// Switches to `path` if the CPU offers it and returns whether it did; used by
// the kernel tests to run every path in one process.
bool set_kernel_path(int path);
const char* kernel_path_name(int path);

// ---- Used only by the kernel tests, as plain entry points to the passes
// above; no routine calls them.

// Solves L L' x = b for the m columns of the p x m column-major matrix b,
// each column exactly as cholesky_solve would.
void cholesky_solve_many(const double* l, int p, double* b, int m);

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
