// In-place contract of the Cholesky kernels, which R cannot observe: the
// factor in the caller's array, the zeroed upper triangle, the partial state
// after a failed pivot, and untouched memory for an empty matrix.
#include <cmath>
#include <limits>
#include <vector>

#include "dense.h"
#include "kernel_test.h"

using kernel_test::check;
using kernel_test::same_bits;
using velquor::cholesky_factor;
using velquor::cholesky_solve;

int main() {
  const double nan = std::numeric_limits<double>::quiet_NaN();

  {  // p = 1, A = [4]: L = [2]; b = [8] solves to [2].
    std::vector<double> a{4.0}, b{8.0};
    check(cholesky_factor(a.data(), 1) == 0 && a[0] == 2.0, "1x1 factor");
    cholesky_solve(a.data(), 1, b.data());
    check(b[0] == 2.0, "1x1 solve");
  }
  for (double v : {0.0, -1.0, nan}) {  // a pivot that is not positive
    std::vector<double> a{v};
    std::vector<double> before = a;
    check(cholesky_factor(a.data(), 1) == -1 && same_bits(a, before),
          "1x1 non-positive pivot fails and leaves A unchanged");
  }
  {  // Upper-right entry is never read and is zeroed afterwards.
    std::vector<double> sym{4.0, 2.0, 2.0, 5.0}, odd{4.0, 2.0, 1e300, 5.0};
    check(cholesky_factor(sym.data(), 2) == 0, "2x2 symmetric factors");
    check(cholesky_factor(odd.data(), 2) == 0, "2x2 arbitrary upper factors");
    check(same_bits(sym, odd) && odd[2] == 0.0, "upper triangle ignored, zeroed");
    const std::vector<double> l{2.0, 1.0, 0.0, 2.0};
    check(same_bits(sym, l), "L = [[2, 0], [1, 2]]");
    std::vector<double> b{8.0, 13.0};
    cholesky_solve(sym.data(), 2, b.data());
    check(b[0] == 0.875 && b[1] == 2.25, "solve gives [0.875, 2.25] exactly");
  }
  {  // Semidefinite: column 0 factored, column 1 left as given.
    std::vector<double> a{4.0, 2.0, 2.0, 1.0};
    check(cholesky_factor(a.data(), 2) == -1, "semidefinite fails");
    check(a[0] == 2.0 && a[1] == 1.0 && a[2] == 2.0 && a[3] == 1.0,
          "partial state after failure");
  }
  {  // Failure in column 2 of 3: column 1's strict upper part is zeroed.
    std::vector<double> a{4, 2, 2, 7, 5, 1, 7, 8, 1};  // A(2,2) pivot < 0
    std::vector<double> before = a;
    check(cholesky_factor(a.data(), 3) == -1, "3x3 fails at column 2");
    check(a[3] == 0.0 && a[6] == before[6] && a[7] == before[7] &&
              a[8] == before[8],
          "3x3 partial state: column 1 upper zeroed, column 2 as given");
  }
  {  // p = 0 with null arrays touches nothing.
    check(cholesky_factor(nullptr, 0) == 0, "p = 0 factor returns 0");
    cholesky_solve(nullptr, 0, nullptr);
    check(cholesky_factor(nullptr, -3) == 0, "p < 0 factor returns 0");
    cholesky_solve(nullptr, -3, nullptr);
    check(true, "p <= 0 solve touches nothing");
  }
  {  // Columns of the identity solve to the columns of the inverse, and the
     // factor is unchanged by every solve.
    const int p = 3;
    std::vector<double> a{4, 1, 2, 1, 5, 1, 2, 1, 6};
    const std::vector<double> a0 = a;
    check(cholesky_factor(a.data(), p) == 0, "3x3 factors");
    const std::vector<double> l = a;
    bool inverse_ok = true, factor_kept = true;
    std::vector<double> inv(p * p);
    for (int c = 0; c < p; ++c) {
      std::vector<double> e(p, 0.0);
      e[c] = 1.0;
      cholesky_solve(a.data(), p, e.data());
      factor_kept = factor_kept && same_bits(a, l);
      for (int r = 0; r < p; ++r) inv[r + c * p] = e[r];
    }
    for (int r = 0; r < p; ++r)
      for (int c = 0; c < p; ++c) {
        double s = 0.0;
        for (int k = 0; k < p; ++k) s += a0[r + k * p] * inv[k + c * p];
        inverse_ok = inverse_ok && std::fabs(s - (r == c)) < 1e-14;
      }
    check(inverse_ok, "identity columns solve to the inverse");
    check(factor_kept, "factor unchanged by solves");
  }

  return kernel_test::finish("kernels");
}
