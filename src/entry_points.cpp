// Registration table and .Call entry adapters.
//
// Each adapter converts its arguments from the last to the first, one
// statement each (the order of arguments within a single call expression is
// unspecified in C++), so that of several malformed arguments the one nearest
// the end of the list raises its error. BEGIN_RCPP / END_RCPP turn escaping
// exceptions into R errors, and resume R's own jumps that r_call turned into
// exceptions, after the RNG scope and every C++ object of the call have been
// released. The call scope keeps the converted arguments and the result
// protected until the end.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "boundary.h"
#include "routines.h"

extern "C" SEXP _velquor_ols_fit_cpp(SEXP xSEXP, SEXP ySEXP) {
  BEGIN_RCPP
  velquor::CallScope call;
  {
    velquor::RngScope rng_scope;
    const velquor::DoubleVector y = velquor::as_double_vector(ySEXP, call);
    const velquor::DoubleMatrix x = velquor::as_double_matrix(xSEXP, call);
    call.set_result(ols_fit_cpp(x, y));
  }
  return call.result();
  END_RCPP
}

extern "C" SEXP _velquor_ols_fit_batch_cpp(SEXP x_listSEXP, SEXP y_listSEXP) {
  BEGIN_RCPP
  velquor::CallScope call;
  {
    velquor::RngScope rng_scope;
    SEXP y_list = velquor::as_list(y_listSEXP, call);
    SEXP x_list = velquor::as_list(x_listSEXP, call);
    call.set_result(ols_fit_batch_cpp(x_list, y_list));
  }
  return call.result();
  END_RCPP
}

extern "C" SEXP _velquor_pls_gcv_cpp(SEXP xSEXP, SEXP ySEXP, SEXP sSEXP,
                                     SEXP log_lambdaSEXP) {
  BEGIN_RCPP
  velquor::CallScope call;
  {
    velquor::RngScope rng_scope;
    const velquor::DoubleVector log_lambda = velquor::as_double_vector(log_lambdaSEXP, call);
    const velquor::DoubleMatrix s = velquor::as_double_matrix(sSEXP, call);
    const velquor::DoubleVector y = velquor::as_double_vector(ySEXP, call);
    const velquor::DoubleMatrix x = velquor::as_double_matrix(xSEXP, call);
    call.set_result(pls_gcv_cpp(x, y, s, log_lambda));
  }
  return call.result();
  END_RCPP
}

extern "C" SEXP _velquor_lmm_profile_cpp(SEXP xSEXP, SEXP ySEXP,
                                         SEXP groupSEXP, SEXP n_groupsSEXP,
                                         SEXP log_thetaSEXP) {
  BEGIN_RCPP
  velquor::CallScope call;
  {
    velquor::RngScope rng_scope;
    const velquor::DoubleVector log_theta = velquor::as_double_vector(log_thetaSEXP, call);
    const int n_groups = velquor::as_int(n_groupsSEXP);
    const velquor::IntVector group = velquor::as_int_vector(groupSEXP, call);
    const velquor::DoubleVector y = velquor::as_double_vector(ySEXP, call);
    const velquor::DoubleMatrix x = velquor::as_double_matrix(xSEXP, call);
    call.set_result(lmm_profile_cpp(x, y, group, n_groups, log_theta));
  }
  return call.result();
  END_RCPP
}

// Big-matrix allocation helpers (big_matrix.cpp).
extern "C" SEXP _velquor_zero_matrix(SEXP nrowSEXP, SEXP ncolSEXP);
extern "C" SEXP _velquor_bind_columns(SEXP cols, SEXP nrowSEXP, SEXP ncolSEXP);
extern "C" SEXP _velquor_column_sumsq(SEXP x);

static const R_CallMethodDef call_methods[] = {
    {"_velquor_ols_fit_cpp", (DL_FUNC)&_velquor_ols_fit_cpp, 2},
    {"_velquor_ols_fit_batch_cpp", (DL_FUNC)&_velquor_ols_fit_batch_cpp, 2},
    {"_velquor_pls_gcv_cpp", (DL_FUNC)&_velquor_pls_gcv_cpp, 4},
    {"_velquor_lmm_profile_cpp", (DL_FUNC)&_velquor_lmm_profile_cpp, 5},
    {"_velquor_zero_matrix", (DL_FUNC)&_velquor_zero_matrix, 2},
    {"_velquor_bind_columns", (DL_FUNC)&_velquor_bind_columns, 3},
    {"_velquor_column_sumsq", (DL_FUNC)&_velquor_column_sumsq, 1},
    {NULL, NULL, 0}};

extern "C" void R_init_velquor(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
