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

#include "base/numbers.h"

namespace tolvar {

// A number and its row, as the radix sort moves them.
struct sort_item {
  uint64_t key;
  int row;
};

// One overlap: the feature's row and its identifier, carried along so that
// filling the result reads no feature table out of order.
struct feature_hit {
  double id;
  int row;
};

// Storage for an index over n features: arrays of n entries each, the tree
// 2 * tree_leaves(n) and the prefix maxima n + 1. The two sort_item arrays
// are scratch for the sorts, of n entries at least.
struct index_storage {
  sort_item* scratch_a;
  sort_item* scratch_b;
  double* start_keys;
  feature_hit* start_hits;
  double* tree;
  double* prefix_max;
  double* end_keys;
  double* end_starts;
  feature_hit* end_hits;
};

int64_t tree_leaves(int64_t n);

// Called every so many items by the long loops of the build, so that the
// caller can let the user interrupt. It may jump out of the build (R's
// interrupt does): the build holds nothing that would need cleaning up.
using interrupt_check = void (*)();

struct feature_index {
  // Features whose start is a number, ascending by start.
  int64_t n_starts;
  const double* start_keys;
  const feature_hit* start_hits;
  // Max-tree over the ends in that same order, a NaN end counting as -Inf.
  // Node i has children 2i and 2i + 1; leaf j is node leaves + j.
  int64_t leaves;
  const double* tree;
  // prefix_max[j]: the largest of the first j of those ends (-Inf for none).
  const double* prefix_max;
  // Features whose end is a number, ascending by end, with their starts.
  int64_t n_ends;
  const double* end_keys;
  const double* end_starts;
  const feature_hit* end_hits;
};

feature_index build_index(const double* starts, const double* ends, const double* ids, int64_t n,
                          index_storage s, interrupt_check check);

// Rows whose start and end are both numbers, by ascending start (ties in row
// order), into `order`, with their starts and ends in that order; returns their
// count. Regions with a NaN coordinate overlap nothing. a and b are scratch of
// n entries.
int64_t region_order(const double* starts, const double* ends, int64_t n, sort_item* a,
                     sort_item* b, int* order, double* sorted_starts, double* sorted_ends,
                     interrupt_check check);

// Where the previous query left the two sorted runs. Queries in ascending
// order of rs move it forward by a few steps each; any other order still gives
// exact results, only slower.
struct query_cursor {
  int64_t starts_below = 0;  // start_keys[0 .. starts_below - 1] < rs
  int64_t ends_upto = 0;     // end_keys[0 .. ends_upto - 1] <= rs
};

// The features overlapping the region (rs, re), both numbers, by ascending
// row, written to `out`, which has room for every feature. Returns how many
// there are.
int64_t collect_hits(const feature_index& ix, query_cursor* at, double rs, double re,
                     feature_hit* out);


}  // namespace tolvar

#endif
