// The library's side of the .Call boundary: the scope of one call, calls into
// R that may jump and argument conversion to read-only views. The lists the
// routines return are built in result_lists.cpp.
//
// R leaves a call half-way by a jump (longjmp): an R error, a warning that a
// handler catches or options(warn = 2) turns into an error, exhausted memory,
// an interrupt acted on inside R code the call runs. A jump skips C++
// destructors, so every R API call that can jump runs through r_call, which
// turns the jump into a C++ exception; the destructors between there and the
// entry adapter run, and the adapter then lets R's jump go on unchanged.
#ifndef VELQUOR_BOUNDARY_H
#define VELQUOR_BOUNDARY_H

#include <Rcpp.h>

#include <csetjmp>

namespace velquor {

// Arguments as the routines read them: the data of the R object itself when
// it has the declared type, otherwise R's coerced copy held by the call.
// Read only; nothing here owns the data.
struct DoubleVector {
  const double* data;
  R_xlen_t size;
};
struct DoubleMatrix {
  const double* data;
  int nrow;
  int ncol;
};
struct IntVector {
  const int* data;
  R_xlen_t size;
};

// One .Call from its start to its end: the continuation token that r_call
// needs and a protected list for the converted arguments and the result. It
// is made before anything else, so that its own allocation can fail without
// anything to release.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Keeps `x` until the call ends; returns it.
  SEXP hold(SEXP x);
  void set_result(SEXP x) { SET_VECTOR_ELT(keep_, 1, x); }
  SEXP result() const { return VECTOR_ELT(keep_, 1); }

  // The token of the innermost running call (a routine may run R code that
  // calls the library again).
  static SEXP token();

 private:
  SEXP keep_;  // [0] the token, [1] the result, then held objects
  int used_;
  CallScope* outer_;
};

namespace detail {
template <class F>
SEXP run_body(void* body) {
  (*static_cast<F*>(body))();
  return R_NilValue;
}
void jump_back(void* jump, Rboolean jumped);
[[noreturn]] void rethrow_jump(SEXP token);
}  // namespace detail

// Runs `body`, which calls R, so that a jump out of it becomes a C++
// exception. `body` holds no object with a destructor and throws nothing:
// R's frames lie between it and this function. The jump first returns here
// by longjmp, over R's frames only, and is thrown from this frame.
template <class F>
void r_call(F body) {
  SEXP token = CallScope::token();
  std::jmp_buf jump;
  if (setjmp(jump)) detail::rethrow_jump(token);
  R_UnwindProtect(&detail::run_body<F>, &body, &detail::jump_back, &jump, token);
}

// R's coercion of a logical, integer, double, complex or raw vector to
// `type` (the vector itself when it has that type), unprotected; any other
// type raises the not-compatible error. R's coercion warnings may arise.
SEXP coerce_vector(SEXP x, SEXPTYPE type);

// Views of objects already of the right type. A matrix must have an integer
// dim of two entries, neither negative, whose product is its length: a
// forged dim (an edited saved object) would make the kernels read past the
// end, so it is "Not a matrix." like no dim at all.
DoubleVector double_vector_view(SEXP x);
DoubleMatrix double_matrix_view(SEXP x);
IntVector int_vector_view(SEXP x);

// The argument conversions of the entry adapters; copies are held by `call`.
DoubleVector as_double_vector(SEXP x, CallScope& call);
DoubleMatrix as_double_matrix(SEXP x, CallScope& call);
IntVector as_int_vector(SEXP x, CallScope& call);
int as_int(SEXP x);
SEXP as_list(SEXP x, CallScope& call);

// Rcpp's random-number-generator scope, entered so that a jump out of it
// (R's warning about a malformed .Random.seed, say) leaves nothing behind.
class RngScope {
 public:
  RngScope() {
    r_call([] { Rcpp::internal::enterRNGScope(); });
  }
  ~RngScope() { Rcpp::internal::exitRNGScope(); }
  RngScope(const RngScope&) = delete;
  RngScope& operator=(const RngScope&) = delete;
};

}  // namespace velquor

#endif
