// Penalized least squares with the smoothing parameter chosen by GCV.
#include "exact_fp.h"

#include <Rcpp.h>

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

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
// its factor).
struct PlsWork {
  std::vector<double> a;
  explicit PlsWork(int p)
      : a(static_cast<std::size_t>(p) * static_cast<std::size_t>(p)) {}
};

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
  for (std::size_t k = 0; k < pp; ++k) a[k] = s[k] * lambda + xtx[k];
  if (cholesky_factor(a, p) != 0) return fit;
  fit.beta.assign(xty, xty + p);
  cholesky_solve(a, p, fit.beta.data());
  // edf = trace((X'X + lambda S)^-1 X'X): one solve per column of X'X, each
  // as cholesky_solve does it, all columns at once.
  fit.edf = cholesky_solve_trace(a, p, xtx);
  fit.ok = true;
  return fit;
}

}  // namespace velquor

Rcpp::List pls_gcv_cpp(Rcpp::NumericMatrix x, Rcpp::NumericVector y,
                       Rcpp::NumericMatrix s, Rcpp::NumericVector log_lambda) {
  const int n = x.nrow();
  const int p = x.ncol();
  // Shapes first, before anything is allocated.
  if (y.size() != static_cast<R_xlen_t>(n)) return status_list();
  if (s.nrow() != p) return status_list();
  if (s.ncol() != p) return status_list();

  const double* xd = REAL(x);
  const double* yd = REAL(y);
  const double* sd = REAL(s);
  const double* gd = REAL(log_lambda);

  const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
  std::vector<double> xtx(pp);
  std::vector<double> xty(static_cast<std::size_t>(p));
  // X'X and X'y in one pass over the data.
  velquor::cross_products(xd, n, p, yd, xtx.data(), xty.data(), nullptr, nullptr);

  // R_xlen_t: a grid longer than 2^31 - 1 values is walked to its end
  // instead of overflowing a 32-bit count.
  const R_xlen_t g = log_lambda.size();
  if (g == 0) return status_list();

  velquor::PlsWork work(p);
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

  return Rcpp::List::create(
      Rcpp::Named("ok") = true, Rcpp::Named("lambda") = best_lambda,
      Rcpp::Named("gcv") = best_score,
      Rcpp::Named("beta") = Rcpp::NumericVector(best.beta.begin(), best.beta.end()),
      Rcpp::Named("rss") = best.rss, Rcpp::Named("edf") = best.edf);
}
