// The contract between the kernel wrappers (dense.cpp, banded.cpp) and the
// code paths (paths.cpp): the job of a cross-product pass, the table of
// functions every path provides, and what a path defines before its bodies
// are compiled. Which path runs is decided in dispatch.cpp. No R.
//
// A path is one namespace in paths.cpp that defines
//   kLanes, kRegisters  doubles per vector, vector registers of the set
//   Vec                 a vector of kLanes doubles, with vzero, vset, vload,
//                       vstore (unaligned), vadd, vsub, vmul, vdiv, vmin and
//                       vsel_nonzero(x, a, b) (a where x != 0, else b)
//   copy_panel          rows of the job's columns into a row-major panel
//   kSmallCols, small_cross
//                       the path's own pass for at most kSmallCols columns,
//                       which copies no panel (kSmallCols 0: none)
// then includes path_bodies.h, and its table is VELQUOR_PATH_KERNELS(ns).
// Adding a path (say, for ARM) is that namespace and its table in
// paths.cpp, the table's declaration below, a KernelPath name in dense.h and
// one row in dispatch.cpp; no body changes.
#ifndef VELQUOR_KERNEL_PATHS_H
#define VELQUOR_KERNEL_PATHS_H

#include <cstddef>

// The x86 paths need GCC or Clang on x86-64 (target attributes and the CPU
// test). Windows is left out: its GCC does not align spilled 32- and 64-byte
// vectors on the stack.
#if (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__amd64__)) && !defined(_WIN32)
#define VELQUOR_X86_PATHS 1
#else
#define VELQUOR_X86_PATHS 0
#endif

namespace velquor {

// One pass over the columns of an augmented matrix Z (n_cols columns of n
// rows): sums[j * stride + k] += Z(i, k) * Z(i, j) for k <= j, rows i in
// increasing order, plus the optional sum of one column and the sums of the
// rows by group.
struct CrossJob {
  const double* const* cols;  // the n_cols columns, n rows each
  int n_cols;
  int n;
  int stride;      // of the panel rows and the sums: n_cols rounded up to 8
  int panel_rows;  // rows per panel
  double* panel;   // panel_rows * stride doubles, padding columns zero;
                   // null for a small pass
  double* sums;    // stride * stride cross-product sums, zero on entry
  bool small_pass;  // see takes_small_pass
  bool want_cross;
  bool only_last;  // only column n_cols - 1 against columns 0 .. n_cols - 1
  const double* column_to_sum;  // may be null; else its n values are added
  double* column_sum;           // in row order into *column_sum
  const int* group;  // may be null; else n group codes
  int n_groups;
  int* sizes;           // rows per group, zero on entry
  double* group_sums;   // n_groups rows of stride sums, zero on entry
};

// Whether a pass goes to the path's small pass, which reads the columns in
// place, instead of copying row panels. The one place this is decided: the
// wrapper allocates a panel only when it is false, and the path's cross_pass
// reads job.small_pass.
inline bool takes_small_pass(int n_cols, bool want_cross, bool only_last,
                             int small_cols) {
  return n_cols <= small_cols && want_cross && !only_last;
}

// The functions of one path, by what they compute.
typedef void CrossPass(const CrossJob& job);
// rss = sum of (y_i - x_i'beta)^2 and, when tss is not null, tss = sum of
// (y_i - mean_y)^2, rows in order.
typedef void ResidualAndTotal(const double* x, int n, int p,
                              const double* beta, const double* y,
                              double mean_y, double* rss, double* tss);
// rss[t] for the m columns of the p x m matrix beta.
typedef void ResidualSums(const double* x, int n, int p, const double* beta,
                          int m, const double* y, double* rss);
// rss[t] over row bands, for coefficients held across the rows of
// beta_rows (p rows, stride wide, stride a multiple of kLanes).
typedef void BandResidualSums(const double* x, int n, const int* lo,
                              const int* hi, const double* beta_rows,
                              std::ptrdiff_t stride, const double* y,
                              double* rss);
// Cholesky factor in place, optionally within the envelope `first`.
typedef int CholeskyFactor(double* a, int p, const int* first);
// Forward and back substitution, optionally within the envelope `last`.
typedef void CholeskySolve(const double* l, int p, double* b,
                           const int* last);
// Solves for the `cols` right-hand sides held row-major in rows (p rows,
// stride wide); returns false when an envelope was given and some value was
// not finite.
typedef bool CholeskySolveRows(const double* l, int p, double* rows,
                               std::ptrdiff_t stride, int cols,
                               bool trace_only, const int* first,
                               const int* last);
typedef void WeightedDowndate(const double* z, const double* w, int count,
                              int n_cols, std::ptrdiff_t stride, double* m);
typedef bool AllFinite(const double* v, std::size_t count);
typedef void ScaleAdd(const double* s, double c, const double* b,
                      std::size_t count, double* out);
// lo and hi (as doubles) of the rows i0 .. i0 + rows - 1 of x.
typedef void RowBandScan(const double* x, std::ptrdiff_t n, int p,
                         std::ptrdiff_t i0, int rows, double* lo, double* hi);

struct Kernels {
  CrossPass* cross_pass;
  ResidualAndTotal* residual_and_total;
  ResidualSums* residual_sums;
  BandResidualSums* band_residual_sums;
  CholeskyFactor* cholesky_factor;
  CholeskySolve* cholesky_solve;
  CholeskySolveRows* cholesky_solve_rows;
  WeightedDowndate* weighted_downdate;
  AllFinite* all_finite;
  ScaleAdd* scale_add;
  RowBandScan* row_band_scan;
  int lanes;       // doubles per vector
  int small_cols;  // passes over at most this many columns may be small
};

#define VELQUOR_PATH_KERNELS(ns)                                            \
  {                                                                         \
    ns::cross_pass, ns::residual_and_total, ns::residual_sums,              \
        ns::band_residual_sums, ns::crout_factor, ns::forward_back_solve,   \
        ns::solve_block, ns::downdate, ns::finite, ns::scaled_add,          \
        ns::row_band_scan, ns::kLanes, ns::kSmallCols                       \
  }

// The tables of the compiled paths (paths.cpp).
extern const Kernels kPortableKernels;
#if VELQUOR_X86_PATHS
extern const Kernels kSse2Kernels;
extern const Kernels kAvx2Kernels;
extern const Kernels kAvx512Kernels;
#endif

// The table of the path in use (dispatch.cpp).
const Kernels& active_kernels();

inline std::size_t round_up(std::size_t v, std::size_t to) {
  return (v + to - 1) / to * to;
}

}  // namespace velquor

#endif
