// Registration table and .Call entry adapters.
//
// Each adapter converts its arguments from the last to the first, one
// statement each (the order of arguments within a single call expression is
// unspecified in C++), so that of several malformed arguments the one nearest
// the end of the list raises its error. BEGIN_RCPP / END_RCPP turn escaping
// exceptions into R errors after the RNG scope and the converted arguments,
// locals of the try block, have been released.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "routines.h"

namespace {

// A List argument that is not already a list goes through as.list. The
// object is quoted inside the call so that as.list receives it as a value:
// a call or symbol passed by the caller is never evaluated.
Rcpp::List as_list_argument(SEXP x) {
  if (TYPEOF(x) == VECSXP) return Rcpp::List(x);
  static SEXP as_list_sym = Rf_install("as.list");
  Rcpp::Shield<SEXP> quoted(Rf_lang2(R_QuoteSymbol, x));
  Rcpp::Shield<SEXP> call(Rf_lang2(as_list_sym, quoted));
  Rcpp::Shield<SEXP> value(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
  // A user's as.list method may return something else; converting that again
  // would evaluate it, so it is refused instead.
  if (TYPEOF(value) != VECSXP)
    throw Rcpp::not_compatible(
        "Not compatible with requested type: [type=%s; target=%s].",
        Rf_type2char(TYPEOF(value)), Rf_type2char(VECSXP));
  return Rcpp::List(value);
}

}  // namespace

extern "C" SEXP _velquor_ols_fit_cpp(SEXP xSEXP, SEXP ySEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::NumericVector y(ySEXP);
  Rcpp::NumericMatrix x(xSEXP);
  result = ols_fit_cpp(x, y);
  return result;
  END_RCPP
}

extern "C" SEXP _velquor_ols_fit_batch_cpp(SEXP x_listSEXP, SEXP y_listSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::List y_list = as_list_argument(y_listSEXP);
  Rcpp::List x_list = as_list_argument(x_listSEXP);
  result = ols_fit_batch_cpp(x_list, y_list);
  return result;
  END_RCPP
}

extern "C" SEXP _velquor_pls_gcv_cpp(SEXP xSEXP, SEXP ySEXP, SEXP sSEXP,
                                     SEXP log_lambdaSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::NumericVector log_lambda(log_lambdaSEXP);
  Rcpp::NumericMatrix s(sSEXP);
  Rcpp::NumericVector y(ySEXP);
  Rcpp::NumericMatrix x(xSEXP);
  result = pls_gcv_cpp(x, y, s, log_lambda);
  return result;
  END_RCPP
}

extern "C" SEXP _velquor_lmm_profile_cpp(SEXP xSEXP, SEXP ySEXP,
                                         SEXP groupSEXP, SEXP n_groupsSEXP,
                                         SEXP log_thetaSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::NumericVector log_theta(log_thetaSEXP);
  int n_groups = Rcpp::as<int>(n_groupsSEXP);
  Rcpp::IntegerVector group(groupSEXP);
  Rcpp::NumericVector y(ySEXP);
  Rcpp::NumericMatrix x(xSEXP);
  result = lmm_profile_cpp(x, y, group, n_groups, log_theta);
  return result;
  END_RCPP
}

static const R_CallMethodDef call_methods[] = {
    {"_velquor_ols_fit_cpp", (DL_FUNC)&_velquor_ols_fit_cpp, 2},
    {"_velquor_ols_fit_batch_cpp", (DL_FUNC)&_velquor_ols_fit_batch_cpp, 2},
    {"_velquor_pls_gcv_cpp", (DL_FUNC)&_velquor_pls_gcv_cpp, 4},
    {"_velquor_lmm_profile_cpp", (DL_FUNC)&_velquor_lmm_profile_cpp, 5},
    {NULL, NULL, 0}};

extern "C" void R_init_velquor(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
