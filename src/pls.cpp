// Penalized least squares with the smoothing parameter chosen by GCV.
#include "exact_fp.h"

#include <Rcpp.h>

#include <cmath>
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
// its factor) and one column for the trace solves.
struct PlsWork {
  std::vector<double> a;
  std::vector<double> column;
  explicit PlsWork(int p)
      : a(static_cast<std::size_t>(p) * static_cast<std::size_t>(p)),
        column(static_cast<std::size_t>(p)) {}
};

// Fits (X'X + lambda S) beta = X'y. Only the diagonal and lower triangle of S
// matter: the factorization never reads the strict upper triangle of A.
PlsFit pls_fit_core(const double* xtx, const double* xty, const double* s,
                    double lambda, const double* x, int n, int p,
                    const double* y, PlsWork& work) {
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
  fit.rss = residual_sum_of_squares(x, n, p, fit.beta.data(), y);

  // edf = trace((X'X + lambda S)^-1 X'X), one solve per column of X'X.
  double edf = 0.0;
  double* z = work.column.data();
  for (int i = 0; i < p; ++i) {
    const double* col = xtx + static_cast<std::size_t>(i) * static_cast<std::size_t>(p);
    for (int k = 0; k < p; ++k) z[k] = col[k];
    cholesky_solve(a, p, z);
    edf = edf + z[i];
  }
  fit.edf = edf;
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
  velquor::cross_product(xd, n, p, xtx.data());
  velquor::cross_product_vector(xd, n, p, yd, xty.data());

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

  for (R_xlen_t k = 0; k < g; ++k) {
    const double lambda = std::exp(gd[k]);
    velquor::PlsFit fit =
        velquor::pls_fit_core(xtx.data(), xty.data(), sd, lambda, xd, n, p, yd, work);
    if (!fit.ok) continue;
    const double d = nd - fit.edf;
    if (!(d > 0.0)) continue;
    const double score = (nd * fit.rss) / (d * d);
    // Strict: ties keep the earlier grid value; NaN never wins.
    if (score < best_score) {
      best_score = score;
      best_lambda = lambda;
      best = std::move(fit);
    }
  }
  if (!best.ok) return status_list();

  return Rcpp::List::create(
      Rcpp::Named("ok") = true, Rcpp::Named("lambda") = best_lambda,
      Rcpp::Named("gcv") = best_score,
      Rcpp::Named("beta") = Rcpp::NumericVector(best.beta.begin(), best.beta.end()),
      Rcpp::Named("rss") = best.rss, Rcpp::Named("edf") = best.edf);
}
