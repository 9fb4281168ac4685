// Cross-product bodies of one path: the pass of a CrossJob (X'X, X'y, y'y,
// the sum of one column and the group sums, from row panels copied into
// cache) and the weighted downdate of the mixed model. Part of the bodies
// that paths.cpp compiles once per path (see path_bodies.h).

// Background work of a panel, one piece per row of a tile: walks the cache
// lines of the next panel's column chunks, one line per call, so that its
// fetches spread over the arithmetic of the current panel instead of
// arriving as one burst that the fill buffers cannot hold; and adds the
// panel's rows of one column to a running sum, a chain of additions that
// would stall a loop of its own but hides among the tile's products.
struct SideWork {
  const double* const* cols;
  int n_cols;
  std::ptrdiff_t i0;
  int len;   // rows of the next panel; 0 when there is none
  int col;   // column being fetched; n_cols when done
  int line;  // its next row to fetch, relative to i0
  const double* terms;  // the terms still to add, in row order
  int terms_left;
  double sum;
  inline void step() {
    if (terms_left > 0) {
      sum = sum + *terms++;
      --terms_left;
    }
    if (col >= n_cols) return;
    prefetch_line(cols[col] + i0 + line);
    line += 8;
    if (line >= len) {
      prefetch_line(cols[col] + i0 + len - 1);
      line = 0;
      ++col;
    }
  }
  void finish() {
    while (terms_left > 0 || col < n_cols) step();
  }
};

// Adds the products of one panel to the accumulators of the entries (k, j),
// k in [k0, k0 + VK * kLanes), j in [j0, j0 + J):
// acc[j * stride + k] += row[k] * row[j], rows in increasing order.
template <int VK, int J>
static inline void cross_tile(const double* buf, int rows, int stride, int k0,
                              int j0, double* acc, SideWork& side) {
  Vec a[J][VK];
#pragma GCC unroll 16
  for (int t = 0; t < J; ++t)
#pragma GCC unroll 4
    for (int v = 0; v < VK; ++v) a[t][v] = vload(acc + at(k0 + v * kLanes, j0 + t, stride));
  const double* rk = buf + k0;
  const double* rj = buf + j0;
  for (int r = 0; r < rows; ++r, rk += stride, rj += stride) {
    side.step();
    Vec xk[VK];
#pragma GCC unroll 4
    for (int v = 0; v < VK; ++v) xk[v] = vload(rk + v * kLanes);
#pragma GCC unroll 16
    for (int t = 0; t < J; ++t) {
      const Vec xj = vset(rj[t]);
#pragma GCC unroll 4
      for (int v = 0; v < VK; ++v) a[t][v] = vadd(a[t][v], vmul(xk[v], xj));
    }
  }
#pragma GCC unroll 16
  for (int t = 0; t < J; ++t)
#pragma GCC unroll 4
    for (int v = 0; v < VK; ++v) vstore(acc + at(k0 + v * kLanes, j0 + t, stride), a[t][v]);
}

// Adds the rows of one panel to the running sums of their groups. When codes
// repeat (data sorted by group) the sums of the current group stay in
// registers, so that a row does not wait on the store and reload of the
// row before it; otherwise each row goes straight to its group's sums.
template <int NV>
static void group_panel(const double* buf, int rows, int stride, const int* code,
                        int n_groups, int* sizes, double* group_sums) {
  int repeats = 0;
  for (int r = 1; r < rows; ++r) repeats += code[r] == code[r - 1];
  const double* row = buf;
  if (2 * repeats < rows) {
    for (int r = 0; r < rows; ++r, row += stride) {
      const int g = code[r];
      if (g < 0 || g >= n_groups) continue;
      double* dst = group_sums + at(0, g, stride);
      sizes[g] = sizes[g] + 1;
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v)
        vstore(dst + v * kLanes, vadd(vload(dst + v * kLanes), vload(row + v * kLanes)));
    }
    return;
  }
  int current = -1;
  Vec run[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) run[v] = vzero();
  for (int r = 0; r < rows; ++r, row += stride) {
    const int g = code[r];
    if (g < 0 || g >= n_groups) continue;
    if (g != current) {
      if (current >= 0) {
        double* dst = group_sums + at(0, current, stride);
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) vstore(dst + v * kLanes, run[v]);
      }
      current = g;
      const double* src = group_sums + at(0, g, stride);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) run[v] = vload(src + v * kLanes);
    }
    sizes[g] = sizes[g] + 1;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) run[v] = vadd(run[v], vload(row + v * kLanes));
  }
  if (current >= 0) {
    double* dst = group_sums + at(0, current, stride);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) vstore(dst + v * kLanes, run[v]);
  }
}

