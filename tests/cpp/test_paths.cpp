// Every blocked kernel against the plain loop that defines it, bit for bit,
// on every code path this CPU offers, over seeded shapes that hit the panel
// and vector edges, with NaN, infinite and signed-zero values mixed in.
#include "exact_fp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dense.h"
#include "kernel_test.h"

namespace v = velquor;
using kernel_test::check;

// Where two NaNs of different payloads meet, C++ leaves open which one an
// operation returns (a compiler may swap the operands of + and *), so the
// plain loops themselves fix no payload then. Cases whose data hold a single
// NaN payload (R's NA) are compared strictly; the others count every NaN as
// equal to every NaN, and every other value bit for bit.
static bool strict = true;
static bool same1(double a, double b) {
  if (!strict && std::isnan(a) && std::isnan(b)) return true;
  return kernel_test::same_bits(a, b);
}
static bool same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same1(a[i], b[i])) return false;
  return true;
}

// ---- The plain loops, one term at a time in increasing index from 0.0.
static std::ptrdiff_t at(int i, int j, int ld) { return static_cast<std::ptrdiff_t>(j) * ld + i; }

static int ref_factor(double* a, int p) {
  for (int j = 0; j < p; ++j) {
    double d = a[at(j, j, p)];
    for (int k = 0; k < j; ++k) d = d - a[at(j, k, p)] * a[at(j, k, p)];
    if (!(d > 0.0)) return -1;
    const double ljj = std::sqrt(d);
    a[at(j, j, p)] = ljj;
    const double r = 1.0 / ljj;
    for (int i = j + 1; i < p; ++i) {
      double s = a[at(i, j, p)];
      for (int k = 0; k < j; ++k) s = s - a[at(i, k, p)] * a[at(j, k, p)];
      a[at(i, j, p)] = s * r;
    }
    for (int i = 0; i < j; ++i) a[at(i, j, p)] = 0.0;
  }
  return 0;
}

static void ref_solve(const double* l, int p, double* b) {
  for (int i = 0; i < p; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s = s - l[at(i, k, p)] * b[k];
    b[i] = s / l[at(i, i, p)];
  }
  for (int i = p - 1; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < p; ++k) s = s - l[at(k, i, p)] * b[k];
    b[i] = s / l[at(i, i, p)];
  }
}

static void ref_cross(const double* x, int n, int p, double* xtx) {
  for (int j = 0; j < p; ++j)
    for (int k = 0; k <= j; ++k) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s = s + x[at(i, k, n)] * x[at(i, j, n)];
      xtx[at(k, j, p)] = s;
      xtx[at(j, k, p)] = s;
    }
}

static void ref_cross_vector(const double* x, int n, int p, const double* y, double* xty) {
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = s + x[at(i, j, n)] * y[i];
    xty[j] = s;
  }
}

static double ref_rss(const double* x, int n, int p, const double* beta, const double* y) {
  double rss = 0.0;
  for (int i = 0; i < n; ++i) {
    double f = 0.0;
    for (int j = 0; j < p; ++j) f = f + x[at(i, j, n)] * beta[j];
    const double e = y[i] - f;
    rss = rss + e * e;
  }
  return rss;
}

// ---- Seeded data.
struct Rng {
  std::mt19937_64 g;
  explicit Rng(std::uint64_t seed) : g(seed) {}
  double unif() { return static_cast<double>(g() >> 11) * 0x1.0p-53; }
  int below(int k) { return static_cast<int>(g() % static_cast<std::uint64_t>(k)); }
  // special: 0 ordinary numbers; 1 also NaN, NA, infinities and zeros;
  // 2 also NA and zeros, so that NA is the only NaN that can arise.
  double value(int special) {
    if (special != 0) {
      const int s = below(40);
      if (s == 0 || (special == 1 && s == 5)) {  // R's NA: a NaN with its own payload
        std::uint64_t bits = 0x7FF00000000007A2ULL;
        double na;
        std::memcpy(&na, &bits, sizeof na);
        return na;
      }
      if (s == 3) return -0.0;
      if (s == 4) return 0.0;
      if (special == 1 && s == 1) return std::numeric_limits<double>::quiet_NaN();
      if (special == 1 && s == 2) return std::numeric_limits<double>::infinity();
      if (special == 1 && s == 6) return -std::numeric_limits<double>::infinity();
    }
    const double u = unif() * 2.0 - 1.0;
    return u * std::ldexp(1.0, below(20) - 10);
  }
  std::vector<double> vec(std::size_t len, int special) {
    std::vector<double> out(len);
    for (auto& z : out) z = value(special);
    return out;
  }
};

