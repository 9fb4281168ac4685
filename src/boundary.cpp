// The scope of one call, jumps turned into exceptions, argument conversion.
#include "boundary.h"

#include <cstdint>

namespace velquor {

namespace {

// The calls running now, innermost first; empty between calls.
CallScope* innermost = nullptr;

// Room for the token, the result and the converted arguments of the routine
// with the most of them.
constexpr int kKeepSlots = 8;

[[noreturn]] void throw_not_compatible(SEXP x, SEXPTYPE target) {
  throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                             Rf_type2char(TYPEOF(x)), Rf_type2char(target));
}

}  // namespace

CallScope::CallScope() : keep_(R_NilValue), used_(2), outer_(innermost) {
  // Nothing is held yet, so a jump here needs no unwinding.
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, kKeepSlots));
  SET_VECTOR_ELT(keep, 0, R_MakeUnwindCont());
  keep_ = keep;
  innermost = this;
}

CallScope::~CallScope() {
  innermost = outer_;
  UNPROTECT(1);
}

SEXP CallScope::hold(SEXP x) {
  SET_VECTOR_ELT(keep_, used_++, x);
  return x;
}

SEXP CallScope::token() { return VECTOR_ELT(innermost->keep_, 0); }

namespace detail {

void jump_back(void* jump, Rboolean jumped) {
  if (jumped) std::longjmp(*static_cast<std::jmp_buf*>(jump), 1);
}

// As Rcpp's own unwind protection does: the token stays preserved until
// BEGIN_RCPP / END_RCPP resume the jump with it, after the destructors ran.
void rethrow_jump(SEXP token) {
  R_PreserveObject(token);
  throw Rcpp::LongjumpException(token);
}

}  // namespace detail

SEXP coerce_vector(SEXP x, SEXPTYPE type) {
  if (TYPEOF(x) == type) return x;
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP: {
      SEXP out = R_NilValue;
      r_call([&] { out = Rf_coerceVector(x, type); });
      return out;
    }
    default:
      throw_not_compatible(x, type);
  }
}

namespace {

// The data of an object of the declared type, through R's read-only access:
// a writable pointer would make R duplicate a shared ALTREP wrapper. An ALTREP
// object's method may allocate (a compact sequence expands) or run R code.
template <class T>
const T* read_only(SEXP x, const T* (*access)(SEXP)) {
  if (!ALTREP(x)) return access(x);
  const T* data = nullptr;
  r_call([&] { data = access(x); });
  return data;
}

const double* real_ro(SEXP x) { return REAL_RO(x); }
const int* integer_ro(SEXP x) { return INTEGER_RO(x); }

}  // namespace

DoubleVector double_vector_view(SEXP x) {
  return DoubleVector{read_only(x, real_ro), XLENGTH(x)};
}

DoubleMatrix double_matrix_view(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) throw Rcpp::not_a_matrix();
  int n = 0, p = 0;
  if (ALTREP(dim)) {
    r_call([&] {
      n = INTEGER_ELT(dim, 0);
      p = INTEGER_ELT(dim, 1);
    });
  } else {
    n = INTEGER(dim)[0];
    p = INTEGER(dim)[1];
  }
  // NA_integer_ is negative too.
  if (n < 0 || p < 0 ||
      static_cast<std::int64_t>(n) * static_cast<std::int64_t>(p) !=
          static_cast<std::int64_t>(XLENGTH(x)))
    throw Rcpp::not_a_matrix();
  return DoubleMatrix{read_only(x, real_ro), n, p};
}

IntVector int_vector_view(SEXP x) {
  return IntVector{read_only(x, integer_ro), XLENGTH(x)};
}

DoubleVector as_double_vector(SEXP x, CallScope& call) {
  return double_vector_view(call.hold(coerce_vector(x, REALSXP)));
}

// The type step before the shape step, so a data frame is not compatible
// while a plain double vector is "Not a matrix.".
DoubleMatrix as_double_matrix(SEXP x, CallScope& call) {
  return double_matrix_view(call.hold(coerce_vector(x, REALSXP)));
}

IntVector as_int_vector(SEXP x, CallScope& call) {
  return int_vector_view(call.hold(coerce_vector(x, INTSXP)));
}

int as_int(SEXP x) {
  const int extent = Rf_length(x);
  if (extent != 1)
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", extent);
  Rcpp::Shield<SEXP> v(coerce_vector(x, INTSXP));
  int value = 0;
  r_call([&] { value = INTEGER_ELT(v, 0); });
  return value;
}

// A list is taken as it is; anything else goes through as.list, with the
// object quoted inside the call so that as.list receives it as a value: a
// call or symbol passed by the caller is never evaluated.
SEXP as_list(SEXP x, CallScope& call) {
  if (TYPEOF(x) == VECSXP) return x;
  SEXP value = R_NilValue;
  r_call([&] {
    SEXP quoted = PROTECT(Rf_lang2(R_QuoteSymbol, x));
    SEXP expr = PROTECT(Rf_lang2(Rf_install("as.list"), quoted));
    value = Rf_eval(expr, R_GlobalEnv);
    UNPROTECT(2);
  });
  call.hold(value);
  // A user's as.list method may return something else; converting that again
  // would evaluate it, so it is refused instead.
  if (TYPEOF(value) != VECSXP) throw_not_compatible(value, VECSXP);
  return value;
}

}  // namespace velquor
