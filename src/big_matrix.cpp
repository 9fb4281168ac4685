// Fresh double matrices for big designs, and a design bound from columns.
//
// Every page of a new allocation above malloc's mmap threshold is faulted in
// on first write; at 4 KiB a page that costs more than the fit on a design of
// a million rows. Advising the kernel to back the block by transparent huge
// pages (where it honours the advice) cuts the faults 512-fold. The values are
// what unlist() or matrix(0, ...) would give; only the time differs.
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <cfloat>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t page = 4096;
  if (bytes < (std::size_t(8) << 20)) return;
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t end = start + bytes;
  start = (start + page - 1) / page * page;
  end = end / page * page;
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// An n x p double matrix, not yet written.
SEXP new_matrix(SEXP nrowSEXP, SEXP ncolSEXP, R_xlen_t* n, R_xlen_t* p) {
  *n = static_cast<R_xlen_t>(Rf_asInteger(nrowSEXP));
  *p = static_cast<R_xlen_t>(Rf_asInteger(ncolSEXP));
  if (*n == NA_INTEGER || *p == NA_INTEGER || *n < 0 || *p < 0) {
    Rf_error("the dimensions must be non-negative whole numbers");
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, (*n) * (*p)));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = static_cast<int>(*n);
  INTEGER(dim)[1] = static_cast<int>(*p);
  Rf_setAttrib(out, R_DimSymbol, dim);
  if ((*n) * (*p) > 0) {
    advise_huge_pages(REAL(out), static_cast<std::size_t>((*n) * (*p)) * sizeof(double));
  }
  UNPROTECT(2);
  return out;
}

}  // namespace

// matrix(0, nrow, ncol).
extern "C" SEXP _velquor_zero_matrix(SEXP nrowSEXP, SEXP ncolSEXP) {
  R_xlen_t n = 0, p = 0;
  SEXP out = PROTECT(new_matrix(nrowSEXP, ncolSEXP, &n, &p));
  if (n * p > 0) std::memset(REAL(out), 0, static_cast<std::size_t>(n * p) * sizeof(double));
  UNPROTECT(1);
  return out;
}

// The double or integer vectors and matrices of `cols`, one after the other,
// as an nrow x ncol double matrix: the values of unlist(cols) as doubles.
extern "C" SEXP _velquor_bind_columns(SEXP cols, SEXP nrowSEXP, SEXP ncolSEXP) {
  if (TYPEOF(cols) != VECSXP) Rf_error("`cols` must be a list");
  const R_xlen_t k = XLENGTH(cols);
  R_xlen_t total = 0;
  for (R_xlen_t j = 0; j < k; ++j) {
    SEXP v = VECTOR_ELT(cols, j);
    if (TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) {
      Rf_error("every column must be a double or integer vector or matrix");
    }
    total += XLENGTH(v);
  }
  R_xlen_t n = 0, p = 0;
  SEXP out = PROTECT(new_matrix(nrowSEXP, ncolSEXP, &n, &p));
  if (total != n * p) Rf_error("the columns hold %.0f values, not %.0f", (double)total, (double)(n * p));
  double* to = REAL(out);
  for (R_xlen_t j = 0; j < k; ++j) {
    SEXP v = VECTOR_ELT(cols, j);
    const R_xlen_t m = XLENGTH(v);
    if (TYPEOF(v) == REALSXP) {
      if (m > 0) std::memcpy(to, REAL(v), static_cast<std::size_t>(m) * sizeof(double));
    } else {
      const int* from = INTEGER(v);
      for (R_xlen_t i = 0; i < m; ++i) to[i] = from[i] == NA_INTEGER ? NA_REAL : from[i];
    }
    to += m;
  }
  UNPROTECT(1);
  return out;
}

// The sum of squares of each column of a double matrix, each as R's sum()
// of the squares gives it: the squares in double, added in long double in
// the order of the rows. One pass, where x[, j]^2 in R copies every column
// twice.
extern "C" SEXP _velquor_column_sumsq(SEXP x) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("`x` must be a double matrix");
  const R_xlen_t n = Rf_nrows(x);
  const R_xlen_t p = Rf_ncols(x);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, p));
  const double* v = REAL(x);
  for (R_xlen_t j = 0; j < p; ++j) {
    long double s = 0.0;
    const double* col = v + j * n;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double sq = col[i] * col[i];
      s += sq;
    }
    double value;
    if (s > DBL_MAX) {
      value = R_PosInf;
    } else if (s < -DBL_MAX) {
      value = R_NegInf;
    } else {
      value = static_cast<double>(s);
    }
    REAL(out)[j] = value;
  }
  UNPROTECT(1);
  return out;
}
