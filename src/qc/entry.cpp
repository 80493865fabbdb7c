// R-facing shims of the quality-control kernels: arguments checked here, the
// kernels run over plain arrays R allocated.
#include "qc/entry.h"

#include "qc/order.h"

extern "C" SEXP qc_numpy_order(SEXP values) {
  const char* entry = "qc_numpy_order";
  if (TYPEOF(values) != REALSXP) Rf_error("%s: `values` must be a double vector", entry);
  const R_xlen_t n = XLENGTH(values);
  if (n > R_xlen_t(2147483647)) Rf_error("%s: too many values", entry);
  int64_t* idx = reinterpret_cast<int64_t*>(R_alloc(size_t(n > 0 ? n : 1), sizeof(int64_t)));
  tolvar::qc::numpy_argsort(REAL(values), idx, int64_t(n));
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  int* o = INTEGER(out);
  for (R_xlen_t i = 0; i < n; ++i) o[i] = int(idx[i]) + 1;
  UNPROTECT(1);
  return out;
}
