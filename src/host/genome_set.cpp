/*
 * Turns the slots of one or two sets into raw pointers that can be indexed without further calls
 * into R. Slot vectors are checked and protected as they are read, and the caller's tally grows
 * with them, so the caller must unprotect that many once it is done with the pointers.
 */
#include "host/host.h"

namespace tolvar {

SEXP slot(SEXP object, const char* name) {
  // Looked up on every read: the library keeps no symbols between calls.
  return R_do_slot(object, Rf_install(name));
}

namespace {

const double* series(SEXP set, const char* slot_name, const char* set_name, R_xlen_t nbins,
                     const char* entry, int* protected_count, R_xlen_t* shortest) {
  SEXP v = Rf_protect(slot(set, slot_name));
  // Counted at once, so the tally matches the protect stack; if the check below fails, R's error
  // unwinds that stack itself.
  ++*protected_count;
  if (TYPEOF(v) != REALSXP || Rf_xlength(v) < nbins) {
    Rf_error("%s: `%s` of `%s` must be a double vector of at least %.0f values (it is %s of %.0f)",
             entry, slot_name, set_name, (double)nbins, Rf_type2char(TYPEOF(v)),
             (double)Rf_xlength(v));
  }
  // Keeps a running minimum: slots of 120, 100 and 110 values leave 100.
  if (Rf_xlength(v) < *shortest) *shortest = Rf_xlength(v);
  return REAL(v);
}

}  // namespace

series_set read_series(SEXP set1, SEXP set2, SEXP aux_values, R_xlen_t nbins, const char* entry,
                       int* protected_count) {
  series_set s{};
  // Starts at the largest length, so the first series read always replaces it.
  s.length = R_XLEN_T_MAX;
  s.cf = series(set1, "genome_CF", "set1", nbins, entry, protected_count, &s.length);
  s.raw1 = series(set1, "genome_raw", "set1", nbins, entry, protected_count, &s.length);
  s.norm1 = series(set1, "genome_norm", "set1", nbins, entry, protected_count, &s.length);
  if (!is_absent(aux_values)) {
    if (TYPEOF(aux_values) != REALSXP || Rf_xlength(aux_values) < nbins) {
      Rf_error("%s: `aux_values` must be NULL or a double vector of at least %.0f values "
               "(it is %s of %.0f)",
               entry, (double)nbins, Rf_type2char(TYPEOF(aux_values)),
               (double)Rf_xlength(aux_values));
    }
    // Not protected or counted here, unlike the slot vectors.
    s.aux = REAL(aux_values);
    if (Rf_xlength(aux_values) < s.length) s.length = Rf_xlength(aux_values);
  }
  if (is_present_set(set2)) {
    s.raw2 = series(set2, "genome_raw", "set2", nbins, entry, protected_count, &s.length);
    s.norm2 = series(set2, "genome_norm", "set2", nbins, entry, protected_count, &s.length);
  }
  return s;
}

int bin_size_of(SEXP set, const char* entry, const char* set_name) {
  SEXP v = slot(set, "bin_size");
  // An empty slot becomes NA and so meets the same error as a value below 1.
  int b = Rf_xlength(v) >= 1 ? Rf_asInteger(v) : NA_INTEGER;
  if (b == NA_INTEGER || b < 1) {
    Rf_error("%s: `bin_size` of `%s` must be a whole number of at least 1", entry, set_name);
  }
  return b;
}

}  // namespace tolvar