static const int kSizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 100, 383, 385, 1000, 1031};
static const int kWidths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 15, 16, 17, 20, 23, 24, 25, 33, 41};

static std::string tag(const char* what, int path, int n, int p, int c) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s [%s] n=%d p=%d case=%d", what, v::kernel_path_name(path), n, p, c);
  return buf;
}

static void test_passes(int path) {
  Rng rng(20240611u);
  for (int c = 0; c < 160; ++c) {
    const int n = kSizes[rng.below(sizeof kSizes / sizeof kSizes[0])];
    const int p = kWidths[rng.below(sizeof kWidths / sizeof kWidths[0])];
    const int special = rng.below(4) == 0 ? 1 : rng.below(3) == 0 ? 2 : 0;
    strict = special != 1;
    const auto x = rng.vec(static_cast<std::size_t>(n) * p, special);
    const auto y = rng.vec(n, special);
    const auto beta = rng.vec(p, rng.below(2) == 0 ? special : 0);
    const std::vector<double> x0 = x, y0 = y;

    std::vector<double> xtx(p * p, -1.0), xtx_ref(p * p, -1.0);
    v::cross_product(x.data(), n, p, xtx.data());
    ref_cross(x.data(), n, p, xtx_ref.data());
    check(same(xtx, xtx_ref), tag("cross_product", path, n, p, c));

    std::vector<double> xty(p, -1.0), xty_ref(p, -1.0);
    v::cross_product_vector(x.data(), n, p, y.data(), xty.data());
    ref_cross_vector(x.data(), n, p, y.data(), xty_ref.data());
    check(same(xty, xty_ref), tag("cross_product_vector", path, n, p, c));

    // Fused pass: X'X, X'y, y'y and sum y.
    std::vector<double> fx(p * p, -1.0), fy(p, -1.0);
    double yty = -1.0, sum_y = -1.0, yty_ref = 0.0, sum_ref = 0.0;
    v::cross_products(x.data(), n, p, y.data(), fx.data(), fy.data(), &yty, &sum_y);
    for (int i = 0; i < n; ++i) {
      yty_ref = yty_ref + y[i] * y[i];
      sum_ref = sum_ref + y[i];
    }
    check(same(fx, xtx_ref) && same(fy, xty_ref) && same1(yty, yty_ref) && same1(sum_y, sum_ref),
          tag("cross_products", path, n, p, c));

    const double rss = v::residual_sum_of_squares(x.data(), n, p, beta.data(), y.data());
    const double rss_ref = ref_rss(x.data(), n, p, beta.data(), y.data());
    check(same1(rss, rss_ref), tag("residual_sum_of_squares", path, n, p, c));

    const double mean = n > 0 ? sum_ref / n : 0.0;
    double r2 = -1.0, t2 = -1.0, tss_ref = 0.0;
    v::residual_and_total_squares(x.data(), n, p, beta.data(), y.data(), mean, &r2, &t2);
    for (int i = 0; i < n; ++i) {
      const double d = y[i] - mean;
      tss_ref = tss_ref + d * d;
    }
    check(same1(r2, rss_ref) && same1(t2, tss_ref), tag("residual_and_total_squares", path, n, p, c));

    const int m = 1 + rng.below(37);
    const auto betas = rng.vec(static_cast<std::size_t>(p) * m, rng.below(2) == 0 ? special : 0);
    std::vector<double> many(m, -1.0), many_ref(m);
    v::residual_sums_of_squares(x.data(), n, p, betas.data(), m, y.data(), many.data());
    for (int t = 0; t < m; ++t) many_ref[t] = ref_rss(x.data(), n, p, betas.data() + t * p, y.data());
    check(same(many, many_ref), tag("residual_sums_of_squares", path, n, p, c));

    // Group statistics with in-range, out-of-range and NA codes.
    const int groups = 1 + rng.below(40);
    std::vector<int> code(n);
    const bool sorted = rng.below(2) == 0;
    for (int i = 0; i < n; ++i) {
      const int s = rng.below(30);
      code[i] = s == 0 ? -1 : s == 1 ? groups : s == 2 ? std::numeric_limits<int>::min()
                : sorted ? (i * groups) / (n > 0 ? n : 1) : rng.below(groups);
    }
    std::vector<double> gx(p * p, -1.0), gy(p, -1.0), sy(groups, -1.0), sx(groups * p, -1.0);
    std::vector<int> sizes(groups, -1);
    double gyy = -1.0;
    v::group_cross_products(x.data(), n, p, y.data(), code.data(), groups, gx.data(), gy.data(),
                            &gyy, sizes.data(), sy.data(), sx.data());
    std::vector<double> gy_ref(p), sy_ref(groups, 0.0), sx_ref(groups * p, 0.0);
    std::vector<int> sizes_ref(groups, 0);
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s = s + y[i] * x[at(i, j, n)];
      gy_ref[j] = s;
    }
    for (int i = 0; i < n; ++i) {
      const int g = code[i];
      if (g < 0 || g >= groups) continue;
      sizes_ref[g] += 1;
      sy_ref[g] = sy_ref[g] + y[i];
      for (int j = 0; j < p; ++j) sx_ref[g + j * groups] = sx_ref[g + j * groups] + x[at(i, j, n)];
    }
    check(same(gx, xtx_ref) && same(gy, gy_ref) && same1(gyy, yty_ref) && sizes == sizes_ref &&
              same(sy, sy_ref) && same(sx, sx_ref),
          tag("group_cross_products", path, n, p, c));

    check(same(x, x0) && same(y, y0), tag("inputs unchanged", path, n, p, c));
  }
}

