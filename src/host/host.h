// The frame every entry point goes through: argument readers, genome-set
// access and the console. Nothing here knows about windows, regions, overlaps
// or statistics.
//
// Everything declared here may call into R, and R reports errors by longjmp.
// Callers therefore keep only trivially destructible objects alive across these
// calls (plain structs, raw pointers, SEXPs).
#ifndef TOLVAR_HOST_H
#define TOLVAR_HOST_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <R_ext/Visibility.h>

#include <cstdint>

// What R may look up in the shared library: the six entry points and
// R_init_TOLVAR. Everything else is hidden by $(CXX_VISIBILITY) (src/Makevars).
#define TOLVAR_EXPORT extern "C" attribute_visible

namespace tolvar {

// ---------------------------------------------------------------------------
// Argument readers. Each raises an R error that names the entry point and the
// argument, so a wrong call from R never reads outside an object.

// Data of a double vector holding at least `min_len` values.
const double* real_arg(SEXP x, const char* entry, const char* arg, R_xlen_t min_len = 0);
double* real_arg_mut(SEXP x, const char* entry, const char* arg, R_xlen_t min_len = 0);

// Data of an integer vector holding at least `min_len` values.
const int* integer_arg(SEXP x, const char* entry, const char* arg, R_xlen_t min_len = 0);

// A double matrix (an integer dim attribute of length 2, neither entry NA or
// negative, whose product is the length) with at least `min_cols` columns.
struct real_matrix {
  const double* data;
  R_xlen_t nrow;
  R_xlen_t ncol;
  double at(R_xlen_t row, R_xlen_t col) const { return data[row + col * nrow]; }
};
real_matrix real_matrix_arg(SEXP x, const char* entry, const char* arg, R_xlen_t min_cols);

// Rf_asInteger, refusing NA.
int integer_scalar(SEXP x, const char* entry, const char* arg);

// TRUE or FALSE, as a logical vector of length 1.
bool flag_arg(SEXP x, const char* entry, const char* arg);

// What the test columns of a row hold when its tests are not run: 0, as the
// entry points write it, or NA.
double untested_arg(SEXP x, const char* entry);

// Settings passed by name: a list whose names are exactly `names` (n of
// them), each once, in any order. Fills out[k] with the element named
// names[k]. A missing, unknown or repeated name is an error naming it, so a
// setting misspelt in R never falls back to a default here.
// The names from n_required on may be left out; their out[k] is then R_NilValue.
void named_settings(SEXP list, const char* const* names, int n, SEXP* out, const char* entry,
                    const char* arg, int n_required = -1);

// Setting readers over an element found by named_settings: a whole number
// from lo to hi, a flag (TRUE or FALSE), and the index in `choices` (n of
// them) of a single string.
int64_t whole_setting(SEXP x, int64_t lo, int64_t hi, const char* entry, const char* name);
bool flag_setting(SEXP x, const char* entry, const char* name);
int choice_setting(SEXP x, const char* const* choices, int n, const char* entry,
                   const char* name);

// value_kind: exactly 1 selects the raw series, anything else (NA included)
// the normalised one.
inline bool selects_raw(SEXP value_kind) { return Rf_asReal(value_kind) == 1.0; }

// aux_values is absent only when it is R's NULL itself.
inline bool is_absent(SEXP aux_values) { return aux_values == R_NilValue; }

// Any S4 object is a second set; NULL, NA, FALSE or a plain vector is none.
inline bool is_present_set(SEXP set2) { return Rf_isS4(set2); }

// ---------------------------------------------------------------------------
// Genome sets. Any S4 object with the needed slots serves; no class is checked.

SEXP slot(SEXP object, const char* name);

// The per-bin series of one set (and the caller's optional aux values), checked
// to be double vectors of at least `nbins` values. Pointers are null where a
// series is not read (no second set, no aux values). Every slot vector read is
// protected (added to *protected_count): a closure may replace a slot of the
// object, or the object may be an environment whose attributes serve as
// slots, and the data must stay valid for the whole call all the same.
struct series_set {
  const double* cf;     // genome_CF of set1
  const double* raw1;   // genome_raw of set1
  const double* norm1;  // genome_norm of set1
  const double* aux;    // aux_values, or null
  const double* raw2;   // genome_raw of set2, or null
  const double* norm2;  // genome_norm of set2, or null
  R_xlen_t length;      // shortest of the series read
};
series_set read_series(SEXP set1, SEXP set2, SEXP aux_values, R_xlen_t nbins, const char* entry,
                       int* protected_count);

// bin_size slot of a set, at least 1.
int bin_size_of(SEXP set, const char* entry, const char* set_name);

// ---------------------------------------------------------------------------
// The console.

// Progress text gathered in R_alloc memory and handed to Rprintf in large
// pieces. The console receives the same bytes as from one Rprintf per line, in
// the same order relative to everything else, provided the buffer is flushed
// before any R code runs: closures, warnings, errors, interrupt checks.
struct console_buffer {
  char* buf;
  size_t used;
  size_t cap;
};
console_buffer new_console_buffer(size_t cap);
void flush(console_buffer* b);
// Room for `n` more bytes, flushing first when they do not fit.
char* reserve(console_buffer* b, size_t n);
inline void commit(console_buffer* b, size_t n) { b->used += n; }
void append(console_buffer* b, const char* text, size_t n);

}  // namespace tolvar

#endif
