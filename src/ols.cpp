// Ordinary least squares: the fit core, the single-model routine and the
// batch routine, which share the core and the fit list (result_lists.h).
#include "exact_fp.h"

#include <Rcpp.h>
#include <Rmath.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "boundary.h"
#include "dense.h"
#include "ols.h"
#include "result_lists.h"
#include "routines.h"

namespace velquor {

OlsFit ols_fit_core(const double* x, int n, int p, const double* y,
                    OlsWorkspace* ws) {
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

  OlsWorkspace local;
  OlsWorkspace& w = ws != nullptr ? *ws : local;
  const std::size_t pp = static_cast<std::size_t>(p) * p;
  w.normal_equations.resize(pp + p);
  double* xtx = w.normal_equations.data();
  double* beta = xtx + pp;
  // One pass: X'X, X'y and the sum of y, each summed over the rows in order.
  double sum_y = 0.0;
  cross_products(x, n, p, y, xtx, beta, nullptr, &sum_y, &w.kernels);
  if (cholesky_factor(xtx, p) != 0) return fit;
  cholesky_solve(xtx, p, beta);

  // One more pass: the residual and the total sum of squares side by side.
  const double nd = static_cast<double>(n);
  const double mean_y = sum_y / nd;
  double rss = 0.0, tss = 0.0;
  residual_and_total_squares(x, n, p, beta, y, mean_y, &rss, &tss);

  double r_squared = 0.0;
  if (tss > 0.0) {
    r_squared = 1.0 - rss / tss;
    if (!(r_squared > 0.0)) r_squared = 0.0;
  }
  if (tss > 0.0 && rss > 0.0) {
    const double df1 = static_cast<double>((p > 2 ? p : 2) - 1);
    const double df2 = static_cast<double>(n - p);
    const double f = ((tss - rss) / df1) / (rss / df2);
    if (R_finite(f) && f > 0.0) {
      double p_value = R_NaReal;
      r_call([&] { p_value = Rf_pf(f, df1, df2, 0, 0); });
      fit.p_value = p_value;
    }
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

}  // namespace velquor

SEXP ols_fit_cpp(velquor::DoubleMatrix x, velquor::DoubleVector y) {
  if (y.size != x.nrow) return velquor::status_list();
  return velquor::ols_fit_list(
      velquor::ols_fit_core(x.data, x.nrow, x.ncol, y.data), R_NilValue);
}

namespace {

// One pair of the batch: the status list for a response of another length,
// else the fit list or status list of the core; unprotected.
SEXP fit_pair(const velquor::DoubleMatrix& x, const velquor::DoubleVector& y,
              velquor::OlsWorkspace& ws, SEXP names) {
  if (y.size != x.nrow) return velquor::status_list();
  return velquor::ols_fit_list(velquor::ols_fit_core(x.data, x.nrow, x.ncol, y.data, &ws),
                               names);
}

// The data of a double vector when they already lie in memory (no ALTREP
// method is run for a mere hint), else nullptr.
const void* resident_doubles(SEXP x) {
  return TYPEOF(x) == REALSXP && !ALTREP(x) ? static_cast<const void*>(REAL_RO(x)) : nullptr;
}

void prefetch_doubles(SEXP x) {
  if (const void* data = resident_doubles(x))
    velquor::prefetch_range(data, static_cast<std::size_t>(XLENGTH(x)) * sizeof(double));
}

}  // namespace

SEXP ols_fit_batch_cpp(SEXP x_list, SEXP y_list) {
  // The index is R's own length type, so any list R can make is walked
  // without overflow.
  const R_xlen_t count = XLENGTH(x_list);
  if (XLENGTH(y_list) != count) return velquor::status_list();
  SEXP result = R_NilValue;
  velquor::r_call([&] { result = Rf_allocVector(VECSXP, count); });
  Rcpp::Shield<SEXP> held_result(result);
  if (count == 0) return result;
  Rcpp::Shield<SEXP> names(velquor::ols_fit_list_names());
  // Scratch arrays shared by every fit of the call.
  velquor::OlsWorkspace ws;
  for (R_xlen_t i = 0; i < count; ++i) {
    SEXP x_elt = VECTOR_ELT(x_list, i);
    SEXP y_elt = VECTOR_ELT(y_list, i);
    // A pair with a NULL is skipped: its other element is neither converted
    // nor examined.
    if (Rf_isNull(x_elt) || Rf_isNull(y_elt)) continue;
    if (i + 1 < count) {
      // The next pair's data come from memory while this pair is fitted,
      // when that pair is complete and so will be read anyway.
      SEXP x_next = VECTOR_ELT(x_list, i + 1);
      SEXP y_next = VECTOR_ELT(y_list, i + 1);
      if (!Rf_isNull(x_next) && !Rf_isNull(y_next)) {
        prefetch_doubles(x_next);
        prefetch_doubles(y_next);
      }
    }
    if (TYPEOF(x_elt) == REALSXP && TYPEOF(y_elt) == REALSXP) {
      // Both already of the declared kinds: read in place.
      const velquor::DoubleMatrix x = velquor::double_matrix_view(x_elt);
      const velquor::DoubleVector y = velquor::double_vector_view(y_elt);
      SET_VECTOR_ELT(result, i, fit_pair(x, y, ws, names));
      continue;
    }
    // Conversion in the documented order (design type, design shape,
    // response type); coerced copies live only for this pair.
    Rcpp::Shield<SEXP> x_double(velquor::coerce_vector(x_elt, REALSXP));
    const velquor::DoubleMatrix x = velquor::double_matrix_view(x_double);
    Rcpp::Shield<SEXP> y_double(velquor::coerce_vector(y_elt, REALSXP));
    const velquor::DoubleVector y = velquor::double_vector_view(y_double);
    SET_VECTOR_ELT(result, i, fit_pair(x, y, ws, names));
  }
  return result;
}
