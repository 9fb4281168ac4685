// Dense kernels: Cholesky factorization, triangular solves, cross-products
// and fitted-value passes, with one body (dense_paths.h) compiled for each
// instruction set and chosen once at run time.
#include "exact_fp.h"
#include "dense.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

// Wider paths need GCC or Clang on x86-64 (target attributes and the CPU
// test). Windows is left out: its GCC does not align spilled 32- and 64-byte
// vectors on the stack.
#if (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__amd64__)) && !defined(_WIN32)
#define VELQUOR_X86_PATHS 1
#include <immintrin.h>
#else
#define VELQUOR_X86_PATHS 0
#endif

namespace velquor {

namespace {

// One pass over the columns of an augmented matrix Z (pc columns of n rows):
// acc[j * ld + k] += Z(i, k) * Z(i, j) for k <= j, rows in order, plus the
// optional sum of one column and group sums of the rows.
struct CrossJob {
  const double* const* cols;
  int pc;
  int n;
  int ld;          // row stride of the panel and accumulators, multiple of 8
  int panel_rows;  // rows per panel
  double* panel;   // panel_rows * ld doubles, padding columns zero
  double* acc;     // ld * ld accumulators, zero on entry
  bool want_cross;
  bool only_last;  // only column pc - 1 against columns 0 .. pc - 1
  const double* sum_src;
  double* sum_out;
  const int* group;
  int n_groups;
  int* sizes;
  double* gacc;  // n_groups rows of ld sums
};

// Elementwise 4-wide vector in plain C++, for any compiler and machine.
namespace path_portable {
const int W = 4;
const int kRegisters = 16;
struct vd {
  double v[W];
};
inline vd vzero() { vd r; for (int t = 0; t < W; ++t) r.v[t] = 0.0; return r; }
inline vd vset(double x) { vd r; for (int t = 0; t < W; ++t) r.v[t] = x; return r; }
inline vd vload(const double* p) { vd r; for (int t = 0; t < W; ++t) r.v[t] = p[t]; return r; }
inline void vstore(double* p, const vd& a) { for (int t = 0; t < W; ++t) p[t] = a.v[t]; }
inline vd vadd(const vd& a, const vd& b) { vd r; for (int t = 0; t < W; ++t) r.v[t] = a.v[t] + b.v[t]; return r; }
inline vd vsub(const vd& a, const vd& b) { vd r; for (int t = 0; t < W; ++t) r.v[t] = a.v[t] - b.v[t]; return r; }
inline vd vmul(const vd& a, const vd& b) { vd r; for (int t = 0; t < W; ++t) r.v[t] = a.v[t] * b.v[t]; return r; }
inline vd vdiv(const vd& a, const vd& b) { vd r; for (int t = 0; t < W; ++t) r.v[t] = a.v[t] / b.v[t]; return r; }
inline vd vmin(const vd& a, const vd& b) { vd r; for (int t = 0; t < W; ++t) r.v[t] = a.v[t] < b.v[t] ? a.v[t] : b.v[t]; return r; }
inline vd vsel_nonzero(const vd& x, const vd& a, const vd& b) { vd r; for (int t = 0; t < W; ++t) r.v[t] = x.v[t] != 0.0 ? a.v[t] : b.v[t]; return r; }
inline void copy_panel(const double* const* cols, int pc, std::ptrdiff_t i0,
                       int rows, double* buf, int ld) {
  for (int c = 0; c < pc; ++c) {
    const double* src = cols[c] + i0;
    for (int r = 0; r < rows; ++r) buf[static_cast<std::ptrdiff_t>(r) * ld + c] = src[r];
  }
}
const int kSmallCols = 0;
inline bool small_cross(const CrossJob&) { return false; }
#include "dense_paths.h"
}  // namespace path_portable

#if VELQUOR_X86_PATHS

namespace transpose_sse2 {
// Columns [c, pc) of a panel, two at a time as 2 x 2 blocks (two rows of two
// columns become two columns of two rows), then a last one alone; only
// copies, no arithmetic.
inline void copy_pairs(const double* const* cols, int c, int pc,
                       std::ptrdiff_t i0, int rows, double* buf, int ld) {
  for (; c + 2 <= pc; c += 2) {
    const double* a = cols[c] + i0;
    const double* b = cols[c + 1] + i0;
    int r = 0;
    for (; r + 2 <= rows; r += 2) {
      const __m128d va = _mm_loadu_pd(a + r), vb = _mm_loadu_pd(b + r);
      _mm_storeu_pd(buf + static_cast<std::ptrdiff_t>(r) * ld + c, _mm_unpacklo_pd(va, vb));
      _mm_storeu_pd(buf + static_cast<std::ptrdiff_t>(r + 1) * ld + c, _mm_unpackhi_pd(va, vb));
    }
    for (; r < rows; ++r) {
      buf[static_cast<std::ptrdiff_t>(r) * ld + c] = a[r];
      buf[static_cast<std::ptrdiff_t>(r) * ld + c + 1] = b[r];
    }
  }
  for (; c < pc; ++c) {
    const double* src = cols[c] + i0;
    for (int r = 0; r < rows; ++r) buf[static_cast<std::ptrdiff_t>(r) * ld + c] = src[r];
  }
}
}  // namespace transpose_sse2

namespace path_sse2 {
const int W = 2;
const int kRegisters = 16;
typedef __m128d vd;
inline vd vzero() { return _mm_setzero_pd(); }
inline vd vset(double x) { return _mm_set1_pd(x); }
inline vd vload(const double* p) { return _mm_loadu_pd(p); }
inline void vstore(double* p, vd a) { _mm_storeu_pd(p, a); }
inline vd vadd(vd a, vd b) { return _mm_add_pd(a, b); }
inline vd vsub(vd a, vd b) { return _mm_sub_pd(a, b); }
inline vd vmul(vd a, vd b) { return _mm_mul_pd(a, b); }
inline vd vdiv(vd a, vd b) { return _mm_div_pd(a, b); }
inline vd vmin(vd a, vd b) { return _mm_min_pd(a, b); }
inline vd vsel_nonzero(vd x, vd a, vd b) {
  const vd m = _mm_cmpneq_pd(x, _mm_setzero_pd());
  return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
}
inline void copy_panel(const double* const* cols, int pc, std::ptrdiff_t i0,
                       int rows, double* buf, int ld) {
  transpose_sse2::copy_pairs(cols, 0, pc, i0, rows, buf, ld);
}
const int kSmallCols = 0;
inline bool small_cross(const CrossJob&) { return false; }
#include "dense_paths.h"
}  // namespace path_sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace transpose_avx2 {
// 4 x 4 blocks through two rounds of shuffles; only copies, no arithmetic.
inline void copy_panel4(const double* const* cols, int pc, std::ptrdiff_t i0,
                        int rows, double* buf, int ld) {
  int c = 0;
  for (; c + 4 <= pc; c += 4) {
    const double* a = cols[c] + i0;
    const double* b = cols[c + 1] + i0;
    const double* e = cols[c + 2] + i0;
    const double* d = cols[c + 3] + i0;
    int r = 0;
    for (; r + 4 <= rows; r += 4) {
      const __m256d va = _mm256_loadu_pd(a + r), vb = _mm256_loadu_pd(b + r);
      const __m256d ve = _mm256_loadu_pd(e + r), vd4 = _mm256_loadu_pd(d + r);
      const __m256d t0 = _mm256_unpacklo_pd(va, vb), t1 = _mm256_unpackhi_pd(va, vb);
      const __m256d t2 = _mm256_unpacklo_pd(ve, vd4), t3 = _mm256_unpackhi_pd(ve, vd4);
      double* o = buf + static_cast<std::ptrdiff_t>(r) * ld + c;
      _mm256_storeu_pd(o, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(o + ld, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(o + 2 * ld, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(o + 3 * ld, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    for (; r < rows; ++r) {
      double* o = buf + static_cast<std::ptrdiff_t>(r) * ld + c;
      o[0] = a[r];
      o[1] = b[r];
      o[2] = e[r];
      o[3] = d[r];
    }
  }
  transpose_sse2::copy_pairs(cols, c, pc, i0, rows, buf, ld);
}
}  // namespace transpose_avx2

namespace path_avx2 {
const int W = 4;
const int kRegisters = 16;
typedef __m256d vd;
inline vd vzero() { return _mm256_setzero_pd(); }
inline vd vset(double x) { return _mm256_set1_pd(x); }
inline vd vload(const double* p) { return _mm256_loadu_pd(p); }
inline void vstore(double* p, vd a) { _mm256_storeu_pd(p, a); }
inline vd vadd(vd a, vd b) { return _mm256_add_pd(a, b); }
inline vd vsub(vd a, vd b) { return _mm256_sub_pd(a, b); }
inline vd vmul(vd a, vd b) { return _mm256_mul_pd(a, b); }
inline vd vdiv(vd a, vd b) { return _mm256_div_pd(a, b); }
inline vd vmin(vd a, vd b) { return _mm256_min_pd(a, b); }
inline vd vsel_nonzero(vd x, vd a, vd b) {
  return _mm256_blendv_pd(b, a, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_NEQ_UQ));
}
inline void copy_panel(const double* const* cols, int pc, std::ptrdiff_t i0,
                       int rows, double* buf, int ld) {
  transpose_avx2::copy_panel4(cols, pc, i0, rows, buf, ld);
}
const int kSmallCols = 0;
inline bool small_cross(const CrossJob&) { return false; }
#include "dense_paths.h"
}  // namespace path_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace path_avx512 {
const int W = 8;
const int kRegisters = 32;
typedef __m512d vd;
inline vd vzero() { return _mm512_setzero_pd(); }
inline vd vset(double x) { return _mm512_set1_pd(x); }
inline vd vload(const double* p) { return _mm512_loadu_pd(p); }
inline void vstore(double* p, vd a) { _mm512_storeu_pd(p, a); }
inline vd vadd(vd a, vd b) { return _mm512_add_pd(a, b); }
inline vd vsub(vd a, vd b) { return _mm512_sub_pd(a, b); }
inline vd vmul(vd a, vd b) { return _mm512_mul_pd(a, b); }
inline vd vdiv(vd a, vd b) { return _mm512_div_pd(a, b); }
inline vd vmin(vd a, vd b) { return _mm512_min_pd(a, b); }
inline vd vsel_nonzero(vd x, vd a, vd b) {
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_NEQ_UQ), b, a);
}
inline void copy_panel(const double* const* cols, int pc, std::ptrdiff_t i0,
                       int rows, double* buf, int ld) {
  transpose_avx2::copy_panel4(cols, pc, i0, rows, buf, ld);
}

// Eight rows of up to eight columns (c[j] = rows 0..7 of column j) become
// eight row vectors (lane j of r[i] = column j of row i), by shuffles only.
inline void transpose8(const __m512d* c, __m512d* r) {
  __m512d t[8], u[8];
#pragma GCC unroll 4
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm512_unpacklo_pd(c[k], c[k + 1]);
    t[k + 1] = _mm512_unpackhi_pd(c[k], c[k + 1]);
  }
#pragma GCC unroll 2
  for (int k = 0; k < 8; k += 4) {
    u[k] = _mm512_shuffle_f64x2(t[k], t[k + 2], 0x88);
    u[k + 1] = _mm512_shuffle_f64x2(t[k + 1], t[k + 3], 0x88);
    u[k + 2] = _mm512_shuffle_f64x2(t[k], t[k + 2], 0xDD);
    u[k + 3] = _mm512_shuffle_f64x2(t[k + 1], t[k + 3], 0xDD);
  }
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm512_shuffle_f64x2(u[k], u[k + 4], 0x88);
    r[k + 4] = _mm512_shuffle_f64x2(u[k], u[k + 4], 0xDD);
  }
}

// The pass of a CrossJob over at most eight columns (one vector of entries
// per column): eight rows at a time are transposed in registers, the second
// factor of each product is broadcast straight from its column, and no
// panel is copied. Every accumulator still takes the rows in increasing
// order, with the operands in the order of the panel kernels.
template <int PC>
void small_cross_run(const CrossJob& job) {
  // Locals, so that the stores into the group sums cannot make the compiler
  // reload them.
  const double* cols[PC];
  for (int j = 0; j < PC; ++j) cols[j] = job.cols[j];
  const std::ptrdiff_t n = job.n;
  const int* code = job.group;
  const int n_groups = job.n_groups;
  int* sizes = job.sizes;
  double* gacc = job.gacc;
  const double* sum_src = job.sum_src;
  __m512d a[PC];
#pragma GCC unroll 8
  for (int j = 0; j < PC; ++j) a[j] = _mm512_loadu_pd(job.acc + j * 8);
  double sum = 0.0;
  int current = -1;
  __m512d run = _mm512_setzero_pd();
  __m512d c[8], r[8];
#pragma GCC unroll 8
  for (int j = PC; j < 8; ++j) c[j] = _mm512_setzero_pd();
  for (std::ptrdiff_t i0 = 0; i0 < n; i0 += 8) {
    const int rows = n - i0 < 8 ? static_cast<int>(n - i0) : 8;
    if (rows == 8) {
#pragma GCC unroll 8
      for (int j = 0; j < PC; ++j) c[j] = _mm512_loadu_pd(cols[j] + i0);
    } else {
      alignas(64) double part[8];
      for (int j = 0; j < PC; ++j) {
        for (int i = 0; i < 8; ++i) part[i] = i < rows ? cols[j][i0 + i] : 0.0;
        c[j] = _mm512_load_pd(part);
      }
    }
    transpose8(c, r);
    if (sum_src != nullptr)
      for (int i = 0; i < rows; ++i) sum = sum + sum_src[i0 + i];
    // One row: its products, then its group. Unrolled over a full block so
    // that the row vectors stay in registers.
    auto row = [&](int i) {
#pragma GCC unroll 8
      for (int j = 0; j < PC; ++j)
        a[j] = _mm512_add_pd(a[j], _mm512_mul_pd(r[i], _mm512_set1_pd(cols[j][i0 + i])));
      if (code == nullptr) return;
      const int g = code[i0 + i];
      if (g < 0 || g >= n_groups) return;
      // The current group's sums stay in a register while codes repeat.
      if (g != current) {
        if (current >= 0) _mm512_storeu_pd(gacc + static_cast<std::ptrdiff_t>(current) * 8, run);
        current = g;
        run = _mm512_loadu_pd(gacc + static_cast<std::ptrdiff_t>(g) * 8);
      }
      sizes[g] = sizes[g] + 1;
      run = _mm512_add_pd(run, r[i]);
    };
    if (rows == 8) {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) row(i);
    } else {
      for (int i = 0; i < rows; ++i) row(i);
    }
  }
  if (current >= 0) _mm512_storeu_pd(gacc + static_cast<std::ptrdiff_t>(current) * 8, run);
#pragma GCC unroll 8
  for (int j = 0; j < PC; ++j) _mm512_storeu_pd(job.acc + j * 8, a[j]);
  if (job.sum_out != nullptr) *job.sum_out = sum;
}

