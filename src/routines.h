// The four routines behind the .Call entry points, one per family file
// (ols.cpp, pls.cpp, lmm.cpp). Each checks the shapes of its converted
// arguments, runs its family's fit or grid search and returns the list
// that result_lists.cpp builds from the resulting record, unprotected; the entry
// adapter holds it at once.
#ifndef VELQUOR_ROUTINES_H
#define VELQUOR_ROUTINES_H

#include <Rinternals.h>

#include "boundary.h"

SEXP ols_fit_cpp(velquor::DoubleMatrix x, velquor::DoubleVector y);
// Two R lists (generic vectors).
SEXP ols_fit_batch_cpp(SEXP x_list, SEXP y_list);
SEXP pls_gcv_cpp(velquor::DoubleMatrix x, velquor::DoubleVector y,
                 velquor::DoubleMatrix s, velquor::DoubleVector log_lambda);
SEXP lmm_profile_cpp(velquor::DoubleMatrix x, velquor::DoubleVector y,
                     velquor::IntVector group, int n_groups,
                     velquor::DoubleVector log_theta);

#endif
