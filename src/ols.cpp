// Ordinary least squares: the fit core, the single-model routine and the
// batch routine, which share the core and the fit-list builder.
#include "exact_fp.h"

#include <Rcpp.h>
#include <Rmath.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dense.h"
#include "ols.h"
#include "routines.h"

namespace velquor {

OlsFit ols_fit_core(const double* x, int n, int p, const double* y) {
  OlsFit fit;
  fit.ok = false;
  fit.n = n;
  fit.p = p;
  fit.rss = R_NaReal;
  fit.tss = R_NaReal;
  fit.r_squared = 0.0;
  fit.aic = R_NaReal;
  fit.p_value = R_NaReal;

  // At least p + 2 observations; in 64 bits, since p may be INT_MAX.
  if (!(static_cast<std::int64_t>(p) + 1 < n)) return fit;

  const std::size_t pp = static_cast<std::size_t>(p) * p;
  std::vector<double> xtx(pp);
  std::vector<double> beta(p);
  cross_product(x, n, p, xtx.data());
  cross_product_vector(x, n, p, y, beta.data());
  if (cholesky_factor(xtx.data(), p) != 0) return fit;
  cholesky_solve(xtx.data(), p, beta.data());

  const double rss = residual_sum_of_squares(x, n, p, beta.data(), y);
  const double nd = static_cast<double>(n);
  double sum_y = 0.0;
  for (int i = 0; i < n; ++i) sum_y = sum_y + y[i];
  const double mean_y = sum_y / nd;
  double tss = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = y[i] - mean_y;
    tss = tss + d * d;
  }

  double r_squared = 0.0;
  if (tss > 0.0) {
    r_squared = 1.0 - rss / tss;
    if (!(r_squared > 0.0)) r_squared = 0.0;
  }
  if (tss > 0.0 && rss > 0.0) {
    const double df1 = static_cast<double>((p > 2 ? p : 2) - 1);
    const double df2 = static_cast<double>(n - p);
    const double f = ((tss - rss) / df1) / (rss / df2);
    if (R_finite(f) && f > 0.0) fit.p_value = Rf_pf(f, df1, df2, 0, 0);
  }
  if (rss > 0.0) {
    const double pd = static_cast<double>(p);
    fit.aic = nd * (std::log(rss / nd) + 1.8378770664093453 + 1.0) + (pd + pd);
  }
  fit.ok = true;
  fit.rss = rss;
  fit.tss = tss;
  fit.r_squared = r_squared;
  return fit;
}

Rcpp::List ols_fit_list(const OlsFit& fit) {
  if (!fit.ok) return status_list();
  return Rcpp::List::create(
      Rcpp::Named("ok") = true, Rcpp::Named("n") = fit.n,
      Rcpp::Named("p") = fit.p, Rcpp::Named("rss") = fit.rss,
      Rcpp::Named("tss") = fit.tss, Rcpp::Named("r_squared") = fit.r_squared,
      Rcpp::Named("aic") = fit.aic, Rcpp::Named("p_value") = fit.p_value);
}

}  // namespace velquor

Rcpp::List status_list() { return Rcpp::List::create(Rcpp::Named("ok") = false); }

Rcpp::List ols_fit_cpp(Rcpp::NumericMatrix x, Rcpp::NumericVector y) {
  const int n = x.nrow();
  const int p = x.ncol();
  if (y.size() != n) return status_list();
  return velquor::ols_fit_list(velquor::ols_fit_core(REAL(x), n, p, REAL(y)));
}

Rcpp::List ols_fit_batch_cpp(Rcpp::List x_list, Rcpp::List y_list) {
  // The index is R's own length type, so any list R can make is walked
  // without overflow.
  const R_xlen_t count = x_list.size();
  if (y_list.size() != count) return status_list();
  Rcpp::List result(count);
  for (R_xlen_t i = 0; i < count; ++i) {
    SEXP x_elt = VECTOR_ELT(x_list, i);
    SEXP y_elt = VECTOR_ELT(y_list, i);
    if (Rf_isNull(x_elt) || Rf_isNull(y_elt)) continue;
    // Converted copies (for non-double elements) live only for this pair.
    Rcpp::NumericMatrix x(x_elt);
    Rcpp::NumericVector y(y_elt);
    const int n = x.nrow();
    if (y.size() != n) {
      SET_VECTOR_ELT(result, i, status_list());
      continue;
    }
    SET_VECTOR_ELT(result, i,
                   velquor::ols_fit_list(velquor::ols_fit_core(REAL(x), n, x.ncol(), REAL(y))));
  }
  return result;
}