static void test_cholesky(int path) {
  Rng rng(77031u);
  for (int c = 0; c < 200; ++c) {
    const int p = kWidths[rng.below(sizeof kWidths / sizeof kWidths[0])];
    const int kind = rng.below(6);  // 0-2 definite, 3 indefinite, 4 NaN, 5 semidefinite
    const int n = p + 3;
    strict = true;
    auto x = rng.vec(static_cast<std::size_t>(n) * p, 0);
    if (kind == 5 && p >= 2)
      for (int i = 0; i < n; ++i) x[at(i, p - 1, n)] = x[at(i, 0, n)];
    std::vector<double> a(p * p);
    ref_cross(x.data(), n, p, a.data());
    if (kind == 3 && p > 0) a[at(p / 2, p / 2, p)] = -a[at(p / 2, p / 2, p)];
    if (kind == 4 && p > 0) a[at(rng.below(p), 0, p) ] = std::numeric_limits<double>::quiet_NaN();
    // Arbitrary numbers above the diagonal are never read.
    for (int j = 1; j < p; ++j)
      for (int i = 0; i < j; ++i) a[at(i, j, p)] = rng.value(1);
    std::vector<double> f = a, f_ref = a;
    const int rc = v::cholesky_factor(f.data(), p);
    const int rc_ref = ref_factor(f_ref.data(), p);
    check(rc == rc_ref && same(f, f_ref), tag("cholesky_factor", path, 0, p, c));
    if (rc_ref != 0) continue;

    const int special = rng.below(4) == 0 ? 1 + rng.below(2) : 0;
    strict = special != 1;
    const auto b = rng.vec(p, special);
    std::vector<double> s = b, s_ref = b;
    v::cholesky_solve(f.data(), p, s.data());
    ref_solve(f_ref.data(), p, s_ref.data());
    check(same(s, s_ref), tag("cholesky_solve", path, 0, p, c));

    const int m = rng.below(3) == 0 ? p : 1 + rng.below(19);
    const auto bm = rng.vec(static_cast<std::size_t>(p) * m, special);
    std::vector<double> sm = bm, sm_ref = bm;
    const std::vector<double> factor_before = f;
    v::cholesky_solve_many(f.data(), p, sm.data(), m);
    for (int t = 0; t < m; ++t) ref_solve(f_ref.data(), p, sm_ref.data() + t * p);
    check(same(sm, sm_ref) && same(f, factor_before), tag("cholesky_solve_many", path, 0, p, c));

    strict = true;
    std::vector<double> sq = a;  // p x p right-hand sides: A itself, as for a trace
    for (int j = 1; j < p; ++j)
      for (int i = 0; i < j; ++i) sq[at(i, j, p)] = sq[at(j, i, p)];
    const std::vector<double> sq0 = sq;
    const double tr = v::cholesky_solve_trace(f.data(), p, sq.data());
    double tr_ref = 0.0;
    for (int i = 0; i < p; ++i) {
      std::vector<double> col(sq.begin() + i * p, sq.begin() + (i + 1) * p);
      ref_solve(f_ref.data(), p, col.data());
      tr_ref = tr_ref + col[i];
    }
    check(same1(tr, tr_ref) && same(sq, sq0), tag("cholesky_solve_trace", path, 0, p, c));
  }
}

