// Vector helpers of one path: the index of a column-major entry, the cache
// hint, the finiteness test, scale-and-add and the scan for row bands. Part
// of the bodies that paths.cpp compiles once per path (see path_bodies.h).

// Entry (i, j) of a column-major matrix whose columns are `stride` apart.
static inline std::ptrdiff_t at(std::ptrdiff_t i, std::ptrdiff_t j,
                                std::ptrdiff_t stride) {
  return j * stride + i;
}

// Asks for the cache line at p ahead of its use (a hint only; never faults).
static inline void prefetch_line(const double* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p, 0, 2);
#else
  (void)p;
#endif
}

// Bands of the rows i0 .. i0 + rows - 1 of x: lo[r] and hi[r] become the
// first and last column whose entry in the row is not zero (p and -1 for a
// row of zeros). Kept as doubles for the vector blends.
static void row_band_scan(const double* x, std::ptrdiff_t n, int p,
                          std::ptrdiff_t i0, int rows, double* lo, double* hi) {
  const double none = static_cast<double>(p);
  for (int r = 0; r < rows; ++r) {
    lo[r] = none;
    hi[r] = -1.0;
  }
  for (int j = 0; j < p; ++j) {
    const double* col = x + at(i0, j, n);
    const double jd = static_cast<double>(j);
    const Vec jv = vset(jd);
    int r = 0;
    for (; r + kLanes <= rows; r += kLanes) {
      const Vec v = vload(col + r);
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

// out[k] = s[k] * c + b[k]: the product first, then the sum.
static void scaled_add(const double* s, double c, const double* b,
                       std::size_t count, double* out) {
  const Vec cv = vset(c);
  std::size_t k = 0;
  for (; k + kLanes <= count; k += kLanes) vstore(out + k, vadd(vmul(vload(s + k), cv), vload(b + k)));
  for (; k < count; ++k) out[k] = s[k] * c + b[k];
}

// Whether every value of v[0 .. count) is finite: finite values times zero
// add up to zero, anything else to NaN.
static bool finite(const double* v, std::size_t count) {
  Vec acc[4] = {vzero(), vzero(), vzero(), vzero()};
  std::size_t k = 0;
  for (; k + 4 * kLanes <= count; k += 4 * kLanes)
    for (int u = 0; u < 4; ++u) acc[u] = vadd(acc[u], vmul(vload(v + k + u * kLanes), vzero()));
  for (; k + kLanes <= count; k += kLanes) acc[0] = vadd(acc[0], vmul(vload(v + k), vzero()));
  alignas(64) double lanes[4 * kLanes];
  for (int u = 0; u < 4; ++u) vstore(lanes + u * kLanes, acc[u]);
  double t = 0.0;
  for (int u = 0; u < 4 * kLanes; ++u) t = t + lanes[u];
  for (; k < count; ++k) t = t + v[k] * 0.0;
  return t == 0.0;
}
