// Kernel bodies, compiled once per code path. Included by dense.cpp inside a
// namespace that defines the vector type `vd` of W doubles with vzero, vset,
// vload, vstore, vadd, vsub, vmul, vdiv, vmin, vsel_nonzero, copy_panel and
// small_cross (a path's own pass for few columns, or false). No include guard:
// each inclusion makes one path.
//
// Vectors run across independent sums (entries of a cross-product, rows of a
// fitted-value pass, right-hand sides of a solve), never within one sum, and
// every update keeps the operand order of the plain loop (running value
// first, then the product in its written order), so each path gives the bits
// of the plain loops, NaN payloads included.

static inline std::ptrdiff_t off(std::ptrdiff_t i, std::ptrdiff_t j,
                                 std::ptrdiff_t ld) {
  return j * ld + i;
}

// Asks for the cache line at p ahead of its use (a hint only; never faults).
static inline void prefetch_line(const double* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p, 0, 2);
#else
  (void)p;
#endif
}

// Rows ahead of the current block whose lines a column pass asks for: with
// one stream per column the hardware prefetcher loses track of wide designs.
const int kAhead = 128;

// Background work of a panel, one piece per row of a tile: walks the cache
// lines of the next panel's column chunks, one line per call, so that its
// fetches spread over the arithmetic of the current panel instead of
// arriving as one burst that the fill buffers cannot hold; and adds the
// panel's rows of one column to a running sum, a chain of additions that
// would stall a loop of its own but hides among the tile's products.
struct Ahead {
  const double* const* cols;
  int pc;
  std::ptrdiff_t i0;
  int len;  // rows of the next panel; 0 when there is none
  int c;
  int at;
  const double* add;  // the terms still to add, in row order
  int add_left;
  double sum;
  inline void step() {
    if (add_left > 0) {
      sum = sum + *add++;
      --add_left;
    }
    if (c >= pc) return;
    prefetch_line(cols[c] + i0 + at);
    at += 8;
    if (at >= len) {
      prefetch_line(cols[c] + i0 + len - 1);
      at = 0;
      ++c;
    }
  }
  void finish() {
    while (add_left > 0 || c < pc) step();
  }
};

// Adds the products of one panel to the accumulators of the entries (k, j),
// k in [k0, k0 + VK * W), j in [j0, j0 + J): acc[j * ld + k] += row[k] *
// row[j], rows in increasing order.
template <int VK, int J>
static inline void cross_tile(const double* buf, int rows, int ld, int k0,
                              int j0, double* acc, Ahead& ah) {
  vd a[J][VK];
#pragma GCC unroll 16
  for (int t = 0; t < J; ++t)
#pragma GCC unroll 4
    for (int v = 0; v < VK; ++v) a[t][v] = vload(acc + off(k0 + v * W, j0 + t, ld));
  const double* rk = buf + k0;
  const double* rj = buf + j0;
  for (int r = 0; r < rows; ++r, rk += ld, rj += ld) {
    ah.step();
    vd xk[VK];
#pragma GCC unroll 4
    for (int v = 0; v < VK; ++v) xk[v] = vload(rk + v * W);
#pragma GCC unroll 16
    for (int t = 0; t < J; ++t) {
      const vd xj = vset(rj[t]);
#pragma GCC unroll 4
      for (int v = 0; v < VK; ++v) a[t][v] = vadd(a[t][v], vmul(xk[v], xj));
    }
  }
#pragma GCC unroll 16
  for (int t = 0; t < J; ++t)
#pragma GCC unroll 4
    for (int v = 0; v < VK; ++v) vstore(acc + off(k0 + v * W, j0 + t, ld), a[t][v]);
}

