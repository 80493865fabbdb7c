/*
 * Turns R objects received by the entry points into plain pointers, numbers and flags, refusing
 * what does not fit. A refusal goes through Rf_error, which jumps back to R and never returns, so
 * the code after each test may rely on it. Vectors and matrices are not copied: the pointers lead
 * into the R object's own storage and last only as long as that object does. For a list of
 * settings, named_settings first sorts the elements into slots, and the `_setting` functions then
 * each read one slot.
 */
#include "host/host.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace tolvar {

namespace {

const char* type_name(SEXP x) { return Rf_type2char(TYPEOF(x)); }

// Lengths are printed as doubles with %.0f because an R_xlen_t can exceed the range of %d.
void check_length(SEXP x, const char* entry, const char* arg, const char* what,
                  R_xlen_t min_len) {
  if (Rf_xlength(x) < min_len) {
    Rf_error("%s: `%s` must be %s of at least %.0f values (it has %.0f)", entry, arg, what,
             (double)min_len, (double)Rf_xlength(x));
  }
}

// One entry of a dim attribute as R prints it.
void dim_text(int v, char* out) {
  // NA_INTEGER is the lowest int, so %d would show it as -2147483648. That is also the longest
  // text an int can give, 11 characters, so the 16 bytes suffice.
  if (v == NA_INTEGER) {
    std::snprintf(out, 16, "NA");
  } else {
    std::snprintf(out, 16, "%d", v);
  }
}

}  // namespace

// Nothing is coerced: an integer vector is refused, not converted, because a converted copy would
// swallow the caller's writes. Writing through the result changes x itself, for whatever else
// refers to it.
double* real_arg_mut(SEXP x, const char* entry, const char* arg, R_xlen_t min_len) {
  if (TYPEOF(x) != REALSXP) {
    Rf_error("%s: `%s` must be a double vector, not %s", entry, arg, type_name(x));
  }
  check_length(x, entry, arg, "a double vector", min_len);
  return REAL(x);
}

const double* real_arg(SEXP x, const char* entry, const char* arg, R_xlen_t min_len) {
  return real_arg_mut(x, entry, arg, min_len);
}

const int* integer_arg(SEXP x, const char* entry, const char* arg, R_xlen_t min_len) {
  if (TYPEOF(x) != INTSXP) {
    Rf_error("%s: `%s` must be an integer vector, not %s", entry, arg, type_name(x));
  }
  check_length(x, entry, arg, "an integer vector", min_len);
  return INTEGER(x);
}

real_matrix real_matrix_arg(SEXP x, const char* entry, const char* arg, R_xlen_t min_cols) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) {
    Rf_error("%s: `%s` must be a double matrix, not %s%s", entry, arg,
             Rf_isMatrix(x) ? "a matrix of type " : "", type_name(x));
  }
  // R keeps dim and length consistent, but an edited serialisation or a
  // package's C code can attach any integer pair: every index below is bounded
  // by these two numbers, so they must describe the vector exactly.
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // Rf_isMatrix has already established that dim is an integer vector of length two, which is what
  // makes these two reads valid.
  const int rows = INTEGER(dim)[0], cols = INTEGER(dim)[1];
  if (rows == NA_INTEGER || cols == NA_INTEGER || rows < 0 || cols < 0) {
    char shown[2][16];
    dim_text(rows, shown[0]);
    dim_text(cols, shown[1]);
    Rf_error("%s: `%s` must have a whole, non-negative number of rows and columns "
             "(its dim attribute is %s x %s)",
             entry, arg, shown[0], shown[1]);
  }
  // Multiplied as doubles, since an int product can overflow: 50000 x 50000 is 2500000000, above
  // the 32-bit limit.
  const double cells = (double)rows * (double)cols;
  if (cells != (double)Rf_xlength(x)) {
    Rf_error("%s: `%s` claims %d rows and %d columns (%.0f values) but holds %.0f values", entry,
             arg, rows, cols, cells, (double)Rf_xlength(x));
  }
  real_matrix m{REAL(x), rows, cols};
  if (m.ncol < min_cols) {
    Rf_error("%s: `%s` must have at least %.0f columns (it has %.0f)", entry, arg,
             (double)min_cols, (double)m.ncol);
  }
  return m;
}

// Rf_asInteger gives NA for an empty vector as well as for a number outside the int range; testing
// the length first lets the empty case have its own message.
int integer_scalar(SEXP x, const char* entry, const char* arg) {
  if (Rf_xlength(x) < 1) Rf_error("%s: `%s` must be a single number, not of length 0", entry, arg);
  int v = Rf_asInteger(x);
  if (v == NA_INTEGER) Rf_error("%s: `%s` must be a whole number, not NA", entry, arg);
  return v;
}

// TRUE or FALSE, never NA: -1 for anything else.
static int flag_value(SEXP x) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) return -1;
  return LOGICAL(x)[0] != 0;
}

