// The result lists, built with R's own allocators: each is a generic vector
// of length-one vectors (and one double vector of coefficients) with a names
// attribute and nothing else. Every allocation may jump, so each list is
// made inside one r_call.
#include "result_lists.h"

#include <algorithm>
#include <vector>

namespace velquor {

namespace {

const char* const kOlsNames[] = {"ok", "n", "p", "rss", "tss", "r_squared", "aic", "p_value"};
const char* const kPlsNames[] = {"ok", "lambda", "gcv", "beta", "rss", "edf"};
const char* const kLmmNames[] = {"ok", "theta", "sigma_e2", "sigma_b2", "beta", "loglik"};

// Inside r_call only: a new character vector of `names`, unprotected.
template <int N>
SEXP new_names(const char* const (&names)[N]) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, N));
  for (int k = 0; k < N; ++k) SET_STRING_ELT(out, k, Rf_mkChar(names[k]));
  UNPROTECT(1);
  return out;
}

// Inside r_call only: gives `list` a new names vector of `names`.
template <int N>
void set_new_names(SEXP list, const char* const (&names)[N]) {
  SEXP list_names = PROTECT(new_names(names));
  Rf_setAttrib(list, R_NamesSymbol, list_names);
  UNPROTECT(1);
}

// Inside r_call only: a new double vector holding `v`, unprotected.
SEXP new_doubles(const std::vector<double>& v) {
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
  if (!v.empty()) std::copy(v.begin(), v.end(), REAL(out));
  return out;
}

}  // namespace

SEXP status_list() {
  SEXP list = R_NilValue;
  r_call([&] {
    list = PROTECT(Rf_allocVector(VECSXP, 1));
    SET_VECTOR_ELT(list, 0, Rf_ScalarLogical(FALSE));
    Rf_setAttrib(list, R_NamesSymbol, Rf_mkString("ok"));
    UNPROTECT(1);
  });
  return list;
}

SEXP ols_fit_list_names() {
  SEXP names = R_NilValue;
  r_call([&] { names = new_names(kOlsNames); });
  return names;
}

// The batch makes one list per model; one names vector serves them all (R
// copies it before any change).
SEXP ols_fit_list(const OlsFit& fit, SEXP names) {
  if (!fit.ok) return status_list();
  SEXP list = R_NilValue;
  r_call([&] {
    list = PROTECT(Rf_allocVector(VECSXP, 8));
    SET_VECTOR_ELT(list, 0, Rf_ScalarLogical(TRUE));
    SET_VECTOR_ELT(list, 1, Rf_ScalarInteger(fit.n));
    SET_VECTOR_ELT(list, 2, Rf_ScalarInteger(fit.p));
    SET_VECTOR_ELT(list, 3, Rf_ScalarReal(fit.rss));
    SET_VECTOR_ELT(list, 4, Rf_ScalarReal(fit.tss));
    SET_VECTOR_ELT(list, 5, Rf_ScalarReal(fit.r_squared));
    SET_VECTOR_ELT(list, 6, Rf_ScalarReal(fit.aic));
    SET_VECTOR_ELT(list, 7, Rf_ScalarReal(fit.p_value));
    if (names == R_NilValue)
      set_new_names(list, kOlsNames);
    else
      Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(1);
  });
  return list;
}

SEXP pls_gcv_list(const PlsGcv& choice) {
  if (!choice.fit.ok) return status_list();
  SEXP list = R_NilValue;
  r_call([&] {
    list = PROTECT(Rf_allocVector(VECSXP, 6));
    SET_VECTOR_ELT(list, 0, Rf_ScalarLogical(TRUE));
    SET_VECTOR_ELT(list, 1, Rf_ScalarReal(choice.lambda));
    SET_VECTOR_ELT(list, 2, Rf_ScalarReal(choice.gcv));
    SET_VECTOR_ELT(list, 3, new_doubles(choice.fit.beta));
    SET_VECTOR_ELT(list, 4, Rf_ScalarReal(choice.fit.rss));
    SET_VECTOR_ELT(list, 5, Rf_ScalarReal(choice.fit.edf));
    set_new_names(list, kPlsNames);
    UNPROTECT(1);
  });
  return list;
}

SEXP lmm_profile_list(const LmmProfile& profile) {
  if (!profile.fit.ok) return status_list();
  SEXP list = R_NilValue;
  r_call([&] {
    list = PROTECT(Rf_allocVector(VECSXP, 6));
    SET_VECTOR_ELT(list, 0, Rf_ScalarLogical(TRUE));
    SET_VECTOR_ELT(list, 1, Rf_ScalarReal(profile.theta));
    SET_VECTOR_ELT(list, 2, Rf_ScalarReal(profile.fit.sigma_e2));
    SET_VECTOR_ELT(list, 3, Rf_ScalarReal(profile.sigma_b2));
    SET_VECTOR_ELT(list, 4, new_doubles(profile.fit.beta));
    SET_VECTOR_ELT(list, 5, Rf_ScalarReal(profile.fit.loglik));
    set_new_names(list, kLmmNames);
    UNPROTECT(1);
  });
  return list;
}

}  // namespace velquor