// Adds the rows of one panel to the running sums of their groups. When codes
// repeat (data sorted by group) the sums of the current group stay in
// registers, so that a row does not wait on the store and reload of the
// row before it; otherwise each row goes straight to its group's sums.
template <int NV>
static void group_panel(const double* buf, int rows, int ld, const int* code,
                        int n_groups, int* sizes, double* gacc) {
  int repeats = 0;
  for (int r = 1; r < rows; ++r) repeats += code[r] == code[r - 1];
  const double* row = buf;
  if (2 * repeats < rows) {
    for (int r = 0; r < rows; ++r, row += ld) {
      const int g = code[r];
      if (g < 0 || g >= n_groups) continue;
      double* dst = gacc + off(0, g, ld);
      sizes[g] = sizes[g] + 1;
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v)
        vstore(dst + v * W, vadd(vload(dst + v * W), vload(row + v * W)));
    }
    return;
  }
  int current = -1;
  vd run[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) run[v] = vzero();
  for (int r = 0; r < rows; ++r, row += ld) {
    const int g = code[r];
    if (g < 0 || g >= n_groups) continue;
    if (g != current) {
      if (current >= 0) {
        double* dst = gacc + off(0, current, ld);
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) vstore(dst + v * W, run[v]);
      }
      current = g;
      const double* src = gacc + off(0, g, ld);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) run[v] = vload(src + v * W);
    }
    sizes[g] = sizes[g] + 1;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) run[v] = vadd(run[v], vload(row + v * W));
  }
  if (current >= 0) {
    double* dst = gacc + off(0, current, ld);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) vstore(dst + v * W, run[v]);
  }
}

static void group_panel_any(const double* buf, int rows, int ld,
                            const int* code, int n_groups, int* sizes,
                            double* gacc) {
  for (int r = 0; r < rows; ++r) {
    const int g = code[r];
    if (g < 0 || g >= n_groups) continue;
    const double* row = buf + off(0, r, ld);
    double* dst = gacc + off(0, g, ld);
    sizes[g] = sizes[g] + 1;
    for (int v = 0; v < ld; v += W) vstore(dst + v, vadd(vload(dst + v), vload(row + v)));
  }
}

// Columns per group and vectors of k per tile: as many accumulators as the
// registers hold beside the loaded vectors, since a tile of few
// accumulators waits on the latency of its additions.
const int kTileJ = kRegisters >= 32 ? 8 : 4;
const int kTileK = 3;

// The tiles of the columns [j0, j0 + J): every vector of k up to the
// diagonal, kTileK of them at a time; four are done as two and two, since a
// tile of one vector has too few accumulators.
template <int J>
static inline void cross_group(const double* buf, int rows, int ld, int j0,
                               double* acc, Ahead& ah) {
  const int nv = (j0 + J + W - 1) / W;
  int v = 0;
  while (nv - v > 0) {
    const int rest = nv - v;
    if (rest >= kTileK && rest != 4) {
      cross_tile<kTileK, J>(buf, rows, ld, v * W, j0, acc, ah);
      v += kTileK;
    } else if (rest >= 2) {
      cross_tile<2, J>(buf, rows, ld, v * W, j0, acc, ah);
      v += 2;
    } else {
      cross_tile<1, J>(buf, rows, ld, v * W, j0, acc, ah);
      v += 1;
    }
  }
}