// ---- Kernels that leave out exact-zero terms, against the full kernels.

static double nonfinite(Rng& rng) {
  const int s = rng.below(4);
  if (s == 0) return std::numeric_limits<double>::quiet_NaN();
  if (s == 1) return std::numeric_limits<double>::infinity();
  if (s == 2) return -std::numeric_limits<double>::infinity();
  std::uint64_t bits = 0x7FF00000000007A2ULL;  // R's NA
  double na;
  std::memcpy(&na, &bits, sizeof na);
  return na;
}

static bool finite_all(const std::vector<double>& v) {
  for (double z : v)
    if (!std::isfinite(z)) return false;
  return true;
}

// n x p design, B-spline-like: row i is zero outside a window of 1..5 columns,
// sorted down the rows or at random, with rows of zeros, +-0 inside windows
// (their edges included), -0 outside, and with `bad` NaN, NA or infinities
// inside windows.
static std::vector<double> band_design(Rng& rng, int n, int p, bool sorted, bool bad) {
  std::vector<double> x(static_cast<std::size_t>(n) * p, 0.0);
  for (int i = 0; i < n && p > 0; ++i) {
    if (rng.below(8) == 0) x[at(i, rng.below(p), n)] = -0.0;
    if (rng.below(12) == 0) continue;
    const int w = 1 + rng.below(p < 5 ? p : 5);
    const int s = !sorted ? rng.below(p - w + 1)
                  : n > 1 ? static_cast<int>(static_cast<std::int64_t>(i) * (p - w) / (n - 1)) : 0;
    for (int j = s; j < s + w; ++j) {
      const int r = rng.below(bad ? 12 : 10);
      x[at(i, j, n)] = r == 0 ? -0.0 : r == 1 ? 0.0 : r >= 10 ? nonfinite(rng) : rng.value(0);
    }
  }
  return x;
}

static const int kBandRows[] = {0, 1, 7, 8, 9, 255, 256, 257, 1000};
static const int kBandCols[] = {0, 1, 2, 3, 5, 8, 13, 17, 33, 40};

