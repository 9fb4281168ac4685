// The kernel code paths: one namespace per instruction set, each defining
// the vector type and operations that kernel_paths.h asks of a path and then
// compiling every body (path_bodies.h) for that set, and each path's table.
// Which path runs is chosen in dispatch.cpp.
#include "exact_fp.h"
#include "kernel_paths.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#if VELQUOR_X86_PATHS
#include <immintrin.h>
#endif

namespace velquor {

namespace {

// Elementwise 4-wide vector in plain C++, for any compiler and machine.
namespace path_portable {
// Width of one Vec in doubles. vload and vstore touch exactly this many consecutive doubles, so a
// body may use them only where that many entries remain.
const int kLanes = 4;
const int kRegisters = 16;
struct Vec {
  double v[kLanes];
};
inline Vec vzero() { Vec r; for (int t = 0; t < kLanes; ++t) r.v[t] = 0.0; return r; }
inline Vec vset(double x) { Vec r; for (int t = 0; t < kLanes; ++t) r.v[t] = x; return r; }
inline Vec vload(const double* p) { Vec r; for (int t = 0; t < kLanes; ++t) r.v[t] = p[t]; return r; }
inline void vstore(double* p, const Vec& a) { for (int t = 0; t < kLanes; ++t) p[t] = a.v[t]; }
inline Vec vadd(const Vec& a, const Vec& b) { Vec r; for (int t = 0; t < kLanes; ++t) r.v[t] = a.v[t] + b.v[t]; return r; }
inline Vec vsub(const Vec& a, const Vec& b) { Vec r; for (int t = 0; t < kLanes; ++t) r.v[t] = a.v[t] - b.v[t]; return r; }
inline Vec vmul(const Vec& a, const Vec& b) { Vec r; for (int t = 0; t < kLanes; ++t) r.v[t] = a.v[t] * b.v[t]; return r; }
inline Vec vdiv(const Vec& a, const Vec& b) { Vec r; for (int t = 0; t < kLanes; ++t) r.v[t] = a.v[t] / b.v[t]; return r; }
// The comparison is false when either lane is NaN or when both are zeros, and then b is taken:
// vmin(NaN, 1) gives 1, but vmin(1, NaN) gives NaN. The operand order is therefore part of the
// result and must match the x86 minimum instructions, which follow the same rule.
inline Vec vmin(const Vec& a, const Vec& b) { Vec r; for (int t = 0; t < kLanes; ++t) r.v[t] = a.v[t] < b.v[t] ? a.v[t] : b.v[t]; return r; }
// A NaN in x compares unequal to zero and so picks a, while -0.0 equals zero and picks b. The
// lanes are copied, not computed.
inline Vec vsel_nonzero(const Vec& x, const Vec& a, const Vec& b) { Vec r; for (int t = 0; t < kLanes; ++t) r.v[t] = x.v[t] != 0.0 ? a.v[t] : b.v[t]; return r; }
// Transposes a panel: rows i0 to i0 + rows - 1 of the listed columns become contiguous rows in
// buf, row r and column c landing at r * stride + c. With stride 4, row 2 of column 1 goes to
// buf[9]. The stride must be at least n_cols, or rows would overwrite each other; slots from
// n_cols up to the stride are left untouched.
inline void copy_panel(const double* const* cols, int n_cols, std::ptrdiff_t i0,
                       int rows, double* buf, int stride) {
  for (int c = 0; c < n_cols; ++c) {
    const double* src = cols[c] + i0;
    for (int r = 0; r < rows; ++r) buf[static_cast<std::ptrdiff_t>(r) * stride + c] = src[r];
  }
}
const int kSmallCols = 0;
inline void small_cross(const CrossJob&) {}  // never taken: kSmallCols is 0
#include "path_bodies.h"
}  // namespace path_portable

}  // namespace

// Stands before the x86 condition, so this table exists on every machine.
const Kernels kPortableKernels = VELQUOR_PATH_KERNELS(path_portable);

#if VELQUOR_X86_PATHS

namespace {

// Panel copies by SSE2 shuffles, shared by the wider paths.
namespace transpose_sse2 {
// Columns [c, n_cols) of a panel, two at a time as 2 x 2 blocks (two rows
// of two columns become two columns of two rows), then a last one alone; only
// copies, no arithmetic.
inline void copy_pairs(const double* const* cols, int c, int n_cols,
                       std::ptrdiff_t i0, int rows, double* buf, int stride) {
  // Starts at the caller's c, so a wider copy can hand over just its leftover columns. From c = 4
  // with n_cols = 7, columns 4 and 5 go as a pair and column 6 goes alone below.
  for (; c + 2 <= n_cols; c += 2) {
    const double* a = cols[c] + i0;
    const double* b = cols[c + 1] + i0;
    int r = 0;
    for (; r + 2 <= rows; r += 2) {
      const __m128d va = _mm_loadu_pd(a + r), vb = _mm_loadu_pd(b + r);
      // The low halves of va and vb form row r, (a[r], b[r]), and the high halves form row r + 1.
      _mm_storeu_pd(buf + static_cast<std::ptrdiff_t>(r) * stride + c, _mm_unpacklo_pd(va, vb));
      _mm_storeu_pd(buf + static_cast<std::ptrdiff_t>(r + 1) * stride + c, _mm_unpackhi_pd(va, vb));
    }
    // An odd row count leaves one row that a two-wide load would read past.
    for (; r < rows; ++r) {
      buf[static_cast<std::ptrdiff_t>(r) * stride + c] = a[r];
      buf[static_cast<std::ptrdiff_t>(r) * stride + c + 1] = b[r];
    }
  }
  for (; c < n_cols; ++c) {
    const double* src = cols[c] + i0;
    for (int r = 0; r < rows; ++r) buf[static_cast<std::ptrdiff_t>(r) * stride + c] = src[r];
  }
}
}  // namespace transpose_sse2

namespace path_sse2 {
const int kLanes = 2;
const int kRegisters = 16;
typedef __m128d Vec;
inline Vec vzero() { return _mm_setzero_pd(); }
inline Vec vset(double x) { return _mm_set1_pd(x); }
inline Vec vload(const double* p) { return _mm_loadu_pd(p); }
inline void vstore(double* p, Vec a) { _mm_storeu_pd(p, a); }
// When both lanes are NaN, x86 addition keeps the payload of the first operand, so swapping a and
// b could change the bits of a result.
inline Vec vadd(Vec a, Vec b) { return _mm_add_pd(a, b); }
inline Vec vsub(Vec a, Vec b) { return _mm_sub_pd(a, b); }
inline Vec vmul(Vec a, Vec b) { return _mm_mul_pd(a, b); }
inline Vec vdiv(Vec a, Vec b) { return _mm_div_pd(a, b); }
inline Vec vmin(Vec a, Vec b) { return _mm_min_pd(a, b); }
inline Vec vsel_nonzero(Vec x, Vec a, Vec b) {
  // Not-equal is true for NaN, as in the portable path. The mask is all ones or all zeros in each
  // lane, so the and/andnot pair passes the bits of a or b through unchanged.
  const Vec m = _mm_cmpneq_pd(x, _mm_setzero_pd());
  return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
}
inline void copy_panel(const double* const* cols, int n_cols, std::ptrdiff_t i0,
                       int rows, double* buf, int stride) {
  transpose_sse2::copy_pairs(cols, 0, n_cols, i0, rows, buf, stride);
}
const int kSmallCols = 0;
inline void small_cross(const CrossJob&) {}  // never taken: kSmallCols is 0
#include "path_bodies.h"
}  // namespace path_sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace transpose_avx2 {
// 4 x 4 blocks through two rounds of shuffles; only copies, no arithmetic.
inline void copy_panel4(const double* const* cols, int n_cols, std::ptrdiff_t i0,
                        int rows, double* buf, int stride) {
  // Declared outside the loop because its final value tells copy_pairs where the remaining zero to
  // three columns begin.
  int c = 0;
  for (; c + 4 <= n_cols; c += 4) {
    const double* a = cols[c] + i0;
    const double* b = cols[c + 1] + i0;
    // The name c is taken by the column index, so the third column is e.
    const double* e = cols[c + 2] + i0;
    const double* d = cols[c + 3] + i0;
    int r = 0;
    for (; r + 4 <= rows; r += 4) {
      const __m256d va = _mm256_loadu_pd(a + r), vb = _mm256_loadu_pd(b + r);
      const __m256d ve = _mm256_loadu_pd(e + r), vd4 = _mm256_loadu_pd(d + r);
      // The 256-bit unpacks work within each 128-bit half, so t0 holds a0 b0 a2 b2 and t1 holds a1
      // b1 a3 b3; t2 and t3 hold the same for e and d.
      const __m256d t0 = _mm256_unpacklo_pd(va, vb), t1 = _mm256_unpackhi_pd(va, vb);
      const __m256d t2 = _mm256_unpacklo_pd(ve, vd4), t3 = _mm256_unpackhi_pd(ve, vd4);
      double* o = buf + static_cast<std::ptrdiff_t>(r) * stride + c;
      // Selector 0x20 joins the low halves and 0x31 the high halves. Thus t0 and t2 give rows 0
      // (a0 b0 e0 d0) and 2, while t1 and t3 give rows 1 and 3.
      _mm256_storeu_pd(o, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(o + stride, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(o + 2 * stride, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(o + 3 * stride, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    for (; r < rows; ++r) {
      double* o = buf + static_cast<std::ptrdiff_t>(r) * stride + c;
      o[0] = a[r];
      o[1] = b[r];
      o[2] = e[r];
      o[3] = d[r];
    }
  }
  transpose_sse2::copy_pairs(cols, c, n_cols, i0, rows, buf, stride);
}
}  // namespace transpose_avx2

namespace path_avx2 {
const int kLanes = 4;
const int kRegisters = 16;
typedef __m256d Vec;
inline Vec vzero() { return _mm256_setzero_pd(); }
inline Vec vset(double x) { return _mm256_set1_pd(x); }
inline Vec vload(const double* p) { return _mm256_loadu_pd(p); }
inline void vstore(double* p, Vec a) { _mm256_storeu_pd(p, a); }
inline Vec vadd(Vec a, Vec b) { return _mm256_add_pd(a, b); }
inline Vec vsub(Vec a, Vec b) { return _mm256_sub_pd(a, b); }
inline Vec vmul(Vec a, Vec b) { return _mm256_mul_pd(a, b); }
inline Vec vdiv(Vec a, Vec b) { return _mm256_div_pd(a, b); }
inline Vec vmin(Vec a, Vec b) { return _mm256_min_pd(a, b); }
inline Vec vsel_nonzero(Vec x, Vec a, Vec b) {
  // The blend takes its second argument where the mask is set, hence b before a. The unordered
  // predicate NEQ_UQ sends NaN lanes to a, as the other paths do.
  return _mm256_blendv_pd(b, a, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_NEQ_UQ));
}
inline void copy_panel(const double* const* cols, int n_cols, std::ptrdiff_t i0,
                       int rows, double* buf, int stride) {
  transpose_avx2::copy_panel4(cols, n_cols, i0, rows, buf, stride);
}
const int kSmallCols = 0;
inline void small_cross(const CrossJob&) {}  // never taken: kSmallCols is 0
#include "path_bodies.h"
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
const int kLanes = 8;
const int kRegisters = 32;
typedef __m512d Vec;
inline Vec vzero() { return _mm512_setzero_pd(); }
inline Vec vset(double x) { return _mm512_set1_pd(x); }
inline Vec vload(const double* p) { return _mm512_loadu_pd(p); }
inline void vstore(double* p, Vec a) { _mm512_storeu_pd(p, a); }
inline Vec vadd(Vec a, Vec b) { return _mm512_add_pd(a, b); }
inline Vec vsub(Vec a, Vec b) { return _mm512_sub_pd(a, b); }
// Product and sum stay separate operations, each rounded on its own. A fused multiply-add would
// round once and break the bit-for-bit agreement between paths.
inline Vec vmul(Vec a, Vec b) { return _mm512_mul_pd(a, b); }
inline Vec vdiv(Vec a, Vec b) { return _mm512_div_pd(a, b); }
inline Vec vmin(Vec a, Vec b) { return _mm512_min_pd(a, b); }
inline Vec vsel_nonzero(Vec x, Vec a, Vec b) {
  // As in the AVX2 blend, a set mask bit selects the last argument, a.
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_NEQ_UQ), b, a);
}
inline void copy_panel(const double* const* cols, int n_cols, std::ptrdiff_t i0,
                       int rows, double* buf, int stride) {
  // The 256-bit copy serves here too: the avx512f target includes AVX2, and a pure copy gives the
  // same buffer whatever the vector width.
  transpose_avx2::copy_panel4(cols, n_cols, i0, rows, buf, stride);
}

#include "small_cross_avx512.h"
#include "path_bodies.h"
}  // namespace path_avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

const Kernels kSse2Kernels = VELQUOR_PATH_KERNELS(path_sse2);
// The table can be built on any x86 machine, but its functions may be called only where the
// processor supports AVX2; elsewhere they would stop on an illegal instruction. The same holds for
// the AVX-512 table below.
const Kernels kAvx2Kernels = VELQUOR_PATH_KERNELS(path_avx2);
const Kernels kAvx512Kernels = VELQUOR_PATH_KERNELS(path_avx512);

#endif  // VELQUOR_X86_PATHS

}  // namespace velquor