// The first two groups of W columns at once, when a group is W columns:
// columns [0, W) need the first vector of k, columns [W, 2W) the first two,
// and sharing the loads gives one loop of 3W accumulators instead of a
// short one of W.
static inline void cross_stair(const double* buf, int rows, int ld,
                               double* acc, Ahead& ah) {
  vd a0[W], a1[W], a2[W];
#pragma GCC unroll 8
  for (int t = 0; t < W; ++t) {
    a0[t] = vload(acc + off(0, t, ld));
    a1[t] = vload(acc + off(0, W + t, ld));
    a2[t] = vload(acc + off(W, W + t, ld));
  }
  for (int r = 0; r < rows; ++r) {
    const double* row = buf + off(0, r, ld);
    ah.step();
    const vd x0 = vload(row);
    const vd x1 = vload(row + W);
#pragma GCC unroll 8
    for (int t = 0; t < W; ++t) {
      a0[t] = vadd(a0[t], vmul(x0, vset(row[t])));
      const vd xj = vset(row[W + t]);
      a1[t] = vadd(a1[t], vmul(x0, xj));
      a2[t] = vadd(a2[t], vmul(x1, xj));
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < W; ++t) {
    vstore(acc + off(0, t, ld), a0[t]);
    vstore(acc + off(0, W + t, ld), a1[t]);
    vstore(acc + off(W, W + t, ld), a2[t]);
  }
}

// Entries (k, j), k <= j < pc, of one panel; padding columns are skipped.
static void cross_panel(const double* buf, int rows, int ld, int pc,
                        double* acc, Ahead& ah) {
  int j0 = 0;
  if (kTileJ == W && pc >= 2 * W) {
    cross_stair(buf, rows, ld, acc, ah);
    j0 = 2 * W;
  }
  for (; j0 + kTileJ <= pc; j0 += kTileJ) cross_group<kTileJ>(buf, rows, ld, j0, acc, ah);
  switch (pc - j0) {
    case 1: cross_group<1>(buf, rows, ld, j0, acc, ah); break;
    case 2: cross_group<2>(buf, rows, ld, j0, acc, ah); break;
    case 3: cross_group<3>(buf, rows, ld, j0, acc, ah); break;
    case 4: cross_group<(kTileJ > 4 ? 4 : 1)>(buf, rows, ld, j0, acc, ah); break;
    case 5: cross_group<(kTileJ > 5 ? 5 : 1)>(buf, rows, ld, j0, acc, ah); break;
    case 6: cross_group<(kTileJ > 6 ? 6 : 1)>(buf, rows, ld, j0, acc, ah); break;
    case 7: cross_group<(kTileJ > 7 ? 7 : 1)>(buf, rows, ld, j0, acc, ah); break;
    default: break;
  }
}

// The pass of a CrossJob (see dense.cpp): panels of rows copied row-major
// into cache, then every needed tile of the accumulators updated from it.
static void cross_run(const CrossJob& job) {
  if (small_cross(job)) return;
  const int pc = job.pc;
  const int ld = job.ld;
  const int n = job.n;
  const int step = job.panel_rows;
  double sum = 0.0;
  for (int i0 = 0; i0 < n; i0 += step) {
    const int rows = n - i0 < step ? n - i0 : step;
    copy_panel(job.cols, pc, i0, rows, job.panel, ld);
    Ahead ah = {job.cols, pc, i0 + step, 0, pc, 0, nullptr, 0, sum};
    if (n - i0 > step) {
      ah.len = n - i0 - step < step ? n - i0 - step : step;
      ah.c = 0;
    }
    if (job.sum_src != nullptr) {
      ah.add = job.sum_src + i0;
      ah.add_left = rows;
    }
    if (job.group != nullptr) {
      const int* code = job.group + i0;
      switch (ld / W) {
        case 1: group_panel<1>(job.panel, rows, ld, code, job.n_groups, job.sizes, job.gacc); break;
        case 2: group_panel<2>(job.panel, rows, ld, code, job.n_groups, job.sizes, job.gacc); break;
        case 3: group_panel<3>(job.panel, rows, ld, code, job.n_groups, job.sizes, job.gacc); break;
        case 4: group_panel<4>(job.panel, rows, ld, code, job.n_groups, job.sizes, job.gacc); break;
        default: group_panel_any(job.panel, rows, ld, code, job.n_groups, job.sizes, job.gacc);
      }
    }
    if (job.only_last) {
      // One column against all before it (X'y alone).
      const int j = pc - 1;
      for (int k0 = 0; k0 <= j; k0 += W) cross_tile<1, 1>(job.panel, rows, ld, k0, j, job.acc, ah);
    } else if (job.want_cross) {
      cross_panel(job.panel, rows, ld, pc, job.acc, ah);
    }
    ah.finish();
    sum = ah.sum;
  }
  if (job.sum_out != nullptr) *job.sum_out = sum;
}

// Fitted values for a block of rows, W * U of them, vectors across rows.
template <int U>
static inline void fitted_block(const double* x, std::ptrdiff_t n, int p,
                                const double* beta, std::ptrdiff_t i0, vd* f) {
#pragma GCC unroll 8
  for (int u = 0; u < U; ++u) f[u] = vzero();
  const bool ahead = i0 + kAhead + U * W <= n;
  for (int j = 0; j < p; ++j) {
    const vd b = vset(beta[j]);
    const double* col = x + off(i0, j, n);
    if (ahead)
      for (int u = 0; u < U * W; u += 8) prefetch_line(col + kAhead + u);
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) f[u] = vadd(f[u], vmul(vload(col + u * W), b));
  }
}

// Rows per block of the residual pass over a wide design: each column is
// read as one run of 1 KiB, the next block's run asked for meanwhile, while
// the fitted values of the block stay in the first-level cache. Narrow
// designs do better with fitted values in registers, their few columns
// streamed by the hardware prefetcher, which follows up to about 32 streams.
const int kRssRows = 128;
const int kRssWide = 32;

