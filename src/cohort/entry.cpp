// The R-facing shim of the row sums: R has chosen the columns (0-based, in
// range, checked there); here only what would read out of bounds is looked
// at again. Rows go in blocks, with a look for an interrupt between them:
// only plain values live in this frame when R jumps.
#include "cohort/entry.h"

#include <cstdint>

#include "cohort/row_sums.h"

namespace {
constexpr const char* entry = "window_row_sums";
constexpr std::size_t block_rows = std::size_t(1) << 20;
}  // namespace

extern "C" SEXP window_row_sums(SEXP m, SEXP cols) {
  if (TYPEOF(m) != INTSXP) Rf_error("%s: `m` must be an integer matrix", entry);
  SEXP dim = Rf_getAttrib(m, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) Rf_error("%s: `m` must be a matrix", entry);
  const std::size_t n_rows = std::size_t(INTEGER(dim)[0]);
  const std::size_t n_cols = std::size_t(INTEGER(dim)[1]);
  if (TYPEOF(cols) != INTSXP) Rf_error("%s: `cols` must be integer", entry);
  const R_xlen_t n_sel = XLENGTH(cols);
  std::int64_t* sel = reinterpret_cast<std::int64_t*>(
      R_alloc(size_t(n_sel > 0 ? n_sel : 1), sizeof(std::int64_t)));
  for (R_xlen_t k = 0; k < n_sel; ++k) {
    const int c = INTEGER(cols)[k];
    if (c == NA_INTEGER || c < 0 || std::size_t(c) >= n_cols) {
      Rf_error("%s: `cols` must hold column numbers from 0 to %d", entry, int(n_cols) - 1);
    }
    sel[k] = c;
  }
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, R_xlen_t(n_rows)));
  for (std::size_t first = 0; first < n_rows; first += block_rows) {
    const std::size_t last = first + block_rows < n_rows ? first + block_rows : n_rows;
    tolvar::cohort::add_columns(INTEGER(m), n_rows, sel, std::size_t(n_sel), first, last,
                                REAL(out));
    R_CheckUserInterrupt();
  }
  Rf_unprotect(1);
  return out;
}
