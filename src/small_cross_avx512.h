// The AVX-512 pass of a CrossJob over at most eight columns, which copies no
// panel: rows are transposed in registers instead. Included by paths.cpp
// inside the AVX-512 path's namespace, under its target attribute.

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
  double* group_sums = job.group_sums;
  const double* column_to_sum = job.column_to_sum;
  __m512d a[PC];
#pragma GCC unroll 8
  for (int j = 0; j < PC; ++j) a[j] = _mm512_loadu_pd(job.sums + j * 8);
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
    if (column_to_sum != nullptr)
      for (int i = 0; i < rows; ++i) sum = sum + column_to_sum[i0 + i];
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
        if (current >= 0) _mm512_storeu_pd(group_sums + static_cast<std::ptrdiff_t>(current) * 8, run);
        current = g;
        run = _mm512_loadu_pd(group_sums + static_cast<std::ptrdiff_t>(g) * 8);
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
  if (current >= 0) _mm512_storeu_pd(group_sums + static_cast<std::ptrdiff_t>(current) * 8, run);
#pragma GCC unroll 8
  for (int j = 0; j < PC; ++j) _mm512_storeu_pd(job.sums + j * 8, a[j]);
  if (job.column_sum != nullptr) *job.column_sum = sum;
}

const int kSmallCols = 8;

// The small pass of a job (takes_small_pass in kernel_paths.h decides which
// jobs), by its number of columns.
inline void small_cross(const CrossJob& job) {
  switch (job.n_cols) {
    case 1: small_cross_run<1>(job); break;
    case 2: small_cross_run<2>(job); break;
    case 3: small_cross_run<3>(job); break;
    case 4: small_cross_run<4>(job); break;
    case 5: small_cross_run<5>(job); break;
    case 6: small_cross_run<6>(job); break;
    case 7: small_cross_run<7>(job); break;
    case 8: small_cross_run<8>(job); break;
    default: break;
  }
}
