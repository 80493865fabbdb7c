#include "stats/entry.h"
#include <climits>

#include "stats/lowess.h"

using namespace tolvar;

namespace {
constexpr const char* entry = "lowess_fit";
}

// stats::lowess(x, y, f, iter, delta)$y for x sorted, on `threads` threads,
// or NULL where R itself must compute it. R has checked the arguments (finite
// doubles of one length of at least 2, x sorted, f > 0, iter >= 0,
// delta >= 0); here only what would make the kernel read out of bounds is
// looked at again.
extern "C" SEXP lowess_fit(SEXP x, SEXP y, SEXP f, SEXP iter, SEXP delta, SEXP threads) {
  const R_xlen_t n = Rf_xlength(x);
  if (n < 2 || n > INT_MAX) Rf_error("%s: `x` must hold from 2 to %d values", entry, INT_MAX);
  const double* xv = real_arg(x, entry, "x", n);
  const double* yv = real_arg(y, entry, "y", n);
  const double span = Rf_asReal(f);
  const int steps = integer_scalar(iter, entry, "iter");
  const double d = Rf_asReal(delta);
  const int n_threads = integer_scalar(threads, entry, "threads");
  if (!(span > 0) || steps < 0 || !(d >= 0) || n_threads < 1) {
    Rf_error("%s: `f`, `iter`, `delta` or `threads` out of range", entry);
  }
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  const bool ok =
      tolvar::native::lowess_sorted(xv, yv, (int)n, span, steps, d, n_threads, REAL(out));
  Rf_unprotect(1);
  return ok ? out : R_NilValue;
}