const int kSmallCols = 8;

// Takes the pass when it is of the small kind; returns whether it did.
// run_cross copies no panel for exactly these passes.
inline bool small_cross(const CrossJob& job) {
  if (job.pc > kSmallCols || job.only_last || !job.want_cross) return false;
  switch (job.pc) {
    case 1: small_cross_run<1>(job); return true;
    case 2: small_cross_run<2>(job); return true;
    case 3: small_cross_run<3>(job); return true;
    case 4: small_cross_run<4>(job); return true;
    case 5: small_cross_run<5>(job); return true;
    case 6: small_cross_run<6>(job); return true;
    case 7: small_cross_run<7>(job); return true;
    case 8: small_cross_run<8>(job); return true;
    default: return false;
  }
}
#include "dense_paths.h"
}  // namespace path_avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // VELQUOR_X86_PATHS

// The entry points of one path.
struct Kernels {
  void (*cross)(const CrossJob&);
  void (*rss_tss)(const double*, int, int, const double*, const double*,
                  double, double*, double*);
  void (*rss_many)(const double*, int, int, const double*, int, const double*,
                   double*);
  int (*factor)(double*, int, const int*);
  void (*solve)(const double*, int, double*, const int*);
  bool (*finite)(const double*, std::size_t);
  void (*scale_add)(const double*, double, const double*, std::size_t, double*);
  void (*downdate)(const double*, const double*, int, int, std::ptrdiff_t, double*);
  void (*bands)(const double*, std::ptrdiff_t, int, std::ptrdiff_t, int, double*,
                double*);
  bool (*solve_block)(const double*, int, double*, std::ptrdiff_t, int, bool,
                      const int*, const int*);
  void (*rss_band)(const double*, int, const int*, const int*, const double*,
                   std::ptrdiff_t, const double*, double*);
  int width;
  int small_cols;  // passes over at most this many columns copy no panel
};

