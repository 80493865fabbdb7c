#include "tolvar.h"
#include "annotation/overlap_index.h"

#include <climits>
#include <cstring>

using namespace tolvar;

namespace {

// About this much work (regions plus hits) between two interrupt checks.
constexpr int64_t work_per_check = 1 << 16;

template <typename T>
T* transient(int64_t n) {
  return (T*)R_alloc((size_t)(n > 0 ? n : 1), sizeof(T));
}

feature_index index_features(const real_matrix& f) {
  const int64_t n = f.nrow;
  index_storage s;
  s.scratch = transient<keyed_row>(n);
  s.start_keys = transient<double>(n);
  s.start_rows = transient<int>(n);
  s.tree = transient<double>(2 * tree_leaves(n));
  s.end_keys = transient<double>(n);
  s.end_starts = transient<double>(n);
  s.end_rows = transient<int>(n);
  return build_index(f.data + 1 * n, f.data + 2 * n, n, s);
}

// A result cell: the value truncated to a 32-bit integer, or NA where there is
// none (NA, NaN, infinite or outside the 32-bit range).
double cell(double x) {
  int v;
  return truncate_to_int(x, &v) ? (double)v : NA_REAL;
}

}  // namespace

// The hit rows live in an R vector that is replaced by a larger one when it
// fills, and every other buffer comes from R_alloc: an interrupt or a failed
// allocation therefore leaves nothing behind. Before each region the buffer has
// room for every feature, the most one region can hit.
TOLVAR_EXPORT SEXP annotate(SEXP features, SEXP regions) {
  const real_matrix f = real_matrix_arg(features, "annotate", "features", 4);
  const real_matrix r = real_matrix_arg(regions, "annotate", "regions", 3);
  const int64_t n_features = f.nrow;
  const int n_regions = (int)r.nrow;

  const feature_index ix = index_features(f);
  int* hits_of_region = transient<int>(n_regions);

  int64_t capacity = n_features > 1024 ? 2 * n_features : 2048;
  PROTECT_INDEX hits_slot;
  SEXP hits = Rf_allocVector(INTSXP, capacity);
  R_ProtectWithIndex(hits, &hits_slot);
  int* rows = INTEGER(hits);

  int64_t found = 0, work = 0;
  for (int i = 0; i < n_regions; ++i) {
    Rprintf("analysed: %i/%i\r", i, n_regions);
    if (capacity - found < n_features) {
      const int64_t grown = 2 * capacity > found + n_features ? 2 * capacity : found + n_features;
      SEXP larger = Rf_allocVector(INTSXP, grown);
      std::memcpy(INTEGER(larger), rows, (size_t)found * sizeof(int));
      R_Reprotect(hits = larger, hits_slot);
      rows = INTEGER(hits);
      capacity = grown;
    }
    const int64_t k = collect_hits(ix, r.at(i, 1), r.at(i, 2), rows + found);
    hits_of_region[i] = (int)k;
    found += k;
    if (found > INT_MAX) {
      Rf_error("annotate: more than %d overlaps, more rows than a matrix can hold", INT_MAX);
    }
    work += 1 + k;
    if (work >= work_per_check) {
      work = 0;
      R_CheckUserInterrupt();
    }
  }
  Rprintf("analysed: %i/%i found: %i\n", n_regions, n_regions, (int)found);

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, (int)found, 4));
  double* out = REAL(result);
  const double* ids = f.data + 3 * n_features;
  int64_t row = 0;
  for (int i = 0; i < n_regions; ++i) {
    const int k = hits_of_region[i];
    if (k == 0) continue;
    const double label = cell(r.at(i, 0)), start = cell(r.at(i, 1)), end = cell(r.at(i, 2));
    for (int j = 0; j < k; ++j, ++row) {
      out[row] = label;
      out[row + found] = start;
      out[row + 2 * found] = end;
      out[row + 3 * found] = cell(ids[rows[row]]);
    }
  }
  Rf_unprotect(2);
  return result;
}