static void group_panel_any(const double* buf, int rows, int stride,
                            const int* code, int n_groups, int* sizes,
                            double* group_sums) {
  for (int r = 0; r < rows; ++r) {
    const int g = code[r];
    if (g < 0 || g >= n_groups) continue;
    const double* row = buf + at(0, r, stride);
    double* dst = group_sums + at(0, g, stride);
    sizes[g] = sizes[g] + 1;
    for (int v = 0; v < stride; v += kLanes) vstore(dst + v, vadd(vload(dst + v), vload(row + v)));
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
static inline void cross_group(const double* buf, int rows, int stride, int j0,
                               double* acc, SideWork& side) {
  const int nv = (j0 + J + kLanes - 1) / kLanes;
  int v = 0;
  while (nv - v > 0) {
    const int rest = nv - v;
    if (rest >= kTileK && rest != 4) {
      cross_tile<kTileK, J>(buf, rows, stride, v * kLanes, j0, acc, side);
      v += kTileK;
    } else if (rest >= 2) {
      cross_tile<2, J>(buf, rows, stride, v * kLanes, j0, acc, side);
      v += 2;
    } else {
      cross_tile<1, J>(buf, rows, stride, v * kLanes, j0, acc, side);
      v += 1;
    }
  }
}

// The first two groups of kLanes columns at once, when a group is kLanes
// columns: columns [0, kLanes) need the first vector of k, columns
// [kLanes, 2 * kLanes) the first two, and sharing the loads gives one loop
// of 3 * kLanes accumulators instead of a short one of kLanes.
static inline void cross_stair(const double* buf, int rows, int stride,
                               double* acc, SideWork& side) {
  Vec a0[kLanes], a1[kLanes], a2[kLanes];
#pragma GCC unroll 8
  for (int t = 0; t < kLanes; ++t) {
    a0[t] = vload(acc + at(0, t, stride));
    a1[t] = vload(acc + at(0, kLanes + t, stride));
    a2[t] = vload(acc + at(kLanes, kLanes + t, stride));
  }
  for (int r = 0; r < rows; ++r) {
    const double* row = buf + at(0, r, stride);
    side.step();
    const Vec x0 = vload(row);
    const Vec x1 = vload(row + kLanes);
#pragma GCC unroll 8
    for (int t = 0; t < kLanes; ++t) {
      a0[t] = vadd(a0[t], vmul(x0, vset(row[t])));
      const Vec xj = vset(row[kLanes + t]);
      a1[t] = vadd(a1[t], vmul(x0, xj));
      a2[t] = vadd(a2[t], vmul(x1, xj));
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < kLanes; ++t) {
    vstore(acc + at(0, t, stride), a0[t]);
    vstore(acc + at(0, kLanes + t, stride), a1[t]);
    vstore(acc + at(kLanes, kLanes + t, stride), a2[t]);
  }
}

// Entries (k, j), k <= j < n_cols, of one panel; padding columns are skipped.
static void cross_panel(const double* buf, int rows, int stride, int n_cols,
                        double* acc, SideWork& side) {
  int j0 = 0;
  if (kTileJ == kLanes && n_cols >= 2 * kLanes) {
    cross_stair(buf, rows, stride, acc, side);
    j0 = 2 * kLanes;
  }
  for (; j0 + kTileJ <= n_cols; j0 += kTileJ) cross_group<kTileJ>(buf, rows, stride, j0, acc, side);
  switch (n_cols - j0) {
    case 1: cross_group<1>(buf, rows, stride, j0, acc, side); break;
    case 2: cross_group<2>(buf, rows, stride, j0, acc, side); break;
    case 3: cross_group<3>(buf, rows, stride, j0, acc, side); break;
    case 4: cross_group<(kTileJ > 4 ? 4 : 1)>(buf, rows, stride, j0, acc, side); break;
    case 5: cross_group<(kTileJ > 5 ? 5 : 1)>(buf, rows, stride, j0, acc, side); break;
    case 6: cross_group<(kTileJ > 6 ? 6 : 1)>(buf, rows, stride, j0, acc, side); break;
    case 7: cross_group<(kTileJ > 7 ? 7 : 1)>(buf, rows, stride, j0, acc, side); break;
    default: break;
  }
}

// The pass of a CrossJob (kernel_paths.h): panels of rows copied row-major
// into cache, then every needed tile of the sums updated from it. A small
// pass goes to the path's own kernel, which copies no panel.
static void cross_pass(const CrossJob& job) {
  if (job.small_pass) {
    small_cross(job);
    return;
  }
  const int n_cols = job.n_cols;
  const int stride = job.stride;
  const int n = job.n;
  const int step = job.panel_rows;
  double sum = 0.0;
  for (int i0 = 0; i0 < n; i0 += step) {
    const int rows = n - i0 < step ? n - i0 : step;
    copy_panel(job.cols, n_cols, i0, rows, job.panel, stride);
    SideWork side = {job.cols, n_cols, i0 + step, 0, n_cols, 0, nullptr, 0, sum};
    if (n - i0 > step) {
      side.len = n - i0 - step < step ? n - i0 - step : step;
      side.col = 0;
    }
    if (job.column_to_sum != nullptr) {
      side.terms = job.column_to_sum + i0;
      side.terms_left = rows;
    }
    if (job.group != nullptr) {
      const int* code = job.group + i0;
      switch (stride / kLanes) {
        case 1: group_panel<1>(job.panel, rows, stride, code, job.n_groups, job.sizes, job.group_sums); break;
        case 2: group_panel<2>(job.panel, rows, stride, code, job.n_groups, job.sizes, job.group_sums); break;
        case 3: group_panel<3>(job.panel, rows, stride, code, job.n_groups, job.sizes, job.group_sums); break;
        case 4: group_panel<4>(job.panel, rows, stride, code, job.n_groups, job.sizes, job.group_sums); break;
        default: group_panel_any(job.panel, rows, stride, code, job.n_groups, job.sizes, job.group_sums);
      }
    }
    if (job.only_last) {
      // One column against all before it (X'y alone).
      const int j = n_cols - 1;
      for (int k0 = 0; k0 <= j; k0 += kLanes) cross_tile<1, 1>(job.panel, rows, stride, k0, j, job.sums, side);
    } else if (job.want_cross) {
      cross_panel(job.panel, rows, stride, n_cols, job.sums, side);
    }
    side.finish();
    sum = side.sum;
  }
  if (job.column_sum != nullptr) *job.column_sum = sum;
}

// The columns [c0, c0 + CB) of one vector of rows r0 .. r0 + kLanes - 1 of the
// augmented matrix m (see downdate below), held in registers across the
// groups.
template <int CB>
static void downdate_block(const double* z, const double* w, int count,
                           std::ptrdiff_t stride, int r0, int c0, double* m) {
  Vec acc[CB];
#pragma GCC unroll 8
  for (int c = 0; c < CB; ++c) acc[c] = vload(m + at(r0, c0 + c, stride));
  for (int k = 0; k < count; ++k) {
    const double wk = w[k];
    if (wk == 0.0) continue;
    const double* zk = z + k * stride;
    const Vec aw = vmul(vload(zk + r0), vset(wk));
#pragma GCC unroll 8
    for (int c = 0; c < CB; ++c) acc[c] = vsub(acc[c], vmul(aw, vset(zk[c0 + c])));
  }
#pragma GCC unroll 8
  for (int c = 0; c < CB; ++c) vstore(m + at(r0, c0 + c, stride), acc[c]);
}

// m(r, c) = m(r, c) - (z_k(r) * w[k]) * z_k(c) for the groups k = 0 ..
// count - 1 in increasing order, a group whose weight is exactly zero left
// out; z_k is row k of z (stride doubles), m has n_cols columns of stride
// rows (stride a multiple of kLanes). Every entry is its own running sum.
static void downdate(const double* z, const double* w, int count, int n_cols,
                     std::ptrdiff_t stride, double* m) {
  for (int r0 = 0; r0 < stride; r0 += kLanes) {
    int c0 = 0;
    for (; c0 + 8 <= n_cols; c0 += 8) downdate_block<8>(z, w, count, stride, r0, c0, m);
    switch (n_cols - c0) {
      case 1: downdate_block<1>(z, w, count, stride, r0, c0, m); break;
      case 2: downdate_block<2>(z, w, count, stride, r0, c0, m); break;
      case 3: downdate_block<3>(z, w, count, stride, r0, c0, m); break;
      case 4: downdate_block<4>(z, w, count, stride, r0, c0, m); break;
      case 5: downdate_block<5>(z, w, count, stride, r0, c0, m); break;
      case 6: downdate_block<6>(z, w, count, stride, r0, c0, m); break;
      case 7: downdate_block<7>(z, w, count, stride, r0, c0, m); break;
      default: break;
    }
  }
}
