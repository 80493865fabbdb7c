#include "host/host.h"

namespace tolvar {

SEXP slot(SEXP object, const char* name) {
  // Looked up on every read: the library keeps no symbols between calls.
  return R_do_slot(object, Rf_install(name));
}

namespace {

const double* series(SEXP set, const char* slot_name, const char* set_name, R_xlen_t nbins,
                     const char* entry) {
  SEXP v = slot(set, slot_name);
  if (TYPEOF(v) != REALSXP || Rf_xlength(v) < nbins) {
    Rf_error("%s: `%s` of `%s` must be a double vector of at least %.0f values (it is %s of %.0f)",
             entry, slot_name, set_name, (double)nbins, Rf_type2char(TYPEOF(v)),
             (double)Rf_xlength(v));
  }
  return REAL(v);
}

R_xlen_t length_if_real(SEXP v) { return TYPEOF(v) == REALSXP ? Rf_xlength(v) : 0; }

}  // namespace

series_set read_series(SEXP set1, SEXP set2, SEXP aux_values, R_xlen_t nbins, const char* entry) {
  series_set s{};
  s.cf = series(set1, "genome_CF", "set1", nbins, entry);
  s.raw1 = series(set1, "genome_raw", "set1", nbins, entry);
  s.norm1 = series(set1, "genome_norm", "set1", nbins, entry);
  if (!is_absent(aux_values)) {
    if (TYPEOF(aux_values) != REALSXP || Rf_xlength(aux_values) < nbins) {
      Rf_error("%s: `aux_values` must be NULL or a double vector of at least %.0f values "
               "(it is %s of %.0f)",
               entry, (double)nbins, Rf_type2char(TYPEOF(aux_values)),
               (double)Rf_xlength(aux_values));
    }
    s.aux = REAL(aux_values);
  }
  if (is_present_set(set2)) {
    s.raw2 = series(set2, "genome_raw", "set2", nbins, entry);
    s.norm2 = series(set2, "genome_norm", "set2", nbins, entry);
  }
  return s;
}

R_xlen_t series_length(SEXP set1, SEXP set2, SEXP aux_values) {
  R_xlen_t n = length_if_real(slot(set1, "genome_CF"));
  R_xlen_t m = length_if_real(slot(set1, "genome_raw"));
  if (m < n) n = m;
  m = length_if_real(slot(set1, "genome_norm"));
  if (m < n) n = m;
  if (!is_absent(aux_values)) {
    m = length_if_real(aux_values);
    if (m < n) n = m;
  }
  if (is_present_set(set2)) {
    m = length_if_real(slot(set2, "genome_raw"));
    if (m < n) n = m;
    m = length_if_real(slot(set2, "genome_norm"));
    if (m < n) n = m;
  }
  return n;
}

int bin_size_of(SEXP set, const char* entry, const char* set_name) {
  SEXP v = slot(set, "bin_size");
  int b = Rf_xlength(v) >= 1 ? Rf_asInteger(v) : NA_INTEGER;
  if (b == NA_INTEGER || b < 1) {
    Rf_error("%s: `bin_size` of `%s` must be a whole number of at least 1", entry, set_name);
  }
  return b;
}

}  // namespace tolvar