#define VELQUOR_KERNELS(ns)                                                 \
  {                                                                         \
    ns::cross_run, ns::rss_tss_run, ns::rss_many_run, ns::chol_run,         \
        ns::solve_run, ns::finite_run, ns::scale_add_run, ns::downdate_run, \
        ns::bands_run,                                                      \
        ns::solve_block,                                                    \
        ns::rss_band_run,                                                   \
        ns::W, ns::kSmallCols                                               \
  }

const Kernels kPortable = VELQUOR_KERNELS(path_portable);
#if VELQUOR_X86_PATHS
const Kernels kSse2 = VELQUOR_KERNELS(path_sse2);
const Kernels kAvx2 = VELQUOR_KERNELS(path_avx2);
const Kernels kAvx512 = VELQUOR_KERNELS(path_avx512);
#endif

const Kernels* table(int path) {
  switch (path) {
#if VELQUOR_X86_PATHS
    case kPathSse2: return &kSse2;
    case kPathAvx2: return &kAvx2;
    case kPathAvx512: return &kAvx512;
#endif
    default: return &kPortable;
  }
}

bool cpu_offers(int path) {
  if (path == kPathPortable) return true;
#if VELQUOR_X86_PATHS
  __builtin_cpu_init();
  switch (path) {
    case kPathSse2: return true;  // part of x86-64
    case kPathAvx2: return __builtin_cpu_supports("avx2");
    case kPathAvx512: return __builtin_cpu_supports("avx512f");
  }
#endif
  return false;
}