static void test_bands(int path) {
  Rng rng(5150u);
  int c = 0;
  for (int n : kBandRows)
    for (int p : kBandCols) {
      ++c;
      const bool bad = rng.below(3) == 0;
      const auto x = band_design(rng, n, p, rng.below(2) == 0, bad);
      const bool x_finite = finite_all(x);
      auto y = rng.vec(n, rng.below(4) == 0 ? 1 : 0);
      for (int i = 0; i < n; ++i)
        if (rng.below(10) == 0) y[i] = rng.below(2) == 0 ? 0.0 : -0.0;
      const bool y_finite = finite_all(y);
      const std::vector<double> x0 = x, y0 = y;

      // Bands by the plain loop: NaN is not zero, -0 is.
      std::vector<int> lo_ref(n), hi_ref(n);
      std::int64_t total = 0;
      for (int i = 0; i < n; ++i) {
        int a = -1, b = -1;
        for (int j = 0; j < p; ++j)
          if (x[at(i, j, n)] != 0.0) {
            if (a < 0) a = j;
            b = j;
          }
        lo_ref[i] = a < 0 ? 0 : a;
        hi_ref[i] = b;
        total += b - lo_ref[i] + 1;
      }
      std::vector<int> lo(n, -7), hi(n, -7);
      check(v::row_bands(x.data(), n, p, INT64_MAX, lo.data(), hi.data()) && lo == lo_ref &&
                hi == hi_ref,
            tag("row_bands", path, n, p, c));
      // A limit of exactly the total still passes; one less fails, and every
      // band filled before stopping is right.
      if (total > 0) {
        std::vector<int> lo2(n, -7), hi2(n, -7);
        bool ok = v::row_bands(x.data(), n, p, total, lo2.data(), hi2.data()) && lo2 == lo_ref &&
                  hi2 == hi_ref;
        std::fill(lo2.begin(), lo2.end(), -7);
        std::fill(hi2.begin(), hi2.end(), -7);
        ok = ok && !v::row_bands(x.data(), n, p, total - 1, lo2.data(), hi2.data());
        for (int i = 0; i < n; ++i) {
          const bool unset = lo2[i] == -7 && hi2[i] == -7;
          ok = ok && (unset || (lo2[i] == lo_ref[i] && hi2[i] == hi_ref[i]));
        }
        check(ok, tag("row_bands max_total", path, n, p, c));
      }

      // Cross-products: the diagonal shows a non-finite x; with it and y
      // finite, the bits of the full pass.
      std::vector<double> bx(p * p, -1.0), by(p, -1.0), fx(p * p, -1.0), fy(p, -1.0);
      v::band_cross_products(x.data(), n, p, y.data(), lo.data(), hi.data(), bx.data(), by.data());
      v::cross_products(x.data(), n, p, y.data(), fx.data(), fy.data(), nullptr, nullptr);
      bool diag_finite = true;
      for (int j = 0; j < p; ++j) diag_finite = diag_finite && std::isfinite(bx[at(j, j, p)]);
      strict = true;
      check(diag_finite == x_finite && (!x_finite || !y_finite || (same(bx, fx) && same(by, fy))),
            tag("band_cross_products", path, n, p, c));

      // Residual sums of squares for finite coefficients: ordinary, +-0,
      // tiny enough for products to underflow, or huge enough to overflow.
      const int m = 1 + rng.below(33);
      std::vector<double> betas(static_cast<std::size_t>(p) * m);
      for (auto& bj : betas) {
        const int r = rng.below(10);
        bj = r == 0 ? 0.0 : r == 1 ? -0.0 : r == 2 ? rng.value(0) * std::ldexp(1.0, -1064)
             : r == 3 ? rng.value(0) * std::ldexp(1.0, 1000) : rng.value(0);
      }
      std::vector<double> rb(m, -1.0), rf(m, -2.0);
      v::band_residual_sums_of_squares(x.data(), n, p, lo.data(), hi.data(), betas.data(), m,
                                       y.data(), rb.data());
      v::residual_sums_of_squares(x.data(), n, p, betas.data(), m, y.data(), rf.data());
      strict = x_finite && y_finite;  // else NaNs of several payloads may meet
      check(same(rb, rf), tag("band_residual_sums_of_squares", path, n, p, c));
      strict = true;
      check(same(x, x0) && same(y, y0), tag("band inputs unchanged", path, n, p, c));
    }
}

// Symmetric p x p matrices for the envelope kernels: a (both triangles; kind
// 0 penalized like B'B + lambda D'D, kind 1 random, diagonally dominant,
// banded with block breaks and long-range pairs), b for the trace, and the
// pattern whose envelope is used (a superset of a's nonzeros, as the
// envelope of X'X and S is for every X'X + lambda S).
struct Banded {
  std::vector<double> a, b, pattern;
};

