// An index over the features of `annotate`, so that the features overlapping
// one region are found without testing every feature. No R header: the caller
// provides all storage, which the build and the queries never allocate.
//
// A feature (fs, fe) and a region (rs, re) overlap when
//   1. rs < fs < re, or
//   2. fs < rs and re < fe, or
//   3. rs < fe < re,
// every comparison strict and false with NaN. Each condition is a query that
// sorted coordinates answer exactly:
//   1. a run of the features sorted by start;
//   3. a run of the features sorted by end, less those already found by 1;
//   2. among the features whose start lies below rs (a prefix of the start
//      order) those whose end exceeds re, found through a max-tree of ends.
// For rs < re the three sets are disjoint apart from features with both ends
// inside the region, found by 1 and skipped in 3; for rs >= re only 2 can hold.
// Because they are the same comparisons on the same doubles, the union is the
// all-pairs result, ties, reversed intervals and NaN included.
#ifndef TOLVAR_ANNOTATION_OVERLAP_INDEX_H
#define TOLVAR_ANNOTATION_OVERLAP_INDEX_H

#include <cstdint>

namespace tolvar {

struct keyed_row {
  double key;
  int row;
};

// Storage for an index over n features: arrays of n entries each, the tree
// 2 * tree_leaves(n), scratch n entries (only used while building).
struct index_storage {
  keyed_row* scratch;
  double* start_keys;
  int* start_rows;
  double* tree;
  double* end_keys;
  double* end_starts;
  int* end_rows;
};

int64_t tree_leaves(int64_t n);

struct feature_index {
  // Features whose start is a number, ascending by start (ties by row).
  int64_t n_starts;
  const double* start_keys;
  const int* start_rows;
  // Max-tree over the ends in that same order, a NaN end counting as -Inf.
  // Node i has children 2i and 2i + 1; leaf j is node leaves + j.
  int64_t leaves;
  const double* tree;
  // Features whose end is a number, ascending by end, with their starts.
  int64_t n_ends;
  const double* end_keys;
  const double* end_starts;
  const int* end_rows;
};

feature_index build_index(const double* starts, const double* ends, int64_t n, index_storage s);

// Rows of the features overlapping the region (rs, re), ascending, written to
// `out`, which has room for every feature. Returns how many there are.
int64_t collect_hits(const feature_index& ix, double rs, double re, int* out);

// Truncation toward zero of a double that fits a 32-bit signed integer; false
// for NA, NaN, infinities and values outside that range.
inline bool truncate_to_int(double x, int* out) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return false;
  *out = (int)x;
  return true;
}

}  // namespace tolvar

#endif