const char* const kPathNames[kPathCount] = {"portable", "sse2", "avx2", "avx512"};

// The path chosen at first use: VELQUOR_KERNEL when it names an offered
// path, otherwise the widest offered one.
int initial_path() {
  const char* wanted = std::getenv("VELQUOR_KERNEL");
  if (wanted != nullptr)
    for (int path = 0; path < kPathCount; ++path)
      if (std::strcmp(wanted, kPathNames[path]) == 0 && cpu_offers(path)) return path;
  for (int path = kPathCount - 1; path > 0; --path)
    if (cpu_offers(path)) return path;
  return kPathPortable;
}

int& active_path() {
  static int path = initial_path();
  return path;
}

const Kernels& kernels() { return *table(active_path()); }

inline std::size_t round_up(std::size_t v, std::size_t to) {
  return (v + to - 1) / to * to;
}

// Panels of about 24 KiB stay in the first-level cache while every tile
// sweeps them.
int panel_rows_for(int ld, int n) {
  int rows = 3072 / ld;
  if (rows < 16) rows = 16;
  rows -= rows % 4;
  return n < rows ? (n < 1 ? 1 : n) : rows;
}

// Runs the pass for the columns `cols` (pc of them) with buffers from ws.
void run_cross(const double* const* cols, int pc, int n, bool want_cross,
               bool only_last, const double* sum_src, double* sum_out,
               Workspace& ws, int* ld_out, const int* group = nullptr,
               int n_groups = 0, int* sizes = nullptr,
               std::vector<double>* gacc = nullptr) {
  const int ld = static_cast<int>(round_up(pc < 1 ? 1 : pc, 8));
  const int rows = panel_rows_for(ld, n);
  const bool panel = !(pc <= kernels().small_cols && want_cross && !only_last);
  if (panel) {
    const std::size_t panel_size = static_cast<std::size_t>(rows) * ld;
    if (ws.panel.size() < panel_size) ws.panel.resize(panel_size);
    // Padding columns must read as zero; the copies fill the others.
    if (pc < ld)
      for (int r = 0; r < rows; ++r) {
        double* row = ws.panel.data() + static_cast<std::size_t>(r) * ld;
        for (int c = pc; c < ld; ++c) row[c] = 0.0;
      }
  }
  ws.acc.assign(static_cast<std::size_t>(ld) * ld, 0.0);
  CrossJob job;
  job.cols = cols;
  job.pc = pc;
  job.n = n;
  job.ld = ld;
  job.panel_rows = rows;
  job.panel = panel ? ws.panel.data() : nullptr;
  job.acc = ws.acc.data();
  job.want_cross = want_cross;
  job.only_last = only_last;
  job.sum_src = sum_src;
  job.sum_out = sum_out;
  job.group = group;
  job.n_groups = n_groups;
  job.sizes = sizes;
  job.gacc = nullptr;
  if (gacc != nullptr) {
    gacc->assign(static_cast<std::size_t>(n_groups) * ld, 0.0);
    job.gacc = gacc->data();
  }
  *ld_out = ld;
  if (n > 0) kernels().cross(job);
  else if (sum_out != nullptr) *sum_out = 0.0;
}

}  // namespace

