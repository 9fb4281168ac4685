// Penalized least squares with the smoothing parameter chosen by GCV: the
// fit at one lambda, the grid search that makes one pass over the data per
// block of grid values, and the routine.
#include "exact_fp.h"

#include <Rcpp.h>

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "boundary.h"
#include "dense.h"
#include "pls.h"
#include "result_lists.h"
#include "routines.h"

namespace velquor {

namespace {

// Row bands of a design that is zero outside a narrow band of each row
// (a B-spline basis): the passes over the data then skip the zero terms.
struct DesignBands {
  std::vector<int> first_column;
  std::vector<int> last_column;
  bool found = false;
};

// The bands cost two integers a row, so they are only looked for where they
// can pay, and given up when memory is short.
DesignBands find_design_bands(const PlsProblem& problem) {
  const int n = problem.n;
  const int p = problem.p;
  DesignBands bands;
  if (p < 8 || n <= 0) return bands;
  try {
    bands.first_column.resize(static_cast<std::size_t>(n));
    bands.last_column.resize(static_cast<std::size_t>(n));
    bands.found = row_bands(problem.x, n, p, static_cast<std::int64_t>(n) * p / 2,
                            bands.first_column.data(), bands.last_column.data());
  } catch (const std::bad_alloc&) {
    bands.found = false;
  }
  if (!bands.found) {
    std::vector<int>().swap(bands.first_column);
    std::vector<int>().swap(bands.last_column);
  }
  return bands;
}

// X'X and X'y in one pass over the data. The banded pass is exact when y
// and x are finite, which a finite diagonal of X'X shows for x; otherwise
// the dense pass is made.
void penalized_cross_products(const PlsProblem& problem, const DesignBands& bands,
                              double* xtx, double* xty) {
  const int n = problem.n;
  const int p = problem.p;
  bool crossed = false;
  if (bands.found && all_finite(problem.y, static_cast<std::size_t>(n))) {
    band_cross_products(problem.x, n, p, problem.y, bands.first_column.data(),
                        bands.last_column.data(), xtx, xty);
    crossed = true;
    for (int j = 0; j < p && crossed; ++j)
      crossed = std::isfinite(xtx[static_cast<std::size_t>(j) * p + j]);
  }
  if (!crossed) cross_products(problem.x, n, p, problem.y, xtx, xty, nullptr, nullptr);
}

// Scratch space reused across the grid: the penalized matrix (overwritten by
// its factor) and, when X'X and S are banded, the envelope that every
// X'X + lambda S shares.
struct PenalizedScratch {
  std::vector<double> factor;
  std::vector<int> envelope_first;
  std::vector<int> envelope_last;
  std::vector<double> trace_rows;  // right-hand sides of the trace, transposed
  bool use_envelope;

