// The R lists the routines return. Each builder returns its list
// unprotected; the routine hands it straight back, and the entry adapter
// holds it at once. A record that is not `ok` gives the status list.
#ifndef VELQUOR_RESULT_LISTS_H
#define VELQUOR_RESULT_LISTS_H

#include "boundary.h"
#include "lmm.h"
#include "ols.h"
#include "pls.h"

namespace velquor {

// list(ok = FALSE): the answer of every routine for a model it cannot fit.
SEXP status_list();

// list(ok, n, p, rss, tss, r_squared, aic, p_value). `names` is a vector
// made by ols_fit_list_names, which a routine making many lists makes once
// and shares, or R_NilValue for names of the list's own.
SEXP ols_fit_list_names();
SEXP ols_fit_list(const OlsFit& fit, SEXP names);

// list(ok, lambda, gcv, beta, rss, edf).
SEXP pls_gcv_list(const PlsGcv& choice);

// list(ok, theta, sigma_e2, sigma_b2, beta, loglik).
SEXP lmm_profile_list(const LmmProfile& profile);

}  // namespace velquor

#endif