bool kernel_path_available(int path) {
  return path >= 0 && path < kPathCount && cpu_offers(path);
}

int kernel_path() { return active_path(); }

bool set_kernel_path(int path) {
  if (!kernel_path_available(path)) return false;
  active_path() = path;
  return true;
}

const char* kernel_path_name(int path) {
  return path >= 0 && path < kPathCount ? kPathNames[path] : "unknown";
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

int cholesky_factor(double* a, int p) {
  if (p <= 0) return 0;
  return kernels().factor(a, p, nullptr);
}

void cholesky_solve(const double* l, int p, double* b) {
  if (p <= 0) return;
  kernels().solve(l, p, b, nullptr);
}

namespace {
// Right-hand sides transposed into rows of a multiple of the vector width,
// solved together, and (unless only the trace is wanted) copied back.
bool solve_transposed(const double* l, int p, const double* b, int m,
                      std::vector<double>& bt, std::ptrdiff_t* ld_out,
                      bool trace_only, const int* first = nullptr,
                      const int* last = nullptr) {
  const Kernels& k = kernels();
  const std::ptrdiff_t ld = static_cast<std::ptrdiff_t>(round_up(m, k.width));
  bt.assign(static_cast<std::size_t>(p) * ld, 0.0);
  for (int c = 0; c < m; ++c)
    for (int i = 0; i < p; ++i) bt[i * ld + c] = b[static_cast<std::ptrdiff_t>(c) * p + i];
  *ld_out = ld;
  return k.solve_block(l, p, bt.data(), ld, static_cast<int>(ld), trace_only,
                       first, last);
}
}  // namespace

void cholesky_solve_many(const double* l, int p, double* b, int m) {
  if (p <= 0 || m <= 0) return;
  std::vector<double> bt;
  std::ptrdiff_t ld = 0;
  solve_transposed(l, p, b, m, bt, &ld, false);
  for (int c = 0; c < m; ++c)
    for (int i = 0; i < p; ++i) b[static_cast<std::ptrdiff_t>(c) * p + i] = bt[i * ld + c];
}

double cholesky_solve_trace(const double* l, int p, const double* b) {
  double trace = 0.0;
  if (p <= 0) return trace;
  std::vector<double> bt;
  std::ptrdiff_t ld = 0;
  solve_transposed(l, p, b, p, bt, &ld, true);
  for (int i = 0; i < p; ++i) trace = trace + bt[i * ld + i];
  return trace;
}

bool all_finite(const double* v, std::size_t count) {
  return kernels().finite(v, count);
}

void scale_add(const double* s, double c, const double* b, std::size_t count,
               double* out) {
  kernels().scale_add(s, c, b, count, out);
}

int weighted_downdate_stride(int pc) {
  return static_cast<int>(round_up(pc < 1 ? 1 : pc, kernels().width));
}

void weighted_downdate(const double* z, const double* w, int count, int pc,
                       int ld, double* m) {
  if (pc <= 0 || count <= 0) return;
  kernels().downdate(z, w, count, pc, ld, m);
}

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
  return kernels().factor(a, p, first);
}

