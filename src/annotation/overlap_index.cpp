#include "annotation/overlap_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvar {

namespace {

constexpr double minus_inf = -std::numeric_limits<double>::infinity();

bool key_then_row(const keyed_row& a, const keyed_row& b) {
  return a.key < b.key || (a.key == b.key && a.row < b.row);
}

// Sorts the rows whose key is a number into keys/rows; returns their count.
int64_t sorted_by(const double* key, int64_t n, keyed_row* scratch, double* keys, int* rows) {
  int64_t m = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isnan(key[i])) scratch[m++] = keyed_row{key[i], (int)i};
  }
  std::sort(scratch, scratch + m, key_then_row);
  for (int64_t i = 0; i < m; ++i) {
    keys[i] = scratch[i].key;
    rows[i] = scratch[i].row;
  }
  return m;
}

// First index i in [from, n) with keys[i] >= x (lower) or keys[i] > x (upper),
// found by doubling steps from `from`: the cost grows with the log of the
// distance travelled, which is a count of hits or of ties.
template <bool upper>
int64_t gallop(const double* keys, int64_t from, int64_t n, double x) {
  auto before = [x](double k) { return upper ? !(x < k) : k < x; };
  int64_t lo = from, step = 1;
  while (lo < n && before(keys[lo])) {
    const int64_t probe = lo + step;
    if (probe >= n || !before(keys[probe])) {
      // keys[lo] is before x; the answer lies in (lo, min(probe, n)].
      int64_t a = lo + 1, b = probe < n ? probe : n;
      while (a < b) {
        const int64_t mid = a + (b - a) / 2;
        if (before(keys[mid])) a = mid + 1; else b = mid;
      }
      return a;
    }
    lo = probe;
    step *= 2;
  }
  return lo;
}

int64_t lower_bound(const double* keys, int64_t n, double x) {
  return std::lower_bound(keys, keys + n, x) - keys;
}

int64_t upper_bound(const double* keys, int64_t n, double x) {
  return std::upper_bound(keys, keys + n, x) - keys;
}

// Condition 2: positions [0, prefix) of the start order whose end exceeds re.
int64_t containing(const feature_index& ix, int64_t prefix, double re, int* out) {
  int64_t k = 0;
  int64_t stack[128];
  // The canonical nodes covering [0, prefix), then a descent into those whose
  // max exceeds re: every node entered has a hit below it.
  for (int64_t l = ix.leaves, r = ix.leaves + prefix; l < r; l >>= 1, r >>= 1) {
    int64_t roots[2], n_roots = 0;
    if (l & 1) roots[n_roots++] = l++;
    if (r & 1) roots[n_roots++] = --r;
    for (int64_t q = 0; q < n_roots; ++q) {
      if (!(ix.tree[roots[q]] > re)) continue;
      int64_t top = 0;
      stack[top++] = roots[q];
      while (top > 0) {
        const int64_t node = stack[--top];
        if (node >= ix.leaves) {
          out[k++] = ix.start_rows[node - ix.leaves];
          continue;
        }
        if (ix.tree[2 * node] > re) stack[top++] = 2 * node;
        if (ix.tree[2 * node + 1] > re) stack[top++] = 2 * node + 1;
      }
    }
  }
  return k;
}

}  // namespace

int64_t tree_leaves(int64_t n) {
  int64_t leaves = 1;
  while (leaves < n) leaves *= 2;
  return leaves;
}

feature_index build_index(const double* starts, const double* ends, int64_t n, index_storage s) {
  feature_index ix;
  ix.n_starts = sorted_by(starts, n, s.scratch, s.start_keys, s.start_rows);
  ix.start_keys = s.start_keys;
  ix.start_rows = s.start_rows;

  ix.leaves = tree_leaves(n);
  double* tree = s.tree;
  for (int64_t j = 0; j < ix.leaves; ++j) {
    const double e = j < ix.n_starts ? ends[s.start_rows[j]] : minus_inf;
    tree[ix.leaves + j] = std::isnan(e) ? minus_inf : e;
  }
  for (int64_t i = ix.leaves - 1; i >= 1; --i) tree[i] = std::max(tree[2 * i], tree[2 * i + 1]);
  ix.tree = tree;

  ix.n_ends = sorted_by(ends, n, s.scratch, s.end_keys, s.end_rows);
  for (int64_t i = 0; i < ix.n_ends; ++i) s.end_starts[i] = starts[s.end_rows[i]];
  ix.end_keys = s.end_keys;
  ix.end_starts = s.end_starts;
  ix.end_rows = s.end_rows;
  return ix;
}

int64_t collect_hits(const feature_index& ix, double rs, double re, int* out) {
  // Every condition compares both coordinates of the region.
  if (std::isnan(rs) || std::isnan(re)) return 0;

  const int64_t below_rs = lower_bound(ix.start_keys, ix.n_starts, rs);
  int64_t k = containing(ix, below_rs, re, out);

  if (rs < re) {
    const int64_t a_first = gallop<true>(ix.start_keys, below_rs, ix.n_starts, rs);
    const int64_t a_last = gallop<false>(ix.start_keys, a_first, ix.n_starts, re);
    for (int64_t i = a_first; i < a_last; ++i) out[k++] = ix.start_rows[i];

    const int64_t b_first = upper_bound(ix.end_keys, ix.n_ends, rs);
    const int64_t b_last = gallop<false>(ix.end_keys, b_first, ix.n_ends, re);
    for (int64_t i = b_first; i < b_last; ++i) {
      const double fs = ix.end_starts[i];
      if (!(rs < fs && fs < re)) out[k++] = ix.end_rows[i];
    }
  }
  std::sort(out, out + k);
  return k;
}

}  // namespace tolvar