static void rss_tss_run(const double* x, int n, int p, const double* beta,
                        const double* y, double mean_y, double* rss_out,
                        double* tss_out) {
  const int R = kRssRows;
  double rss = 0.0, tss = 0.0;
  const vd mean = vset(mean_y);
  alignas(64) double f[R];
  alignas(64) double d2[R];
  int i = 0;
  for (; p > kRssWide && i + R <= n; i += R) {
    for (int u = 0; u < R; u += W) vstore(f + u, vzero());
    const bool ahead = i + 2 * R <= n;
    for (int j = 0; j < p; ++j) {
      const vd b = vset(beta[j]);
      const double* col = x + off(i, j, n);
      // The same column of the next block, one line per line consumed.
      for (int u = 0; u < R; u += 8) {
        if (ahead) prefetch_line(col + R + u);
#pragma GCC unroll 4
        for (int w = u; w < u + 8; w += W) vstore(f + w, vadd(vload(f + w), vmul(vload(col + w), b)));
      }
    }
    for (int u = 0; u < R; u += W) {
      const vd yv = vload(y + i + u);
      const vd e = vsub(yv, vload(f + u));
      vstore(f + u, vmul(e, e));
      if (tss_out != nullptr) {
        const vd d = vsub(yv, mean);
        vstore(d2 + u, vmul(d, d));
      }
    }
    for (int t = 0; t < R; ++t) rss = rss + f[t];
    if (tss_out != nullptr)
      for (int t = 0; t < R; ++t) tss = tss + d2[t];
  }
  // The rest in short blocks, fitted values in registers.
  const int U = 4;
  const int block = U * W;
  for (; i + block <= n; i += block) {
    vd fu[U];
    fitted_block<U>(x, n, p, beta, i, fu);
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
      const vd yv = vload(y + i + u * W);
      const vd e = vsub(yv, fu[u]);
      vstore(f + u * W, vmul(e, e));
      if (tss_out != nullptr) {
        const vd d = vsub(yv, mean);
        vstore(d2 + u * W, vmul(d, d));
      }
    }
    for (int t = 0; t < block; ++t) rss = rss + f[t];
    if (tss_out != nullptr)
      for (int t = 0; t < block; ++t) tss = tss + d2[t];
  }
  for (; i < n; ++i) {
    double fit = 0.0;
    for (int j = 0; j < p; ++j) fit = fit + x[off(i, j, n)] * beta[j];
    const double e = y[i] - fit;
    rss = rss + e * e;
    const double d = y[i] - mean_y;
    tss = tss + d * d;
  }
  *rss_out = rss;
  if (tss_out != nullptr) *tss_out = tss;
}

// One block of U * W rows for M coefficient vectors at once: the squared
// residuals go to e2[t][row], to be added to the running sums in row order.
const int kRssU = 2;
template <int M>
static inline void rss_rows(const double* x, int n, int p, const double* beta,
                            const double* y, int i, bool ahead,
                            double (*e2)[kRssU * W]) {
  const int U = kRssU;
  vd f[M][U];
#pragma GCC unroll 16
  for (int t = 0; t < M; ++t)
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) f[t][u] = vzero();
  for (int j = 0; j < p; ++j) {
    const double* col = x + off(i, j, n);
    if (ahead)
      for (int u = 0; u < U * W; u += 8) prefetch_line(col + kAhead + u);
    vd xv[U];
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) xv[u] = vload(col + u * W);
#pragma GCC unroll 16
    for (int t = 0; t < M; ++t) {
      const vd b = vset(beta[off(j, t, p)]);
#pragma GCC unroll 4
      for (int u = 0; u < U; ++u) f[t][u] = vadd(f[t][u], vmul(xv[u], b));
    }
  }
#pragma GCC unroll 16
  for (int t = 0; t < M; ++t)
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) {
      const vd e = vsub(vload(y + i + u * W), f[t][u]);
      vstore(e2[t] + u * W, vmul(e, e));
    }
}

// rss[t] for m coefficient vectors: rows in blocks, and within a block the
// vectors in groups that share each load of x, so that x is read from memory
// once for all of them. Each rss[t] adds its rows in increasing order.
static void rss_many_run(const double* x, int n, int p, const double* beta,
                         int m, const double* y, double* rss) {
  const int block = kRssU * W;
  const int wide = kRegisters >= 32 ? 8 : 4;
  for (int t = 0; t < m; ++t) rss[t] = 0.0;
  alignas(64) double e2[8][kRssU * W];
  int i = 0;
  for (; i + block <= n; i += block) {
    const bool ahead = i + kAhead + block <= n;
    int t0 = 0;
    while (t0 < m) {
      const double* b = beta + off(0, t0, p);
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
      for (int j = 0; j < p; ++j) fit = fit + x[off(i, j, n)] * beta[off(j, t, p)];
      const double e = y[i] - fit;
      rss[t] = rss[t] + e * e;
    }
  }
}