static Banded banded_matrix(Rng& rng, int p) {
  Banded m;
  const std::size_t pp = static_cast<std::size_t>(p) * p;
  m.a.assign(pp, 0.0);
  m.b.assign(pp, 0.0);
  if (rng.below(2) == 0) {
    const int n = rng.below(3) == 0 ? p / 2 : p + rng.below(6);
    const auto x = band_design(rng, n, p, rng.below(3) != 0, false);
    ref_cross(x.data(), n, p, m.b.data());
    const int q = rng.below(p < 4 ? p : 4);  // difference order
    std::vector<double> d(static_cast<std::size_t>(p - q) * p, 0.0), s(pp);
    for (int i = 0; i < p - q; ++i) {
      double coef = 1.0;
      for (int k = 0; k <= q; ++k) {
        d[at(i, i + k, p - q)] = (k % 2 == 0 ? 1.0 : -1.0) * coef;
        coef = coef * (q - k) / (k + 1);
      }
    }
    ref_cross(d.data(), p - q, p, s.data());
    const double lambda = rng.below(4) == 0 ? 0.0 : std::ldexp(1.0, rng.below(20) - 10);
    for (std::size_t k = 0; k < pp; ++k) m.a[k] = s[k] * lambda + m.b[k];
  } else {
    const int bw = rng.below(5);
    const bool breaks = rng.below(3) == 0;
    for (int i = 0; i < p; ++i) {
      if (breaks && rng.below(3) == 0) continue;
      for (int k = i - bw < 0 ? 0 : i - bw; k < i; ++k)
        if (rng.below(4) != 0) m.a[at(i, k, p)] = m.a[at(k, i, p)] = rng.unif() * 2.0 - 1.0;
    }
    if (p > 6 && rng.below(3) == 0) {  // a long-range pair lowers the rows above it
      const int i = p - 1 - rng.below(3), k = rng.below(3);
      m.a[at(i, k, p)] = m.a[at(k, i, p)] = 0.125;
    }
    for (int i = 0; i < p; ++i) {
      double r = 0.25 + rng.unif();
      for (int k = 0; k < p; ++k) r = r + std::fabs(m.a[at(i, k, p)]);
      m.a[at(i, i, p)] = r;
    }
    for (std::size_t k = 0; k < pp; ++k) m.b[k] = m.a[k];
  }
  if (rng.below(4) == 0) {  // row scales 2^0 .. 2^-540: products underflow
    std::vector<double> sc(p);
    for (auto& z : sc) z = std::ldexp(1.0, -rng.below(541));
    const double big = rng.below(2) == 0 ? std::ldexp(1.0, 1020) : 1.0;  // and solutions overflow
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < p; ++i) {
        m.a[at(i, j, p)] = m.a[at(i, j, p)] * sc[i] * sc[j];
        m.b[at(i, j, p)] = m.b[at(i, j, p)] * sc[i] * sc[j] * big;
      }
  }
  m.pattern = m.a;
  if (p > 1 && rng.below(4) == 0)  // zeros inside the envelope
    for (int t = 0; t < 3; ++t) {
      const int i = 1 + rng.below(p - 1), k = rng.below(i);
      m.a[at(i, k, p)] = m.a[at(k, i, p)] = 0.0;
    }
  if (p > 0 && rng.below(8) == 0) {  // not positive definite
    const int j = rng.below(p);
    const int r = rng.below(3);
    double& d = m.a[at(j, j, p)];
    d = r == 0 ? -d : r == 1 ? 0.0 : d * std::ldexp(1.0, -60);
  }
  if (p > 0 && rng.below(10) == 0) {  // NaN or infinite in the lower triangle
    const int i = rng.below(p), k = rng.below(i + 1);
    m.a[at(i, k, p)] = m.a[at(k, i, p)] = m.pattern[at(i, k, p)] = nonfinite(rng);
  }
  // The matrices the penalized fit factors are sums from +0, never -0 (an
  // underflowed -0 above becomes +0), as the envelope kernels assume.
  for (std::size_t k = 0; k < pp; ++k) {
    m.a[k] = m.a[k] + 0.0;
    m.b[k] = m.b[k] + 0.0;
  }
  return m;
}

static const int kEnvWidths[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 24, 31, 33, 40, 45};

