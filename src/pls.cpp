// Penalized least squares with the smoothing parameter chosen by GCV.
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
#include "routines.h"

namespace velquor {

// One penalized fit at one lambda; ok is false when X'X + lambda S could not
// be factored, and then nothing else is filled in.
struct PlsFit {
  std::vector<double> beta;
  double rss;
  double edf;
  bool ok;
};

// Scratch space reused across the grid: the penalized matrix (overwritten by
// its factor) and, when X'X and S are banded, the envelope that every
// X'X + lambda S shares.
struct PlsWork {
  std::vector<double> a;
  std::vector<int> first;
  std::vector<int> last;
  std::vector<double> bt;  // right-hand sides of the trace, transposed
  bool envelope;

  PlsWork(const double* xtx, const double* s, int p)
      : a(static_cast<std::size_t>(p) * static_cast<std::size_t>(p)),
        envelope(false) {
    if (p < 8) return;
    // Entry (i, k) of X'X + lambda S is zero, for every finite lambda,
    // wherever both X'X and S are.
    const std::size_t pp = a.size();
    for (std::size_t k = 0; k < pp; ++k) a[k] = xtx[k] != 0.0 || s[k] != 0.0 ? 1.0 : 0.0;
    first.resize(static_cast<std::size_t>(p));
    last.resize(static_cast<std::size_t>(p));
    lower_envelope(a.data(), p, first.data(), last.data());
    std::int64_t profile = 0;
    for (int i = 0; i < p; ++i) profile += i - first[static_cast<std::size_t>(i)];
    envelope = profile <= static_cast<std::int64_t>(pp) / 4;
  }
};

// A = S lambda + X'X over all p^2 positions, the product first.
void build_penalized(const double* xtx, const double* s, double lambda,
                     std::size_t pp, double* a) {
  scale_add(s, lambda, xtx, pp, a);
}

// The part of one penalized fit that needs no pass over the data: A, its
// factor, beta and edf; rss stays 0. The caller computes the residual sums
// of squares of several grid values in one pass over X. Only the diagonal
// and lower triangle of S matter: the factorization never reads the strict
// upper triangle of A.
PlsFit pls_fit_core(const double* xtx, const double* xty, const double* s,
                    double lambda, int p, PlsWork& work) {
  PlsFit fit;
  fit.rss = 0.0;
  fit.edf = 0.0;
  fit.ok = false;
  const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
  double* a = work.a.data();
  build_penalized(xtx, s, lambda, pp, a);
  // The envelope skips only products with exact zeros, which is exact while
  // every value is finite; any other case is redone in full. With a finite
  // lambda every entry of A outside the envelope is +0, and no entry is -0:
  // X'X is summed from +0, and s * lambda + (+0) is never -0.
  bool banded = work.envelope && std::isfinite(lambda);
  if (banded && (cholesky_factor_envelope(a, p, work.first.data()) != 0 ||
                 !all_finite(a, pp))) {
    banded = false;
    build_penalized(xtx, s, lambda, pp, a);
  }
  if (!banded && cholesky_factor(a, p) != 0) return fit;
  fit.beta.assign(xty, xty + p);
  if (!banded || !cholesky_solve_envelope(a, p, fit.beta.data(), work.last.data())) {
    fit.beta.assign(xty, xty + p);
    cholesky_solve(a, p, fit.beta.data());
  }
  // edf = trace((X'X + lambda S)^-1 X'X): one solve per column of X'X, each
  // as cholesky_solve does it, all columns at once.
  if (!banded || !cholesky_solve_trace_envelope(a, p, xtx, work.first.data(),
                                                work.last.data(), work.bt, &fit.edf))
    fit.edf = cholesky_solve_trace(a, p, xtx);
  fit.ok = true;
  return fit;
}

}  // namespace velquor

namespace {

// The list of a fit: ok, lambda, gcv, beta, rss, edf; unprotected.
SEXP pls_fit_list(double lambda, double gcv, const std::vector<double>& beta,
                  double rss, double edf) {
  static const char* const names[] = {"ok", "lambda", "gcv", "beta", "rss", "edf"};
  SEXP list = R_NilValue;
  velquor::r_call([&] {
    list = PROTECT(Rf_allocVector(VECSXP, 6));
    SET_VECTOR_ELT(list, 0, Rf_ScalarLogical(TRUE));
    SET_VECTOR_ELT(list, 1, Rf_ScalarReal(lambda));
    SET_VECTOR_ELT(list, 2, Rf_ScalarReal(gcv));
    SEXP b = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(beta.size()));
    SET_VECTOR_ELT(list, 3, b);
    if (!beta.empty()) std::copy(beta.begin(), beta.end(), REAL(b));
    SET_VECTOR_ELT(list, 4, Rf_ScalarReal(rss));
    SET_VECTOR_ELT(list, 5, Rf_ScalarReal(edf));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, 6));
    for (int k = 0; k < 6; ++k) SET_STRING_ELT(list_names, k, Rf_mkChar(names[k]));
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    UNPROTECT(2);
  });
  return list;
}

}  // namespace