// Cholesky-Crout, column after column; the entries below the pivot of one
// column are independent sums, done W rows at a time. With `first` (row i of
// A has no nonzero left of column first[i]) a sum skips the terms whose
// factor L(i, k) or L(j, k) lies left of its row's first nonzero: such an
// entry of L is exactly +0, and while every value is finite the skipped
// products are zeros that cannot change a running sum which is never -0.
static int chol_run(double* a, int p, const int* first) {
  for (int j = 0; j < p; ++j) {
    const int fj = first != nullptr ? first[j] : 0;
    double d = a[off(j, j, p)];
    for (int k = fj; k < j; ++k) d = d - a[off(j, k, p)] * a[off(j, k, p)];
    if (!(d > 0.0)) return -1;
    const double ljj = std::sqrt(d);
    a[off(j, j, p)] = ljj;
    const double r = 1.0 / ljj;
    int i = j + 1;
    for (; i + W <= p; i += W) {
      // first[] does not decrease: the first of W rows starts the earliest.
      const int ks = first != nullptr && first[i] > fj ? first[i] : fj;
      vd s = vload(a + off(i, j, p));
      for (int k = ks; k < j; ++k)
        s = vsub(s, vmul(vload(a + off(i, k, p)), vset(a[off(j, k, p)])));
      vstore(a + off(i, j, p), vmul(s, vset(r)));
    }
    for (; i < p; ++i) {
      const int ks = first != nullptr && first[i] > fj ? first[i] : fj;
      double s = a[off(i, j, p)];
      for (int k = ks; k < j; ++k) s = s - a[off(i, k, p)] * a[off(j, k, p)];
      a[off(i, j, p)] = s * r;
    }
    for (int q = 0; q < j; ++q) a[off(q, j, p)] = 0.0;
  }
  return 0;
}

// Forward substitution by columns: once z(k) is known it is subtracted from
// every later row, so each row still subtracts k = 0, 1, ... in order. With
// `last` of an envelope (see solve_rows) the terms with zero entries of L are
// skipped: column k of L is zero below row last[k].
static void solve_run(const double* l, int p, double* b, const int* last) {
  for (int k = 0; k < p; ++k) {
    const double zk = b[k] / l[off(k, k, p)];
    b[k] = zk;
    const vd z = vset(zk);
    const double* col = l + off(0, k, p);
    const int end = last != nullptr ? last[k] + 1 : p;
    int i = k + 1;
    for (; i + W <= end; i += W) vstore(b + i, vsub(vload(b + i), vmul(vload(col + i), z)));
    for (; i < end; ++i) b[i] = b[i] - col[i] * zk;
  }
  for (int i = p - 1; i >= 0; --i) {
    double s = b[i];
    const int end = last != nullptr ? last[i] + 1 : p;
    for (int k = i + 1; k < end; ++k) s = s - l[off(k, i, p)] * b[k];
    b[i] = s / l[off(i, i, p)];
  }
}

// Bands of the rows i0 .. i0 + rows - 1 of x: lo[r] and hi[r] become the
// first and last column whose entry in the row is not zero (p and -1 for a
// row of zeros). Kept as doubles for the vector blends.
static void bands_run(const double* x, std::ptrdiff_t n, int p,
                      std::ptrdiff_t i0, int rows, double* lo, double* hi) {
  const double none = static_cast<double>(p);
  for (int r = 0; r < rows; ++r) {
    lo[r] = none;
    hi[r] = -1.0;
  }
  for (int j = 0; j < p; ++j) {
    const double* col = x + off(i0, j, n);
    const double jd = static_cast<double>(j);
    const vd jv = vset(jd);
    int r = 0;
    for (; r + W <= rows; r += W) {
      const vd v = vload(col + r);
      vstore(lo + r, vsel_nonzero(v, vmin(vload(lo + r), jv), vload(lo + r)));
      vstore(hi + r, vsel_nonzero(v, jv, vload(hi + r)));
    }
    for (; r < rows; ++r) {
      if (col[r] != 0.0) {
        if (lo[r] == none) lo[r] = jd;
        hi[r] = jd;
      }
    }
  }
}

