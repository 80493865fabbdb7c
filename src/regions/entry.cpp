// The R-facing shim of region files: it reads the whole file into a table
// owned by an external pointer, then makes the R vectors. Only raw pointers
// live in this frame, and the finalizer frees the table if an allocation jumps.
#include "regions/entry.h"

#include <cstring>
#include <new>

#include "regions/region_file.h"

namespace {

using tolvar::regions::region_table;

// Runs on the error path, at the normal end of regions_read, and again from R's garbage collector.
// Clearing the address after the delete makes a repeated run delete a null pointer, which does
// nothing.
void table_finalizer(SEXP holder) {
  delete static_cast<region_table*>(R_ExternalPtrAddr(holder));
  R_ClearExternalPtr(holder);
}

// Null when out of memory.
region_table* new_table() noexcept { return new (std::nothrow) region_table(); }

// Copies the message out of the table's frame: no std::string may be alive
// when Rf_error jumps.
bool read_into(region_table* t, const char* path, int format, const char* const* keys, int n_keys,
               char* message, size_t size) noexcept {
  // `why` lives only inside this block, so its destructor has run before the caller can jump. The
  // caller gets the text in its own char array, cut to fit `size`.
  try {
    std::string why;
    if (tolvar::regions::read_region_file(path, static_cast<tolvar::regions::region_format>(format),
                                          keys, n_keys, *t, why)) {
      return true;
    }
    std::snprintf(message, size, "%s", why.c_str());
  } catch (...) {
    std::snprintf(message, size, "out of memory reading it");
  }
  return false;
}

// Ids are positions in `levels`, which the caller must keep protected. `missing` is tested first,
// as UINT32_MAX is no position there. Cells of equal text share one R string.
SEXP text_column(const region_table& t, const std::vector<uint32_t>& cells, SEXP levels) {
  R_xlen_t n = R_xlen_t(cells.size());
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    uint32_t id = cells[size_t(i)];
    SET_STRING_ELT(out, i, id == tolvar::regions::missing ? NA_STRING : STRING_ELT(levels, id));
  }
  UNPROTECT(1);
  return out;
}

}  // namespace

extern "C" SEXP regions_read(SEXP path, SEXP format, SEXP keys) {
  const char* entry = "regions_read";
  if (!Rf_isString(path) || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
    Rf_error("%s: `path` must be a single file name", entry);
  }
  int fmt = tolvar::integer_scalar(format, entry, "format");
  if (fmt < 0 || fmt > 2) Rf_error("%s: `format` must be 0 (BED), 1 (GTF) or 2 (GFF)", entry);
  if (!Rf_isString(keys)) Rf_error("%s: `keys` must be a character vector", entry);
  int n_keys = LENGTH(keys);
  // R takes R_alloc memory back when the call ends, also after Rf_error, so this frame has nothing
  // to free.
  const char** key = reinterpret_cast<const char**>(R_alloc(n_keys > 0 ? n_keys : 1, sizeof(char*)));
  for (int k = 0; k < n_keys; ++k) {
    if (STRING_ELT(keys, k) == NA_STRING) Rf_error("%s: `keys` must not hold NA", entry);
    key[k] = Rf_translateCharUTF8(STRING_ELT(keys, k));
  }
  const char* expanded = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  char* file = R_alloc(std::strlen(expanded) + 1, 1);
  std::strcpy(file, expanded);

  // The holder and its finalizer exist before the table does, so that an R allocation that jumps
  // later on still leaves the table an owner.
  SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, table_finalizer, TRUE);
  region_table* t = new_table();
  if (!t) Rf_error("read_regions: \"%s\": out of memory", file);
  R_SetExternalPtrAddr(holder, t);
  char message[1024];
  if (!read_into(t, file, fmt, key, n_keys, message, sizeof message)) {
    table_finalizer(holder);
    Rf_error("%s", message);
  }
  if (t->strings.size() > size_t(R_XLEN_T_MAX)) Rf_error("%s: too many distinct texts", entry);
  R_xlen_t n_levels = R_xlen_t(t->strings.size());
  SEXP levels = PROTECT(Rf_allocVector(STRSXP, n_levels));
  for (R_xlen_t i = 0; i < n_levels; ++i) {
    // Text i becomes level i, which is what lets text_column use the table's ids unchanged.
    const std::string& s = t->strings[size_t(i)];
    if (s.size() > size_t(INT32_MAX)) Rf_error("%s: a text longer than 2^31 bytes", entry);
    SET_STRING_ELT(levels, i, Rf_mkCharLenCE(s.data(), int(s.size()), CE_NATIVE));
  }
  R_xlen_t n = R_xlen_t(t->size());
  SEXP start = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP end = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP strand = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP plus = PROTECT(Rf_mkChar("+"));
  SEXP minus = PROTECT(Rf_mkChar("-"));
  SEXP none = PROTECT(Rf_mkChar("*"));
  // An empty vector may give a null data(), which memcpy must not be handed even for zero bytes.
  if (n > 0) {
    std::memcpy(INTEGER(start), t->start.data(), sizeof(int) * size_t(n));
    std::memcpy(INTEGER(end), t->end.data(), sizeof(int) * size_t(n));
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    char c = t->strand[size_t(i)];
    SET_STRING_ELT(strand, i, c == '+' ? plus : c == '-' ? minus : none);
  }
  SEXP chr = PROTECT(text_column(*t, t->chr, levels));
  int n_text = int(t->text.size());
  SEXP text = PROTECT(Rf_allocVector(VECSXP, n_text));
  // The new column goes straight into the protected list, with no allocation in between that could
  // collect it.
  for (int k = 0; k < n_text; ++k) SET_VECTOR_ELT(text, k, text_column(*t, t->text[size_t(k)], levels));
  // The columns and texts are all copied into R vectors by now, so the table can go before the
  // last allocation. `t` dangles from here on.
  table_finalizer(holder);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(out, 0, chr);
  SET_VECTOR_ELT(out, 1, start);
  SET_VECTOR_ELT(out, 2, end);
  SET_VECTOR_ELT(out, 3, strand);
  SET_VECTOR_ELT(out, 4, text);
  UNPROTECT(11);
  return out;
}
