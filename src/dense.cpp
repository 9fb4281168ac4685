// The dense kernels of dense.h: each wrapper sets up its job and hands it to
// the path in use (dispatch.cpp), whose bodies are compiled once per
// instruction set (paths.cpp, path_bodies.h). X'X, X'y and the group sums
// are formed by run_cross below and the cross_pass of the path
// (body_cross.h). The band and envelope variants are in banded.cpp.
#include "exact_fp.h"
#include "dense.h"
#include "kernel_paths.h"

#include <cstddef>
#include <new>
#include <vector>

namespace velquor {

namespace {

// Panels of about 24 KiB stay in the first-level cache while every tile
// sweeps them.
int panel_rows_for(int stride, int n) {
  int rows = 3072 / stride;
  if (rows < 16) rows = 16;
  rows -= rows % 4;
  return n < rows ? (n < 1 ? 1 : n) : rows;
}

// Runs the pass over the columns `cols` (n_cols of them, n_cols > 0) with
// the panel and the sums in ws, and the group sums, when group is not null,
// in *group_sums. Returns the stride of the sums: entry (k, j), k <= j, is
// at ws.acc[j * stride + k].
int run_cross(const double* const* cols, int n_cols, int n, bool want_cross,
              bool only_last, const double* column_to_sum, double* column_sum,
              Workspace& ws, const int* group = nullptr, int n_groups = 0,
              int* sizes = nullptr, std::vector<double>* group_sums = nullptr) {
  const Kernels& k = active_kernels();
  const int stride = static_cast<int>(round_up(n_cols < 1 ? 1 : n_cols, 8));
  const int rows = panel_rows_for(stride, n);
  const bool small = takes_small_pass(n_cols, want_cross, only_last, k.small_cols);
  if (!small) {
    const std::size_t panel_size = static_cast<std::size_t>(rows) * stride;
    if (ws.panel.size() < panel_size) ws.panel.resize(panel_size);
    // Padding columns must read as zero; the copies fill the others.
    if (n_cols < stride)
      for (int r = 0; r < rows; ++r) {
        double* row = ws.panel.data() + static_cast<std::size_t>(r) * stride;
        for (int c = n_cols; c < stride; ++c) row[c] = 0.0;
      }
  }
  ws.acc.assign(static_cast<std::size_t>(stride) * stride, 0.0);
  CrossJob job;
  job.cols = cols;
  job.n_cols = n_cols;
  job.n = n;
  job.stride = stride;
  job.panel_rows = rows;
  job.panel = small ? nullptr : ws.panel.data();
  job.sums = ws.acc.data();
  job.small_pass = small;
  job.want_cross = want_cross;
  job.only_last = only_last;
  job.column_to_sum = column_to_sum;
  job.column_sum = column_sum;
  job.group = group;
  job.n_groups = n_groups;
  job.sizes = sizes;
  job.group_sums = nullptr;
  if (group_sums != nullptr) {
    group_sums->assign(static_cast<std::size_t>(n_groups) * stride, 0.0);
    job.group_sums = group_sums->data();
  }
  if (n > 0) k.cross_pass(job);
  else if (column_sum != nullptr) *column_sum = 0.0;
  return stride;
}

// Right-hand sides transposed into rows of a multiple of the vector width,
// solved together, and (unless only the trace is wanted) copied back.
void solve_transposed(const double* l, int p, const double* b, int m,
                      std::vector<double>& bt, std::ptrdiff_t* stride_out,
                      bool trace_only) {
  const Kernels& k = active_kernels();
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(round_up(m, k.lanes));
  bt.assign(static_cast<std::size_t>(p) * stride, 0.0);
  for (int c = 0; c < m; ++c)
    for (int i = 0; i < p; ++i) bt[i * stride + c] = b[static_cast<std::ptrdiff_t>(c) * p + i];
  *stride_out = stride;
  k.cholesky_solve_rows(l, p, bt.data(), stride, static_cast<int>(stride), trace_only,
                        nullptr, nullptr);
}

}  // namespace

int cholesky_factor(double* a, int p) {
  if (p <= 0) return 0;
  return active_kernels().cholesky_factor(a, p, nullptr);
}

void cholesky_solve(const double* l, int p, double* b) {
  if (p <= 0) return;
  active_kernels().cholesky_solve(l, p, b, nullptr);
}

void cholesky_solve_many(const double* l, int p, double* b, int m) {
  if (p <= 0 || m <= 0) return;
  std::vector<double> bt;
  std::ptrdiff_t stride = 0;
  solve_transposed(l, p, b, m, bt, &stride, false);
  for (int c = 0; c < m; ++c)
    for (int i = 0; i < p; ++i) b[static_cast<std::ptrdiff_t>(c) * p + i] = bt[i * stride + c];
}

double cholesky_solve_trace(const double* l, int p, const double* b) {
  double trace = 0.0;
  if (p <= 0) return trace;
  std::vector<double> bt;
  std::ptrdiff_t stride = 0;
  solve_transposed(l, p, b, p, bt, &stride, true);
  for (int i = 0; i < p; ++i) trace = trace + bt[i * stride + i];
  return trace;
}

void cross_products(const double* x, int n, int p, const double* y,
                    double* xtx, double* xty, double* yty, double* sum_y,
                    Workspace* ws) {
  Workspace local;
  Workspace& w = ws != nullptr ? *ws : local;
  if (p < 0) p = 0;
  if (n < 0) n = 0;
  // The sums alone take (p + 1)^2 doubles: a p this large cannot be met,
  // and the column counts below must not overflow.
  if (p > (1 << 30)) throw std::bad_alloc();
  const bool with_y = xty != nullptr || yty != nullptr;
  const int n_cols = p + (with_y ? 1 : 0);
  // Columns X_0 .. X_{p-1}, then y: X'y comes out as x_ij * y_i. Small
  // designs (the batch) keep the column list on the stack.
  const double* few[32];
  std::vector<const double*> many;
  const double** cols = few;
  if (n_cols + 1 > 32) {
    many.resize(static_cast<std::size_t>(n_cols) + 1);
    cols = many.data();
  }
  for (int j = 0; j < p; ++j) cols[j] = x + static_cast<std::ptrdiff_t>(j) * n;
  if (with_y) cols[p] = y;
  const bool only_xty = xtx == nullptr && yty == nullptr && with_y;
  int stride = 8;
  if (n_cols > 0) {
    stride = run_cross(cols, n_cols, n, xtx != nullptr || yty != nullptr, only_xty,
                       sum_y != nullptr ? y : nullptr, sum_y, w);
  } else if (sum_y != nullptr) {
    // No cross-product wanted: only the sum.
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = s + y[i];
    *sum_y = s;
    return;
  }
  const double* sums = w.acc.data();
  if (xtx != nullptr)
    for (int j = 0; j < p; ++j)
      for (int k = 0; k <= j; ++k) {
        const double s = sums[static_cast<std::ptrdiff_t>(j) * stride + k];
        xtx[static_cast<std::ptrdiff_t>(j) * p + k] = s;
        xtx[static_cast<std::ptrdiff_t>(k) * p + j] = s;
      }
  if (with_y) {
    if (xty != nullptr)
      for (int k = 0; k < p; ++k) xty[k] = sums[static_cast<std::ptrdiff_t>(p) * stride + k];
    if (yty != nullptr) *yty = sums[static_cast<std::ptrdiff_t>(p) * stride + p];
  }
}

void group_cross_products(const double* x, int n, int p, const double* y,
                          const int* group, int n_groups, double* xtx,
                          double* xty, double* yty, int* sizes, double* sum_y,
                          double* sum_x) {
  if (p < 0) p = 0;
  if (n < 0) n = 0;
  if (n_groups < 0) n_groups = 0;
  if (p > (1 << 30)) throw std::bad_alloc();
  Workspace w;
  const int n_cols = p + 1;
  // y first, so that X'y comes out as y_i * x_ij and the group sums of y sit
  // in front of those of X.
  std::vector<const double*> cols(static_cast<std::size_t>(n_cols));
  cols[0] = y;
  for (int j = 0; j < p; ++j) cols[j + 1] = x + static_cast<std::ptrdiff_t>(j) * n;
  for (int g = 0; g < n_groups; ++g) sizes[g] = 0;
  std::vector<double> group_sums;
  const int stride = run_cross(cols.data(), n_cols, n, true, false, nullptr, nullptr, w,
                               group, n_groups, sizes, &group_sums);
  const double* sums = w.acc.data();
  *yty = sums[0];
  for (int j = 0; j < p; ++j) {
    xty[j] = sums[static_cast<std::ptrdiff_t>(j + 1) * stride];
    for (int k = 0; k <= j; ++k) {
      const double s = sums[static_cast<std::ptrdiff_t>(j + 1) * stride + k + 1];
      xtx[static_cast<std::ptrdiff_t>(j) * p + k] = s;
      xtx[static_cast<std::ptrdiff_t>(k) * p + j] = s;
    }
  }
  for (int g = 0; g < n_groups; ++g) {
    const double* row = group_sums.data() + static_cast<std::ptrdiff_t>(g) * stride;
    sum_y[g] = row[0];
    for (int j = 0; j < p; ++j)
      sum_x[g + static_cast<std::ptrdiff_t>(j) * n_groups] = row[j + 1];
  }
}

void residual_and_total_squares(const double* x, int n, int p,
                                const double* beta, const double* y,
                                double mean_y, double* rss, double* tss) {
  *rss = 0.0;
  *tss = 0.0;
  if (n <= 0) return;
  active_kernels().residual_and_total(x, n, p < 0 ? 0 : p, beta, y, mean_y, rss, tss);
}

void residual_sums_of_squares(const double* x, int n, int p,
                              const double* beta, int m, const double* y,
                              double* rss) {
  for (int t = 0; t < m; ++t) rss[t] = 0.0;
  if (n <= 0 || m <= 0) return;
  active_kernels().residual_sums(x, n, p < 0 ? 0 : p, beta, m, y, rss);
}

bool all_finite(const double* v, std::size_t count) {
  return active_kernels().all_finite(v, count);
}

void scale_add(const double* s, double c, const double* b, std::size_t count,
               double* out) {
  active_kernels().scale_add(s, c, b, count, out);
}

int weighted_downdate_stride(int n_cols) {
  return static_cast<int>(round_up(n_cols < 1 ? 1 : n_cols, active_kernels().lanes));
}

void weighted_downdate(const double* z, const double* w, int count, int n_cols,
                       int stride, double* m) {
  if (n_cols <= 0 || count <= 0) return;
  active_kernels().weighted_downdate(z, w, count, n_cols, stride, m);
}

void prefetch_range(const void* p, std::size_t bytes) {
#if defined(__GNUC__) || defined(__clang__)
  if (p == nullptr) return;
  if (bytes > 32768) bytes = 32768;
  const char* c = static_cast<const char*>(p);
  for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(c + k, 0, 3);
#else
  (void)p;
  (void)bytes;
#endif
}

// ---- Used only by the kernel tests (dense.h says so).

void cross_product(const double* x, int n, int p, double* xtx) {
  cross_products(x, n, p, nullptr, xtx, nullptr, nullptr, nullptr);
}

void cross_product_vector(const double* x, int n, int p, const double* y,
                          double* xty) {
  cross_products(x, n, p, y, nullptr, xty, nullptr, nullptr);
}

double residual_sum_of_squares(const double* x, int n, int p,
                               const double* beta, const double* y) {
  double rss = 0.0;
  if (n <= 0) return rss;
  active_kernels().residual_and_total(x, n, p < 0 ? 0 : p, beta, y, 0.0, &rss, nullptr);
  return rss;
}

}  // namespace velquor