// The columns [c0, c0 + CB) of one vector of rows r0 .. r0 + W - 1 of the
// augmented matrix m (see downdate_run), held in registers across the
// groups.
template <int CB>
static void downdate_block(const double* z, const double* w, int count,
                           std::ptrdiff_t ld, int r0, int c0, double* m) {
  vd acc[CB];
#pragma GCC unroll 8
  for (int c = 0; c < CB; ++c) acc[c] = vload(m + off(r0, c0 + c, ld));
  for (int k = 0; k < count; ++k) {
    const double wk = w[k];
    if (wk == 0.0) continue;
    const double* zk = z + k * ld;
    const vd aw = vmul(vload(zk + r0), vset(wk));
#pragma GCC unroll 8
    for (int c = 0; c < CB; ++c) acc[c] = vsub(acc[c], vmul(aw, vset(zk[c0 + c])));
  }
#pragma GCC unroll 8
  for (int c = 0; c < CB; ++c) vstore(m + off(r0, c0 + c, ld), acc[c]);
}

// m(r, c) = m(r, c) - (z_k(r) * w[k]) * z_k(c) for the groups k = 0 ..
// count - 1 in increasing order, a group whose weight is exactly zero left
// out; z_k is row k of z (ld doubles), m has pc columns of ld rows (ld a
// multiple of W). Every entry is its own running sum.
static void downdate_run(const double* z, const double* w, int count, int pc,
                         std::ptrdiff_t ld, double* m) {
  for (int r0 = 0; r0 < ld; r0 += W) {
    int c0 = 0;
    for (; c0 + 8 <= pc; c0 += 8) downdate_block<8>(z, w, count, ld, r0, c0, m);
    switch (pc - c0) {
      case 1: downdate_block<1>(z, w, count, ld, r0, c0, m); break;
      case 2: downdate_block<2>(z, w, count, ld, r0, c0, m); break;
      case 3: downdate_block<3>(z, w, count, ld, r0, c0, m); break;
      case 4: downdate_block<4>(z, w, count, ld, r0, c0, m); break;
      case 5: downdate_block<5>(z, w, count, ld, r0, c0, m); break;
      case 6: downdate_block<6>(z, w, count, ld, r0, c0, m); break;
      case 7: downdate_block<7>(z, w, count, ld, r0, c0, m); break;
      default: break;
    }
  }
}

// out[k] = s[k] * c + b[k]: the product first, then the sum.
static void scale_add_run(const double* s, double c, const double* b,
                          std::size_t count, double* out) {
  const vd cv = vset(c);
  std::size_t k = 0;
  for (; k + W <= count; k += W) vstore(out + k, vadd(vmul(vload(s + k), cv), vload(b + k)));
  for (; k < count; ++k) out[k] = s[k] * c + b[k];
}

// Whether every value of v[0 .. count) is finite: finite values times zero
// add up to zero, anything else to NaN.
static bool finite_run(const double* v, std::size_t count) {
  vd acc[4] = {vzero(), vzero(), vzero(), vzero()};
  std::size_t k = 0;
  for (; k + 4 * W <= count; k += 4 * W)
    for (int u = 0; u < 4; ++u) acc[u] = vadd(acc[u], vmul(vload(v + k + u * W), vzero()));
  for (; k + W <= count; k += W) acc[0] = vadd(acc[0], vmul(vload(v + k), vzero()));
  alignas(64) double lanes[4 * W];
  for (int u = 0; u < 4; ++u) vstore(lanes + u * W, acc[u]);
  double t = 0.0;
  for (int u = 0; u < 4 * W; ++u) t = t + lanes[u];
  for (; k < count; ++k) t = t + v[k] * 0.0;
  return t == 0.0;
}

