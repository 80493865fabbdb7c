#include "tolvar.h"
#include "annotation/overlap_index.h"
#include "base/progress_text.h"

#include <climits>
#include <cstring>

using namespace tolvar;

namespace {

// About this much work (regions plus hits) between two interrupt checks.
constexpr int64_t work_per_check = 1 << 16;

// Progress lines are formatted into a buffer and handed to Rprintf when it
// fills (below the 8 KiB that R formats without a heap allocation) and at
// every interrupt check. The console receives exactly the characters of one
// Rprintf per region, in the same order; one call per region would cost as
// much as the overlap search itself (bench/notes.md).
constexpr size_t progress_bytes = 8000;

constexpr int prefetch_ahead = 16;

template <typename T>
T* transient(int64_t n) {
  return (T*)R_alloc((size_t)(n > 0 ? n : 1), sizeof(T));
}

// "analysed: %i/%i\r" for every region, as %i prints them, through the
// frame's console buffer: one Rprintf per few thousand lines, not per region.
struct progress {
  console_buffer out;
  char total[16];
  size_t total_len;
};

progress start_progress(int n_regions) {
  progress pr{new_console_buffer(progress_bytes), {}, 0};
  pr.total_len = put_int(pr.total, n_regions);
  return pr;
}

void flush(progress* pr) { flush(&pr->out); }

void analysed(progress* pr, int i) {
  char* p = reserve(&pr->out, sizeof("analysed: ") + int_text_bytes + pr->total_len + 2);
  size_t k = put_text(p, "analysed: ");
  k += put_int(p + k, i);
  p[k++] = '/';
  k += put_bytes(p + k, pr->total, pr->total_len);
  p[k++] = '\r';
  commit(&pr->out, k);
}

feature_index index_features(const real_matrix& f, sort_item* a, sort_item* b) {
  const int64_t n = f.nrow;
  index_storage s;
  s.scratch_a = a;
  s.scratch_b = b;
  s.start_keys = transient<double>(n);
  s.start_hits = transient<feature_hit>(n);
  s.tree = transient<double>(2 * tree_leaves(n));
  s.prefix_max = transient<double>(n + 1);
  s.end_keys = transient<double>(n);
  s.end_starts = transient<double>(n);
  s.end_hits = transient<feature_hit>(n);
  return build_index(f.data + 1 * n, f.data + 2 * n, f.data + 3 * n, n, s, R_CheckUserInterrupt);
}

// A result cell: the value truncated to a 32-bit integer, or NA where there is
// none (NA, NaN, infinite or outside the 32-bit range).
double cell(double x) {
  int v;
  return truncate_to_int(x, &v) ? (double)v : NA_REAL;
}

}  // namespace

// Regions are searched in ascending order of their start, so that the searches
// in the sorted features move forward by small steps, and each region's hits
// are kept where they were found until the result is filled in region order.
// The hits live in an R vector that is replaced by a larger one when it fills,
// and every other buffer comes from R_alloc: an interrupt or a failed
// allocation leaves nothing behind. Before each region the buffer has room for
// every feature, the most one region can hit.
TOLVAR_EXPORT SEXP annotate(SEXP features, SEXP regions) {
  const real_matrix f = real_matrix_arg(features, "annotate", "features", 4);
  const real_matrix r = real_matrix_arg(regions, "annotate", "regions", 3);
  const int64_t n_features = f.nrow;
  const int n_regions = (int)r.nrow;

  const int64_t n_scratch = n_features > n_regions ? n_features : n_regions;
  sort_item* scratch_a = transient<sort_item>(n_scratch);
  sort_item* scratch_b = transient<sort_item>(n_scratch);
  const feature_index ix = index_features(f, scratch_a, scratch_b);

  int* order = transient<int>(n_regions);
  double* starts = transient<double>(n_regions);
  double* ends = transient<double>(n_regions);
  const int64_t n_searched = region_order(r.data + 1 * (int64_t)n_regions,
                                          r.data + 2 * (int64_t)n_regions, n_regions, scratch_a,
                                          scratch_b, order, starts, ends, R_CheckUserInterrupt);
  int* first_hit = transient<int>(n_regions);
  int* hit_count = transient<int>(n_regions);
  std::memset(first_hit, 0, (size_t)n_regions * sizeof(int));
  std::memset(hit_count, 0, (size_t)n_regions * sizeof(int));

  int64_t capacity = n_features > 1024 ? 2 * n_features : 2048;
  PROTECT_INDEX hits_slot;
  SEXP hits = Rf_allocVector(RAWSXP, capacity * (R_xlen_t)sizeof(feature_hit));
  R_ProtectWithIndex(hits, &hits_slot);
  feature_hit* held = (feature_hit*)RAW(hits);

  progress pr = start_progress(n_regions);
  query_cursor cursor;
  int64_t found = 0, work = 0;
  for (int i = 0; i < n_regions; ++i) {
    analysed(&pr, i);
    if (i >= n_searched) continue;  // regions with a NaN coordinate come last
    if (capacity - found < n_features) {
      const int64_t grown = 2 * capacity > found + n_features ? 2 * capacity : found + n_features;
      SEXP larger = Rf_allocVector(RAWSXP, grown * (R_xlen_t)sizeof(feature_hit));
      std::memcpy(RAW(larger), held, (size_t)found * sizeof(feature_hit));
      R_Reprotect(hits = larger, hits_slot);
      held = (feature_hit*)RAW(hits);
      capacity = grown;
    }
    const int64_t k = collect_hits(ix, &cursor, starts[i], ends[i], held + found);
    first_hit[order[i]] = (int)found;
    hit_count[order[i]] = (int)k;
    found += k;
    if (found > INT_MAX) {
      Rf_error("annotate: more than %d overlaps, more rows than a matrix can hold", INT_MAX);
    }
    work += 1 + k;
    if (work >= work_per_check) {
      work = 0;
      flush(&pr);
      R_CheckUserInterrupt();
    }
  }
  flush(&pr);
  Rprintf("analysed: %i/%i found: %i\n", n_regions, n_regions, (int)found);

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, (int)found, 4));
  double* out = REAL(result);
  int64_t row = 0;
  for (int i = 0; i < n_regions; ++i) {
    // The hits of region i sit where its turn in start order put them: fetch
    // those of a later region ahead of time instead of waiting on each.
    if (i + prefetch_ahead < n_regions) __builtin_prefetch(held + first_hit[i + prefetch_ahead]);
    const int k = hit_count[i];
    if (k == 0) continue;
    const double label = cell(r.at(i, 0)), start = cell(r.at(i, 1)), end = cell(r.at(i, 2));
    const feature_hit* mine = held + first_hit[i];
    for (int j = 0; j < k; ++j, ++row) {
      out[row] = label;
      out[row + found] = start;
      out[row + 2 * found] = end;
      out[row + 3 * found] = cell(mine[j].id);
    }
    work += k;
    if (work >= work_per_check) {
      work = 0;
      R_CheckUserInterrupt();
    }
  }
  Rf_unprotect(2);
  return result;
}
