// Every blocked kernel against the plain loop that defines it, bit for bit,
// on every code path this CPU offers, over seeded shapes that hit the panel
// and vector edges, with NaN, infinite and signed-zero values mixed in.
#include "exact_fp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dense.h"

namespace v = velquor;

static int passed = 0, failed = 0;

static void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    if (failed <= 30) std::printf("FAILED: %s\n", what.c_str());
  }
}

// Where two NaNs of different payloads meet, C++ leaves open which one an
// operation returns (a compiler may swap the operands of + and *), so the
// plain loops themselves fix no payload then. Cases whose data hold a single
// NaN payload (R's NA) are compared strictly; the others count every NaN as
// equal to every NaN, and every other value bit for bit.
static bool strict = true;
static bool same1(double a, double b) {
  if (!strict && std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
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

int main() {
  std::string offered;
  for (int path = 0; path < v::kPathCount; ++path) {
    if (!v::kernel_path_available(path)) continue;
    offered += std::string(" ") + v::kernel_path_name(path);
    check(v::set_kernel_path(path) && v::kernel_path() == path,
          std::string("switch to ") + v::kernel_path_name(path));
    test_passes(path);
    test_cholesky(path);
  }
  std::printf("paths offered:%s\n", offered.c_str());
  std::printf("kernel paths: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