// Solves for NV vectors of right-hand sides held row-major in bt (row i at
// bt + i * ld); back substitution stops at row `low`, the rows above it
// being of no interest to the caller. With an envelope (first[i]: first
// nonzero of row i of L; last[i]: last nonzero of column i) the sums skip
// the terms whose entry of L is exactly zero, and the result says whether
// every value computed was finite: only then are those terms zeros that
// leave every sum as it was.
template <int NV>
static bool solve_rows(const double* l, int p, double* bt, std::ptrdiff_t ld,
                       int low, const int* first, const int* last) {
  vd check = vzero();
  for (int i = 0; i < p; ++i) {
    vd s[NV];
    double* bi = bt + i * ld;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) s[v] = vload(bi + v * W);
    for (int k = first != nullptr ? first[i] : 0; k < i; ++k) {
      const vd lik = vset(l[off(i, k, p)]);
      const double* bk = bt + k * ld;
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) s[v] = vsub(s[v], vmul(lik, vload(bk + v * W)));
    }
    const vd lii = vset(l[off(i, i, p)]);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const vd z = vdiv(s[v], lii);
      vstore(bi + v * W, z);
      if (first != nullptr) check = vadd(check, vmul(z, vzero()));
    }
  }
  for (int i = p - 1; i >= low; --i) {
    vd s[NV];
    double* bi = bt + i * ld;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) s[v] = vload(bi + v * W);
    const int end = last != nullptr ? last[i] + 1 : p;
    for (int k = i + 1; k < end; ++k) {
      const vd lki = vset(l[off(k, i, p)]);
      const double* bk = bt + k * ld;
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) s[v] = vsub(s[v], vmul(lki, vload(bk + v * W)));
    }
    const vd lii = vset(l[off(i, i, p)]);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const vd z = vdiv(s[v], lii);
      vstore(bi + v * W, z);
      if (first != nullptr) check = vadd(check, vmul(z, vzero()));
    }
  }
  // Finite values times zero sum to zero; anything else gives NaN.
  alignas(64) double lanes[W];
  vstore(lanes, check);
  for (int u = 0; u < W; ++u)
    if (lanes[u] != 0.0) return false;
  return true;
}

// Right-hand sides [c0, c0 + cols) of the row-major block bt (p rows, ld
// wide, cols a multiple of W), in groups of up to four vectors. Returns
// false when an envelope was given and some value was not finite.
static bool solve_block(const double* l, int p, double* bt, std::ptrdiff_t ld,
                        int cols, bool trace_only, const int* first,
                        const int* last) {
  bool finite = true;
  int c = 0;
  for (; c + 4 * W <= cols; c += 4 * W)
    finite &= solve_rows<4>(l, p, bt + c, ld, trace_only ? c : 0, first, last);
  for (; c + 2 * W <= cols; c += 2 * W)
    finite &= solve_rows<2>(l, p, bt + c, ld, trace_only ? c : 0, first, last);
  for (; c < cols; c += W)
    finite &= solve_rows<1>(l, p, bt + c, ld, trace_only ? c : 0, first, last);
  return finite;
}

// rss[t] for the coefficient vectors held across the rows of bt (p rows,
// ld wide, ld a multiple of W), where row i of x is zero outside columns
// lo[i] .. hi[i]: each fitted value sums only its band. With every
// coefficient finite the terms left out are zeros, and a fitted value,
// whose running sum starts at +0 and is never -0, comes out as the full
// sum would. Each rss[t] adds its rows in increasing order.
template <int NV>
static void rss_band_rows(const double* x, int n, const int* lo, const int* hi,
                          const double* bt, std::ptrdiff_t ld, const double* y,
                          double* rss) {
  vd acc[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) acc[v] = vload(rss + v * W);
  for (int i = 0; i < n; ++i) {
    vd f[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) f[v] = vzero();
    for (int j = lo[i]; j <= hi[i]; ++j) {
      const vd xv = vset(x[off(i, j, n)]);
      const double* b = bt + j * ld;
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) f[v] = vadd(f[v], vmul(xv, vload(b + v * W)));
    }
    const vd yv = vset(y[i]);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const vd e = vsub(yv, f[v]);
      acc[v] = vadd(acc[v], vmul(e, e));
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) vstore(rss + v * W, acc[v]);
}

static void rss_band_run(const double* x, int n, const int* lo, const int* hi,
                         const double* bt, std::ptrdiff_t ld, const double* y,
                         double* rss) {
  int c = 0;
  for (; c + 4 * W <= ld; c += 4 * W) rss_band_rows<4>(x, n, lo, hi, bt + c, ld, y, rss + c);
  for (; c + 2 * W <= ld; c += 2 * W) rss_band_rows<2>(x, n, lo, hi, bt + c, ld, y, rss + c);
  for (; c < ld; c += W) rss_band_rows<1>(x, n, lo, hi, bt + c, ld, y, rss + c);
}