static void test_envelope(int path) {
  Rng rng(90210u);
  std::vector<double> bt(5, 7.0);  // reused across calls, as the fit does
  int matched = 0, indefinite = 0, solved = 0, solve_fell_back = 0, traced = 0, trace_fell_back = 0;
  for (int c = 0; c < 400; ++c) {
    const int p = kEnvWidths[rng.below(sizeof kEnvWidths / sizeof kEnvWidths[0])];
    const std::size_t pp = static_cast<std::size_t>(p) * p;
    Banded m = banded_matrix(rng, p);
    strict = true;

    // Envelope by the plain loop: first nonzero of each row, lowered to the
    // smallest first of the rows below; last row reaching each column.
    std::vector<int> first(p), last(p), first_ref(p), last_ref(p);
    for (int i = p - 1; i >= 0; --i) {
      int f = i;
      for (int k = i - 1; k >= 0; --k)
        if (m.pattern[at(i, k, p)] != 0.0) f = k;
      first_ref[i] = i + 1 < p && first_ref[i + 1] < f ? first_ref[i + 1] : f;
    }
    for (int k = 0; k < p; ++k) {
      last_ref[k] = k;
      for (int i = k + 1; i < p; ++i)
        if (first_ref[i] <= k) last_ref[k] = i;
    }
    v::lower_envelope(m.pattern.data(), p, first.data(), last.data());
    check(first == first_ref && last == last_ref, tag("lower_envelope", path, 0, p, c));

    // Arbitrary numbers above the diagonal are never read.
    if (rng.below(2) == 0)
      for (int j = 1; j < p; ++j)
        for (int i = 0; i < j; ++i) m.a[at(i, j, p)] = rng.value(1);
    bool a_finite = true;
    for (int j = 0; j < p; ++j)
      for (int i = j; i < p; ++i) a_finite = a_finite && std::isfinite(m.a[at(i, j, p)]);
    std::vector<double> fe = m.a, ff = m.a;
    const int rc_e = v::cholesky_factor_envelope(fe.data(), p, first.data());
    const int rc_f = v::cholesky_factor(ff.data(), p);
    const bool fe_finite = v::all_finite(fe.data(), pp);
    // Success with a finite factor means the full factor's bits; with finite
    // values both fail together; a non-finite matrix is always reported.
    check((rc_e != 0 || !fe_finite || (rc_f == 0 && same(fe, ff))) &&
              (!a_finite || !fe_finite || (rc_e != 0) == (rc_f != 0)) &&
              (a_finite || rc_e != 0 || !fe_finite),
          tag("cholesky_factor_envelope", path, 0, p, c));
    if (a_finite && fe_finite) (rc_e == 0 ? matched : indefinite) += 1;
    if (rc_e != 0 || !fe_finite) continue;

    // Right-hand sides: ordinary, with +-0 entries (zeros of the solution
    // where a block of them meets a block of A), all zero, tiny or huge.
    const int kind = rng.below(5);
    std::vector<double> rhs = rng.vec(p, 0);
    for (auto& z : rhs) {
      if (kind == 1 && rng.below(2) == 0) z = rng.below(2) == 0 ? 0.0 : -0.0;
      if (kind == 2) z = 0.0;
      if (kind == 3) z = z * std::ldexp(1.0, -1000);
      if (kind == 4) z = z * std::ldexp(1.0, 1000);
    }
    std::vector<double> se = rhs, sf = rhs;
    const bool ok = v::cholesky_solve_envelope(fe.data(), p, se.data(), last.data());
    v::cholesky_solve(ff.data(), p, sf.data());
    bool clean = finite_all(sf);
    for (double z : sf) clean = clean && z != 0.0;
    // True exactly when the full solution is finite without zeros, and then
    // it is that solution.
    check(ok == clean && (!ok || same(se, sf)), tag("cholesky_solve_envelope", path, 0, p, c));
    (ok ? solved : solve_fell_back) += 1;

    const std::vector<double> b0 = m.b, fe0 = fe;
    double tr = -1.0;
    const bool tok = v::cholesky_solve_trace_envelope(fe.data(), p, m.b.data(), first.data(),
                                                      last.data(), bt, &tr);
    const double tr_f = v::cholesky_solve_trace(ff.data(), p, m.b.data());
    check((!tok || same1(tr, tr_f)) && same(m.b, b0) && same(fe, fe0),
          tag("cholesky_solve_trace_envelope", path, 0, p, c));
    (tok ? traced : trace_fell_back) += 1;
  }
  // Every branch above was taken.
  check(matched > 0 && indefinite > 0 && solved > 0 && solve_fell_back > 0 && traced > 0 &&
            trace_fell_back > 0,
        std::string("envelope branches [") + v::kernel_path_name(path) + "]");
}

// The weighted downdate of the mixed model, against its plain loop: every
// entry its own running sum over the rows of z in order, rows of weight
// exactly zero left out (+0 and -0 alike), other weights tiny, huge, NaN or
// infinite. Every row of m up to the stride is updated, padding included.
static void test_downdate(int path) {
  Rng rng(4711u);
  static const int kCols[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 24, 33};
  static const int kCounts[] = {0, 1, 2, 3, 5, 13, 40};
  int c = 0;
  for (int n_cols : kCols)
    for (int count : kCounts) {
      ++c;
      const int stride = v::weighted_downdate_stride(n_cols);
      const int special = rng.below(3) == 0 ? 1 : 0;
      strict = special == 0;
      const auto z = rng.vec(static_cast<std::size_t>(count) * stride, special);
      std::vector<double> w(count);
      for (auto& wk : w) {
        const int r = rng.below(8);
        wk = r == 0 ? 0.0 : r == 1 ? -0.0 : r == 2 ? std::ldexp(rng.unif(), -1070)
             : r == 3 ? std::ldexp(rng.unif(), 1020) : r == 4 && special ? nonfinite(rng)
             : rng.value(0);
      }
      const auto m0 = rng.vec(static_cast<std::size_t>(stride) * n_cols, special);
      std::vector<double> m = m0, ref = m0;
      for (int col = 0; col < n_cols; ++col)
        for (int r = 0; r < stride; ++r) {
          double s = ref[at(r, col, stride)];
          for (int k = 0; k < count; ++k) {
            if (w[k] == 0.0) continue;
            const double* zk = z.data() + static_cast<std::ptrdiff_t>(k) * stride;
            s = s - (zk[r] * w[k]) * zk[col];
          }
          ref[at(r, col, stride)] = s;
        }
      const std::vector<double> z0 = z, w0 = w;
      v::weighted_downdate(z.data(), w.data(), count, n_cols, stride, m.data());
      check(stride >= n_cols && same(m, ref), tag("weighted_downdate", path, count, n_cols, c));
      strict = true;
      check(same(z, z0) && same(w, w0), tag("weighted_downdate inputs unchanged", path, count, n_cols, c));
    }
}