// flag_value reports failure as -1 instead of raising the error, so that this function and
// flag_setting can each word their own message.
bool flag_arg(SEXP x, const char* entry, const char* arg) {
  const int v = flag_value(x);
  if (v < 0) Rf_error("%s: `%s` must be TRUE or FALSE", entry, arg);
  return v != 0;
}

// The type is tested before REAL is read, so an integer 0 is refused. R_IsNA is true for NA_real_
// but not for an ordinary NaN, which is refused too.
double untested_arg(SEXP x, const char* entry) {
  if (TYPEOF(x) == REALSXP && Rf_xlength(x) == 1 && (REAL(x)[0] == 0.0 || R_IsNA(REAL(x)[0]))) {
    return REAL(x)[0];
  }
  Rf_error("%s: `untested` must be 0 or NA_real_", entry);
}

// Puts the value of names[k] into out[k], whatever the order of the list. The first n_required
// names must be present, or all of them if n_required is negative. With names a, b, c and
// n_required 2, a missing c yields R_NilValue and a missing b is an error.
void named_settings(SEXP list, const char* const* names, int n, SEXP* out, const char* entry,
                    const char* arg, int n_required) {
  if (n_required < 0) n_required = n;
  if (TYPEOF(list) != VECSXP) Rf_error("%s: `%s` must be a named list", entry, arg);
  SEXP given = Rf_getAttrib(list, R_NamesSymbol);
  const R_xlen_t len = XLENGTH(list);
  // An empty list carries no names attribute, so names are demanded only when there are elements;
  // missing required settings are caught further down.
  if (len > 0 && (TYPEOF(given) != STRSXP || XLENGTH(given) != len)) {
    Rf_error("%s: `%s` must be a named list", entry, arg);
  }
  // nullptr means "not seen yet" and differs from R_NilValue, so a setting given as NULL still
  // counts as given when duplicates and gaps are looked for.
  for (int k = 0; k < n; ++k) out[k] = nullptr;
  for (R_xlen_t i = 0; i < len; ++i) {
    SEXP nm = STRING_ELT(given, i);
    const char* name = nm == NA_STRING ? "NA" : CHAR(nm);
    int k = 0;
    while (k < n && std::strcmp(name, names[k]) != 0) ++k;
    if (k == n) Rf_error("%s: `%s` has an unknown setting `%s`", entry, arg, name);
    if (out[k] != nullptr) Rf_error("%s: `%s` has the setting `%s` twice", entry, arg, name);
    out[k] = VECTOR_ELT(list, i);
  }
  for (int k = 0; k < n; ++k) {
    if (out[k] != nullptr) continue;
    if (k < n_required) Rf_error("%s: `%s` lacks the setting `%s`", entry, arg, names[k]);
    out[k] = R_NilValue;
  }
}

int64_t whole_setting(SEXP x, int64_t lo, int64_t hi, const char* entry, const char* name) {
  // v stays NA for a wrong type, a wrong length or an integer NA. The negated range test below is
  // true for NA, so all of these end in the same error.
  double v = NA_REAL;
  if (XLENGTH(x) == 1 && TYPEOF(x) == REALSXP) v = REAL(x)[0];
  if (XLENGTH(x) == 1 && TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) v = INTEGER(x)[0];
  // The range test must come first: it keeps NaN and huge values away from the cast to int64_t.
  // The cast then exposes fractions, as 2.5 becomes 2 and no longer equals v.
  if (!(v >= (double)lo && v <= (double)hi) || v != (double)(int64_t)v) {
    Rf_error("%s: setting `%s` must be a single whole number from %.0f to %.0f", entry, name,
             (double)lo, (double)hi);
  }
  return (int64_t)v;
}

bool flag_setting(SEXP x, const char* entry, const char* name) {
  const int v = flag_value(x);
  if (v < 0) Rf_error("%s: setting `%s` must be TRUE or FALSE", entry, name);
  return v != 0;
}

// Returns the index of the exactly matching choice, so the order of `choices` must agree with how
// the caller reads the number.
int choice_setting(SEXP x, const char* const* choices, int n, const char* entry,
                   const char* name) {
  if (TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING) {
    const char* v = CHAR(STRING_ELT(x, 0));
    for (int k = 0; k < n; ++k)
      if (std::strcmp(v, choices[k]) == 0) return k;
  }
  char known[256];
  size_t used = 0;
  known[0] = '\0';
  for (int k = 0; k < n && used < sizeof known; ++k) {
    int w = std::snprintf(known + used, sizeof known - used, "%s\"%s\"", k ? ", " : "", choices[k]);
    if (w < 0) break;
    // snprintf returns the length the full text would have had, so `used` can pass the end of the
    // buffer. The loop condition then stops before `sizeof known - used` wraps around, leaving a
    // shortened but terminated list.
    used += (size_t)w;
  }
  Rf_error("%s: setting `%s` must be one of %s", entry, name, known);
}

}  // namespace tolvar