SEXP pls_gcv_cpp(velquor::DoubleMatrix x, velquor::DoubleVector y,
                 velquor::DoubleMatrix s, velquor::DoubleVector log_lambda) {
  using velquor::status_list;
  const int n = x.nrow;
  const int p = x.ncol;
  // Shapes first, before anything is allocated.
  if (y.size != static_cast<R_xlen_t>(n)) return status_list();
  if (s.nrow != p) return status_list();
  if (s.ncol != p) return status_list();

  const double* xd = x.data;
  const double* yd = y.data;
  const double* sd = s.data;
  const double* gd = log_lambda.data;

  const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
  std::vector<double> xtx(pp);
  std::vector<double> xty(static_cast<std::size_t>(p));
  // Designs whose rows are zero outside a narrow band (B-spline bases) skip
  // the zero terms of every pass over the data; others take the dense passes.
  // The bands cost two integers a row, so they are only tried where they can
  // pay, and given up when memory is short.
  std::vector<int> lo, hi;
  bool bands = false;
  if (p >= 8 && n > 0) {
    try {
      lo.resize(static_cast<std::size_t>(n));
      hi.resize(static_cast<std::size_t>(n));
      bands = velquor::row_bands(xd, n, p, static_cast<std::int64_t>(n) * p / 2,
                                 lo.data(), hi.data());
    } catch (const std::bad_alloc&) {
      bands = false;
    }
    if (!bands) {
      std::vector<int>().swap(lo);
      std::vector<int>().swap(hi);
    }
  }
  // The banded cross-products are exact when y and x are finite, which a
  // finite diagonal of X'X shows for x.
  bool crossed = false;
  if (bands && velquor::all_finite(yd, static_cast<std::size_t>(n))) {
    velquor::band_cross_products(xd, n, p, yd, lo.data(), hi.data(), xtx.data(),
                                 xty.data());
    crossed = true;
    for (int j = 0; j < p && crossed; ++j)
      crossed = std::isfinite(xtx[static_cast<std::size_t>(j) * p + j]);
  }
  if (!crossed)  // X'X and X'y in one pass over the data.
    velquor::cross_products(xd, n, p, yd, xtx.data(), xty.data(), nullptr, nullptr);

  // R_xlen_t: a grid longer than 2^31 - 1 values is walked to its end
  // instead of overflowing a 32-bit count.
  const R_xlen_t g = log_lambda.size;
  if (g == 0) return status_list();

  velquor::PlsWork work(xtx.data(), sd, p);
  const double nd = static_cast<double>(n);
  double best_score = R_PosInf;
  double best_lambda = 0.0;
  velquor::PlsFit best;
  best.rss = 0.0;
  best.edf = 0.0;
  best.ok = false;

  // The grid in blocks: the fits of a block are made one after another, their
  // residual sums of squares in one pass over X (instead of one pass per grid
  // value; X need not fit in cache), and then the block's grid
  // values are scored in grid order exactly as one by one.
  const int block = 32;
  velquor::PlsFit fits[block];
  double lambdas[block], rss[block];
  std::vector<double> betas(static_cast<std::size_t>(p) * block);
  for (R_xlen_t k0 = 0; k0 < g; k0 += block) {
    const int count = g - k0 < block ? static_cast<int>(g - k0) : block;
    int fitted = 0;
    for (int t = 0; t < count; ++t) {
      lambdas[t] = std::exp(gd[k0 + t]);
      fits[t] = velquor::pls_fit_core(xtx.data(), xty.data(), sd, lambdas[t], p, work);
      if (fits[t].ok) {
        std::copy(fits[t].beta.begin(), fits[t].beta.end(),
                  betas.begin() + static_cast<std::ptrdiff_t>(fitted) * p);
        ++fitted;
      }
    }
    if (bands && velquor::all_finite(betas.data(), static_cast<std::size_t>(p) * fitted))
      velquor::band_residual_sums_of_squares(xd, n, p, lo.data(), hi.data(),
                                             betas.data(), fitted, yd, rss);
    else
      velquor::residual_sums_of_squares(xd, n, p, betas.data(), fitted, yd, rss);
    int r = 0;
    for (int t = 0; t < count; ++t) {
      velquor::PlsFit& fit = fits[t];
      if (!fit.ok) continue;
      fit.rss = rss[r++];
      const double d = nd - fit.edf;
      if (!(d > 0.0)) continue;
      const double score = (nd * fit.rss) / (d * d);
      // Strict: ties keep the earlier grid value; NaN never wins.
      if (score < best_score) {
        best_score = score;
        best_lambda = lambdas[t];
        best = std::move(fit);
      }
    }
  }
  if (!best.ok) return status_list();

  return pls_fit_list(best_lambda, best_score, best.beta, best.rss, best.edf);
}