static void test_vectors(int path) {
  Rng rng(31337u);
  for (int len = 0; len <= 70; ++len) {
    // Offset by one: no alignment is assumed.
    std::vector<double> buf(len + 1);
    for (int k = 1; k <= len; ++k) {
      const int r = rng.below(6);
      buf[k] = r == 0 ? -0.0 : r == 1 ? std::ldexp(1.0, -1074)
               : r == 2 ? -std::numeric_limits<double>::max() : rng.value(0);
    }
    bool ok = v::all_finite(buf.data() + 1, len);
    for (int k = 1; k <= len; ++k) {
      const double keep = buf[k];
      for (int t = 0; t < 4; ++t) {
        buf[k] = t == 0 ? std::numeric_limits<double>::quiet_NaN()
                 : t == 1 ? std::numeric_limits<double>::infinity()
                 : t == 2 ? -std::numeric_limits<double>::infinity() : nonfinite(rng);
        ok = ok && !v::all_finite(buf.data() + 1, len);
      }
      buf[k] = keep;
    }
    check(ok, tag("all_finite", path, len, 0, len));

    const double cs[] = {1.5, -0.75, 0.0, -0.0, std::ldexp(1.0, -1060), std::ldexp(1.0, 1000),
                         std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()};
    const double cv = cs[len % 8];
    const int special = rng.below(3);
    strict = std::isfinite(cv) && special != 1;
    const auto s = rng.vec(len, special), b = rng.vec(len, special);
    std::vector<double> out(len, -1.0), ref(len);
    for (int k = 0; k < len; ++k) ref[k] = s[k] * cv + b[k];
    v::scale_add(s.data(), cv, b.data(), len, out.data());
    check(same(out, ref), tag("scale_add", path, len, 0, len));
  }
  strict = true;
}

// The path table: every path has its own name, a path the CPU lacks cannot
// be chosen, and a failed switch keeps the path in use.
static void test_dispatch() {
  const int before = v::kernel_path();
  bool names = true;
  for (int a = 0; a < v::kPathCount; ++a) {
    names = names && std::string(v::kernel_path_name(a)) != "unknown";
    for (int b = 0; b < a; ++b)
      names = names && std::string(v::kernel_path_name(a)) != v::kernel_path_name(b);
  }
  check(names && std::string(v::kernel_path_name(v::kPathCount)) == "unknown" &&
            std::string(v::kernel_path_name(-1)) == "unknown",
        "path names");
  check(v::kernel_path_available(v::kPathPortable) && !v::kernel_path_available(-1) &&
            !v::kernel_path_available(v::kPathCount),
        "portable always offered, out-of-range never");
  bool kept = true;
  for (int path : {-1, v::kPathCount})
    kept = kept && !v::set_kernel_path(path) && v::kernel_path() == before;
  for (int path = 0; path < v::kPathCount; ++path)
    if (!v::kernel_path_available(path))
      kept = kept && !v::set_kernel_path(path) && v::kernel_path() == before;
  check(kept, "a path not offered is refused and the path in use kept");
}

int main() {
  test_dispatch();
  std::string offered;
  for (int path = 0; path < v::kPathCount; ++path) {
    if (!v::kernel_path_available(path)) continue;
    offered += std::string(" ") + v::kernel_path_name(path);
    check(v::set_kernel_path(path) && v::kernel_path() == path,
          std::string("switch to ") + v::kernel_path_name(path));
    test_passes(path);
    test_cholesky(path);
    test_vectors(path);
    test_bands(path);
    test_envelope(path);
    test_downdate(path);
  }
  std::printf("paths offered:%s\n", offered.c_str());
  return kernel_test::finish("kernel paths");
}
