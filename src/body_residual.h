// Residual bodies of one path: the residual and total sums of squares for
// one coefficient vector, the residual sums for many, and the same over the
// row bands of a design. Part of the bodies that paths.cpp compiles once
// per path (see path_bodies.h).

// Rows ahead of the current block whose lines a column pass asks for: with
// one stream per column the hardware prefetcher loses track of wide designs.
const int kPrefetchRows = 128;

// Fitted values for a block of rows, kLanes * U of them, vectors across rows.
template <int U>
static inline void fitted_block(const double* x, std::ptrdiff_t n, int p,
                                const double* beta, std::ptrdiff_t i0, Vec* f) {
#pragma GCC unroll 8
  for (int u = 0; u < U; ++u) f[u] = vzero();
  const bool ahead = i0 + kPrefetchRows + U * kLanes <= n;
  for (int j = 0; j < p; ++j) {
    const Vec b = vset(beta[j]);
    const double* col = x + at(i0, j, n);
    if (ahead)
      for (int u = 0; u < U * kLanes; u += 8) prefetch_line(col + kPrefetchRows + u);
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) f[u] = vadd(f[u], vmul(vload(col + u * kLanes), b));
  }
}

// Rows per block of the residual pass over a wide design: each column is
// read as one run of 1 KiB, the next block's run asked for meanwhile, while
// the fitted values of the block stay in the first-level cache. Narrow
// designs do better with fitted values in registers, their few columns
// streamed by the hardware prefetcher, which follows up to about 32 streams.
const int kRssRows = 128;
const int kRssWide = 32;

static void residual_and_total(const double* x, int n, int p, const double* beta,
                               const double* y, double mean_y, double* rss_out,
                               double* tss_out) {
  const int R = kRssRows;
  double rss = 0.0, tss = 0.0;
  const Vec mean = vset(mean_y);
  alignas(64) double f[R];
  alignas(64) double d2[R];
  int i = 0;
  for (; p > kRssWide && i + R <= n; i += R) {
    for (int u = 0; u < R; u += kLanes) vstore(f + u, vzero());
    const bool ahead = i + 2 * R <= n;
    for (int j = 0; j < p; ++j) {
      const Vec b = vset(beta[j]);
      const double* col = x + at(i, j, n);
      // The same column of the next block, one line per line consumed.
      for (int u = 0; u < R; u += 8) {
        if (ahead) prefetch_line(col + R + u);
#pragma GCC unroll 4
        for (int w = u; w < u + 8; w += kLanes) vstore(f + w, vadd(vload(f + w), vmul(vload(col + w), b)));
      }
    }
    for (int u = 0; u < R; u += kLanes) {
      const Vec yv = vload(y + i + u);
      const Vec e = vsub(yv, vload(f + u));
      vstore(f + u, vmul(e, e));
      if (tss_out != nullptr) {
        const Vec d = vsub(yv, mean);
        vstore(d2 + u, vmul(d, d));
      }
    }
    for (int t = 0; t < R; ++t) rss = rss + f[t];
    if (tss_out != nullptr)
      for (int t = 0; t < R; ++t) tss = tss + d2[t];
  }
  // The rest in short blocks, fitted values in registers.
  const int U = 4;
  const int block = U * kLanes;
  for (; i + block <= n; i += block) {
    Vec fu[U];
    fitted_block<U>(x, n, p, beta, i, fu);
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
      const Vec yv = vload(y + i + u * kLanes);
      const Vec e = vsub(yv, fu[u]);
      vstore(f + u * kLanes, vmul(e, e));
      if (tss_out != nullptr) {
        const Vec d = vsub(yv, mean);
        vstore(d2 + u * kLanes, vmul(d, d));
      }
    }
    for (int t = 0; t < block; ++t) rss = rss + f[t];
    if (tss_out != nullptr)
      for (int t = 0; t < block; ++t) tss = tss + d2[t];
  }
  for (; i < n; ++i) {
    double fit = 0.0;
    for (int j = 0; j < p; ++j) fit = fit + x[at(i, j, n)] * beta[j];
    const double e = y[i] - fit;
    rss = rss + e * e;
    const double d = y[i] - mean_y;
    tss = tss + d * d;
  }
  *rss_out = rss;
  if (tss_out != nullptr) *tss_out = tss;
}