bool cholesky_solve_envelope(const double* l, int p, double* b,
                             const int* last) {
  if (p <= 0) return true;
  kernels().solve(l, p, b, last);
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
  const Kernels& k = kernels();
  const std::ptrdiff_t ld = static_cast<std::ptrdiff_t>(round_up(p, k.width));
  bt.resize(static_cast<std::size_t>(p) * ld);
  // b is symmetric: row i of the transposed block is column i of b.
  for (int i = 0; i < p; ++i) {
    double* row = bt.data() + i * ld;
    std::memcpy(row, b + static_cast<std::ptrdiff_t>(i) * p, sizeof(double) * p);
    for (std::ptrdiff_t c = p; c < ld; ++c) row[c] = 0.0;
  }
  if (!k.solve_block(l, p, bt.data(), ld, static_cast<int>(ld), true, first, last))
    return false;
  // Zeros of the solutions may differ in sign from the full solves, which
  // leaves this sum, never -0, as it is.
  double t = 0.0;
  for (int i = 0; i < p; ++i) t = t + bt[i * ld + i];
  *trace = t;
  return true;
}

bool row_bands(const double* x, int n, int p, std::int64_t max_total, int* lo,
               int* hi) {
  const int block = 256;
  const Kernels& k = kernels();
  std::int64_t total = 0;
  alignas(64) double l[block], h[block];
  for (int i0 = 0; i0 < n; i0 += block) {
    const int rows = n - i0 < block ? n - i0 : block;
    k.bands(x, n, p, i0, rows, l, h);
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
  const Kernels& k = kernels();
  const std::ptrdiff_t ld = static_cast<std::ptrdiff_t>(round_up(m, k.width));
  std::vector<double> bt(static_cast<std::size_t>(p < 1 ? 1 : p) * ld, 0.0);
  std::vector<double> acc(static_cast<std::size_t>(ld), 0.0);
  for (int t = 0; t < m; ++t)
    for (int j = 0; j < p; ++j) bt[j * ld + t] = beta[static_cast<std::ptrdiff_t>(t) * p + j];
  if (n > 0) k.rss_band(x, n, lo, hi, bt.data(), ld, y, acc.data());
  for (int t = 0; t < m; ++t) rss[t] = acc[t];
}

void cross_products(const double* x, int n, int p, const double* y,
                    double* xtx, double* xty, double* yty, double* sum_y,
                    Workspace* ws) {
  Workspace local;
  Workspace& w = ws != nullptr ? *ws : local;
  if (p < 0) p = 0;
  if (n < 0) n = 0;
  // The accumulators alone take (p + 1)^2 doubles: a p this large cannot be
  // met, and the column counts below must not overflow.
  if (p > (1 << 30)) throw std::bad_alloc();
  const bool with_y = xty != nullptr || yty != nullptr;
  const int pc = p + (with_y ? 1 : 0);
  // Columns X_0 .. X_{p-1}, then y: X'y comes out as x_ij * y_i. Small
  // designs (the batch) keep the column list on the stack.
  const double* few[32];
  std::vector<const double*> many;
  const double** cols = few;
  if (pc + 1 > 32) {
    many.resize(static_cast<std::size_t>(pc) + 1);
    cols = many.data();
  }
  for (int j = 0; j < p; ++j) cols[j] = x + static_cast<std::ptrdiff_t>(j) * n;
  if (with_y) cols[p] = y;
  const bool only_xty = xtx == nullptr && yty == nullptr && with_y;
  int ld = 8;
  if (pc > 0) {
    run_cross(cols, pc, n, xtx != nullptr || yty != nullptr, only_xty,
              sum_y != nullptr ? y : nullptr, sum_y, w, &ld);
  } else if (sum_y != nullptr) {
    // No cross-product wanted: only the sum.
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = s + y[i];
    *sum_y = s;
    return;
  }
  const double* acc = w.acc.data();
  if (xtx != nullptr)
    for (int j = 0; j < p; ++j)
      for (int k = 0; k <= j; ++k) {
        const double s = acc[static_cast<std::ptrdiff_t>(j) * ld + k];
        xtx[static_cast<std::ptrdiff_t>(j) * p + k] = s;
        xtx[static_cast<std::ptrdiff_t>(k) * p + j] = s;
      }
  if (with_y) {
    if (xty != nullptr)
      for (int k = 0; k < p; ++k) xty[k] = acc[static_cast<std::ptrdiff_t>(p) * ld + k];
    if (yty != nullptr) *yty = acc[static_cast<std::ptrdiff_t>(p) * ld + p];
  }
}

void cross_product(const double* x, int n, int p, double* xtx) {
  cross_products(x, n, p, nullptr, xtx, nullptr, nullptr, nullptr);
}

void cross_product_vector(const double* x, int n, int p, const double* y,
                          double* xty) {
  cross_products(x, n, p, y, nullptr, xty, nullptr, nullptr);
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
  const int pc = p + 1;
  // y first, so that X'y comes out as y_i * x_ij and the group sums of y sit
  // in front of those of X.
  std::vector<const double*> cols(static_cast<std::size_t>(pc));
  cols[0] = y;
  for (int j = 0; j < p; ++j) cols[j + 1] = x + static_cast<std::ptrdiff_t>(j) * n;
  for (int g = 0; g < n_groups; ++g) sizes[g] = 0;
  std::vector<double> gacc;
  int ld = 8;
  run_cross(cols.data(), pc, n, true, false, nullptr, nullptr, w, &ld, group,
            n_groups, sizes, &gacc);
  const double* acc = w.acc.data();
  *yty = acc[0];
  for (int j = 0; j < p; ++j) {
    xty[j] = acc[static_cast<std::ptrdiff_t>(j + 1) * ld];
    for (int k = 0; k <= j; ++k) {
      const double s = acc[static_cast<std::ptrdiff_t>(j + 1) * ld + k + 1];
      xtx[static_cast<std::ptrdiff_t>(j) * p + k] = s;
      xtx[static_cast<std::ptrdiff_t>(k) * p + j] = s;
    }
  }
  for (int g = 0; g < n_groups; ++g) {
    const double* row = gacc.data() + static_cast<std::ptrdiff_t>(g) * ld;
    sum_y[g] = row[0];
    for (int j = 0; j < p; ++j)
      sum_x[g + static_cast<std::ptrdiff_t>(j) * n_groups] = row[j + 1];
  }
}

double residual_sum_of_squares(const double* x, int n, int p,
                               const double* beta, const double* y) {
  double rss = 0.0;
  if (n <= 0) return rss;
  kernels().rss_tss(x, n, p < 0 ? 0 : p, beta, y, 0.0, &rss, nullptr);
  return rss;
}

void residual_and_total_squares(const double* x, int n, int p,
                                const double* beta, const double* y,
                                double mean_y, double* rss, double* tss) {
  *rss = 0.0;
  *tss = 0.0;
  if (n <= 0) return;
  kernels().rss_tss(x, n, p < 0 ? 0 : p, beta, y, mean_y, rss, tss);
}

void residual_sums_of_squares(const double* x, int n, int p,
                              const double* beta, int m, const double* y,
                              double* rss) {
  for (int t = 0; t < m; ++t) rss[t] = 0.0;
  if (n <= 0 || m <= 0) return;
  kernels().rss_many(x, n, p < 0 ? 0 : p, beta, m, y, rss);
}

}  // namespace velquor