  PenalizedScratch(const double* xtx, const double* s, int p)
      : factor(static_cast<std::size_t>(p) * static_cast<std::size_t>(p)),
        use_envelope(false) {
    if (p < 8) return;
    // Entry (i, k) of X'X + lambda S is zero, for every finite lambda,
    // wherever both X'X and S are.
    const std::size_t pp = factor.size();
    for (std::size_t k = 0; k < pp; ++k)
      factor[k] = xtx[k] != 0.0 || s[k] != 0.0 ? 1.0 : 0.0;
    envelope_first.resize(static_cast<std::size_t>(p));
    envelope_last.resize(static_cast<std::size_t>(p));
    lower_envelope(factor.data(), p, envelope_first.data(), envelope_last.data());
    std::int64_t profile = 0;
    for (int i = 0; i < p; ++i) profile += i - envelope_first[static_cast<std::size_t>(i)];
    use_envelope = profile <= static_cast<std::int64_t>(pp) / 4;
  }
};

// A = S lambda + X'X over all p^2 positions, the product first.
void build_penalized(const double* xtx, const double* s, double lambda,
                     std::size_t pp, double* a) {
  scale_add(s, lambda, xtx, pp, a);
}

// The part of one penalized fit that needs no pass over the data: A, its
// factor, beta and edf; rss stays 0, for the caller computes the residual
// sums of squares of several grid values in one pass over X. Only the
// diagonal and lower triangle of S matter: the factorization never reads the
// strict upper triangle of A.
PlsFit pls_fit_core(const double* xtx, const double* xty, const double* s,
                    double lambda, int p, PenalizedScratch& scratch) {
  PlsFit fit;
  const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
  double* a = scratch.factor.data();
  build_penalized(xtx, s, lambda, pp, a);
  // The envelope factorization wants finite values and no -0 entry; any
  // other case is redone in full. With a finite lambda no entry is -0: X'X
  // is summed from +0, and s * lambda + (+0) is never -0.
  bool banded = scratch.use_envelope && std::isfinite(lambda);
  if (banded && (cholesky_factor_envelope(a, p, scratch.envelope_first.data()) != 0 ||
                 !all_finite(a, pp))) {
    banded = false;
    build_penalized(xtx, s, lambda, pp, a);
  }
  if (!banded && cholesky_factor(a, p) != 0) return fit;
  fit.beta.assign(xty, xty + p);
  if (!banded ||
      !cholesky_solve_envelope(a, p, fit.beta.data(), scratch.envelope_last.data())) {
    fit.beta.assign(xty, xty + p);
    cholesky_solve(a, p, fit.beta.data());
  }
  // edf = trace((X'X + lambda S)^-1 X'X): one solve per column of X'X, each
  // as cholesky_solve does it, all columns at once.
  if (!banded || !cholesky_solve_trace_envelope(a, p, xtx, scratch.envelope_first.data(),
                                                scratch.envelope_last.data(),
                                                scratch.trace_rows, &fit.edf))
    fit.edf = cholesky_solve_trace(a, p, xtx);
  fit.ok = true;
  return fit;
}

}  // namespace

PlsGcv pls_gcv_search(const PlsProblem& problem, const double* log_lambda,
                      std::int64_t grid_size) {
  const int n = problem.n;
  const int p = problem.p;
  const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
  std::vector<double> xtx(pp);
  std::vector<double> xty(static_cast<std::size_t>(p));
  const DesignBands bands = find_design_bands(problem);
  penalized_cross_products(problem, bands, xtx.data(), xty.data());

  PlsGcv best;
  if (grid_size == 0) return best;

  PenalizedScratch scratch(xtx.data(), problem.s, p);
  const double nd = static_cast<double>(n);
  const double pd = static_cast<double>(p);
  double best_score = R_PosInf;

  // The grid in blocks: the fits of a block are made one after another, their
  // residual sums of squares in one pass over X (instead of one pass per grid
  // value; X need not fit in cache), and then the block's grid values are
  // scored in grid order exactly as one by one.
  const int block = 32;
  PlsFit fits[block];
  double lambdas[block], rss[block];
  std::vector<double> betas(static_cast<std::size_t>(p) * block);
  for (std::int64_t start = 0; start < grid_size; start += block) {
    const int count =
        grid_size - start < block ? static_cast<int>(grid_size - start) : block;
    int fitted = 0;
    for (int t = 0; t < count; ++t) {
      lambdas[t] = std::exp(log_lambda[start + t]);
      fits[t] = pls_fit_core(xtx.data(), xty.data(), problem.s, lambdas[t], p, scratch);
      if (fits[t].ok) {
        std::copy(fits[t].beta.begin(), fits[t].beta.end(),
                  betas.begin() + static_cast<std::ptrdiff_t>(fitted) * p);
        ++fitted;
      }
    }
    if (bands.found && all_finite(betas.data(), static_cast<std::size_t>(p) * fitted))
      band_residual_sums_of_squares(problem.x, n, p, bands.first_column.data(),
                                    bands.last_column.data(), betas.data(), fitted,
                                    problem.y, rss);
    else
      residual_sums_of_squares(problem.x, n, p, betas.data(), fitted, problem.y, rss);
    int r = 0;
    for (int t = 0; t < count; ++t) {
      PlsFit& fit = fits[t];
      if (!fit.ok) continue;
      fit.rss = rss[r++];
      // The trace lies in [0, p]. Its rounding grows with the condition of
      // X'X + lambda S (a valid least-squares fit's edf can miss p by 0.1
      // or more), so no tighter margin is safe; but a trace off by more
      // than p, the largest value it can take, has not one correct digit,
      // and neither has the fit made with the same factor.
      if (!(fit.edf >= -pd && fit.edf <= pd + pd)) continue;
      const double residual_df = nd - fit.edf;
      if (!(residual_df > 0.0)) continue;
      const double score = (nd * fit.rss) / (residual_df * residual_df);
      // Strict: ties keep the earlier grid value; NaN never wins.
      if (score < best_score) {
        best_score = score;
        best.lambda = lambdas[t];
        best.gcv = score;
        best.fit = std::move(fit);
      }
    }
  }
  return best;
}

}  // namespace velquor

SEXP pls_gcv_cpp(velquor::DoubleMatrix x, velquor::DoubleVector y,
                 velquor::DoubleMatrix s, velquor::DoubleVector log_lambda) {
  // Shapes first, before anything is allocated.
  if (y.size != static_cast<R_xlen_t>(x.nrow) || s.nrow != x.ncol || s.ncol != x.ncol)
    return velquor::status_list();
  const velquor::PlsProblem problem{x.data, x.nrow, x.ncol, y.data, s.data};
  return velquor::pls_gcv_list(
      velquor::pls_gcv_search(problem, log_lambda.data, log_lambda.size));
}