// One block of U * kLanes rows for M coefficient vectors at once: the squared
// residuals go to e2[t][row], to be added to the running sums in row order.
const int kRssU = 2;
template <int M>
static inline void rss_rows(const double* x, int n, int p, const double* beta,
                            const double* y, int i, bool ahead,
                            double (*e2)[kRssU * kLanes]) {
  const int U = kRssU;
  Vec f[M][U];
#pragma GCC unroll 16
  for (int t = 0; t < M; ++t)
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) f[t][u] = vzero();
  for (int j = 0; j < p; ++j) {
    const double* col = x + at(i, j, n);
    if (ahead)
      for (int u = 0; u < U * kLanes; u += 8) prefetch_line(col + kPrefetchRows + u);
    Vec xv[U];
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) xv[u] = vload(col + u * kLanes);
#pragma GCC unroll 16
    for (int t = 0; t < M; ++t) {
      const Vec b = vset(beta[at(j, t, p)]);
#pragma GCC unroll 4
      for (int u = 0; u < U; ++u) f[t][u] = vadd(f[t][u], vmul(xv[u], b));
    }
  }
#pragma GCC unroll 16
  for (int t = 0; t < M; ++t)
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) {
      const Vec e = vsub(vload(y + i + u * kLanes), f[t][u]);
      vstore(e2[t] + u * kLanes, vmul(e, e));
    }
}

// rss[t] for m coefficient vectors: rows in blocks, and within a block the
// vectors in groups that share each load of x, so that x is read from memory
// once for all of them. Each rss[t] adds its rows in increasing order.
static void residual_sums(const double* x, int n, int p, const double* beta,
                          int m, const double* y, double* rss) {
  const int block = kRssU * kLanes;
  const int wide = kRegisters >= 32 ? 8 : 4;
  for (int t = 0; t < m; ++t) rss[t] = 0.0;
  alignas(64) double e2[8][kRssU * kLanes];
  int i = 0;
  for (; i + block <= n; i += block) {
    const bool ahead = i + kPrefetchRows + block <= n;
    int t0 = 0;
    while (t0 < m) {
      const double* b = beta + at(0, t0, p);
      int count;
      if (m - t0 >= wide) {
        count = wide;
        if (wide == 8) rss_rows<8>(x, n, p, b, y, i, ahead, e2);
        else rss_rows<4>(x, n, p, b, y, i, ahead, e2);
      } else if (m - t0 >= 4) {
        count = 4;
        rss_rows<4>(x, n, p, b, y, i, ahead, e2);
      } else if (m - t0 >= 2) {
        count = 2;
        rss_rows<2>(x, n, p, b, y, i, ahead, e2);
      } else {
        count = 1;
        rss_rows<1>(x, n, p, b, y, i, ahead, e2);
      }
      for (int t = 0; t < count; ++t) {
        double acc = rss[t0 + t];
        for (int r = 0; r < block; ++r) acc = acc + e2[t][r];
        rss[t0 + t] = acc;
      }
      t0 += count;
    }
  }
  for (; i < n; ++i) {
    for (int t = 0; t < m; ++t) {
      double fit = 0.0;
      for (int j = 0; j < p; ++j) fit = fit + x[at(i, j, n)] * beta[at(j, t, p)];
      const double e = y[i] - fit;
      rss[t] = rss[t] + e * e;
    }
  }
}

// rss[t] for the coefficient vectors held across the rows of bt (p rows,
// stride wide, stride a multiple of kLanes), where row i of x is zero
// outside columns lo[i] .. hi[i]: each fitted value sums only its band. With every
// coefficient finite the terms left out are exact zeros (dense.h), so each
// fitted value is the full sum. Each rss[t] adds its rows in increasing
// order.
template <int NV>
static void rss_band_rows(const double* x, int n, const int* lo, const int* hi,
                          const double* bt, std::ptrdiff_t stride, const double* y,
                          double* rss) {
  Vec acc[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) acc[v] = vload(rss + v * kLanes);
  for (int i = 0; i < n; ++i) {
    Vec f[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) f[v] = vzero();
    for (int j = lo[i]; j <= hi[i]; ++j) {
      const Vec xv = vset(x[at(i, j, n)]);
      const double* b = bt + j * stride;
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) f[v] = vadd(f[v], vmul(xv, vload(b + v * kLanes)));
    }
    const Vec yv = vset(y[i]);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const Vec e = vsub(yv, f[v]);
      acc[v] = vadd(acc[v], vmul(e, e));
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) vstore(rss + v * kLanes, acc[v]);
}

static void band_residual_sums(const double* x, int n, const int* lo, const int* hi,
                               const double* bt, std::ptrdiff_t stride, const double* y,
                               double* rss) {
  int c = 0;
  for (; c + 4 * kLanes <= stride; c += 4 * kLanes) rss_band_rows<4>(x, n, lo, hi, bt + c, stride, y, rss + c);
  for (; c + 2 * kLanes <= stride; c += 2 * kLanes) rss_band_rows<2>(x, n, lo, hi, bt + c, stride, y, rss + c);
  for (; c < stride; c += kLanes) rss_band_rows<1>(x, n, lo, hi, bt + c, stride, y, rss + c);
}
