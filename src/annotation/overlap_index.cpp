#include "annotation/overlap_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolvar {

namespace {

constexpr double minus_inf = -std::numeric_limits<double>::infinity();

constexpr int64_t items_per_check = 1 << 20;

inline void pace(int64_t i, interrupt_check check) {
  if ((i & (items_per_check - 1)) == items_per_check - 1) check();
}

// Unsigned integers in the order of the doubles they come from (-0 just below
// +0, which compare equal and may come in either order).
inline uint64_t order_bits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u >> 63) ? ~u : (u | 0x8000000000000000ull);
}

inline double from_order_bits(uint64_t u) {
  u = (u >> 63) ? (u & 0x7fffffffffffffffull) : ~u;
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// Stable least-significant-digit radix sort of a[0 .. n - 1] by key; b is
// scratch. Returns the array holding the result. Tables often come sorted
// already, which one look settles; otherwise digits on which every key agrees
// are skipped, which leaves about four passes for whole numbers.
sort_item* radix_sort(sort_item* a, sort_item* b, int64_t n, interrupt_check check) {
  int64_t in_order = 1;
  while (in_order < n && a[in_order - 1].key <= a[in_order].key) ++in_order;
  if (in_order >= n) return a;
  constexpr int bits = 11, passes = 6;
  constexpr uint64_t buckets = 1u << bits, mask = buckets - 1;
  uint32_t count[passes][buckets];
  std::memset(count, 0, sizeof count);
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t k = a[i].key;
    for (int p = 0; p < passes; ++p) ++count[p][(k >> (p * bits)) & mask];
    pace(i, check);
  }
  for (int p = 0; p < passes; ++p) {
    uint32_t* c = count[p];
    if (n == 0 || c[(a[0].key >> (p * bits)) & mask] == (uint64_t)n) continue;
    uint32_t sum = 0;
    for (uint64_t d = 0; d < buckets; ++d) {
      const uint32_t here = c[d];
      c[d] = sum;
      sum += here;
    }
    for (int64_t i = 0; i < n; ++i) {
      b[c[(a[i].key >> (p * bits)) & mask]++] = a[i];
      pace(i, check);
    }
    std::swap(a, b);
  }
  return a;
}

// Sorts the rows whose value is a number into keys/hits; returns their count.
// Rows enter in order and the sort is stable, so ties keep row order.
int64_t sorted_numbers(const double* x, const double* ids, int64_t n, sort_item* a, sort_item* b,
                       double* keys, feature_hit* hits, interrupt_check check) {
  int64_t m = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isnan(x[i])) a[m++] = sort_item{order_bits(x[i]), (int)i};
  }
  const sort_item* s = radix_sort(a, b, m, check);
  for (int64_t i = 0; i < m; ++i) {
    keys[i] = from_order_bits(s[i].key);
    hits[i] = feature_hit{ids[s[i].row], s[i].row};
    pace(i, check);
  }
  return m;
}

bool by_row(const feature_hit& a, const feature_hit& b) { return a.row < b.row; }

// First index i in [from, n) with keys[i] >= x (lower) or keys[i] > x (upper),
// found by doubling steps from `from`: the cost grows with the log of the
// distance travelled, which is a count of hits, of ties or of the features
// between two consecutive region starts.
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
        if (before(keys[mid])) {
          a = mid + 1;
        } else {
          b = mid;
        }
      }
      return a;
    }
    lo = probe;
    step *= 2;
  }
  return lo;
}

// Condition 2: positions [0, prefix) of the start order whose end exceeds re.
int64_t containing(const feature_index& ix, int64_t prefix, double re, feature_hit* out) {
  if (!(ix.prefix_max[prefix] > re)) return 0;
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
          out[k++] = ix.start_hits[node - ix.leaves];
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

feature_index build_index(const double* starts, const double* ends, const double* ids, int64_t n,
                          index_storage s, interrupt_check check) {
  feature_index ix;
  ix.n_starts =
      sorted_numbers(starts, ids, n, s.scratch_a, s.scratch_b, s.start_keys, s.start_hits, check);
  ix.start_keys = s.start_keys;
  ix.start_hits = s.start_hits;

  ix.leaves = tree_leaves(n);
  double* tree = s.tree;
  double* prefix_max = s.prefix_max;
  prefix_max[0] = minus_inf;
  for (int64_t j = 0; j < ix.leaves; ++j) {
    const double e = j < ix.n_starts ? ends[s.start_hits[j].row] : minus_inf;
    tree[ix.leaves + j] = std::isnan(e) ? minus_inf : e;
    if (j < ix.n_starts) prefix_max[j + 1] = std::max(prefix_max[j], tree[ix.leaves + j]);
    pace(j, check);
  }
  for (int64_t i = ix.leaves - 1; i >= 1; --i) tree[i] = std::max(tree[2 * i], tree[2 * i + 1]);
  ix.tree = tree;
  ix.prefix_max = prefix_max;

  ix.n_ends = sorted_numbers(ends, ids, n, s.scratch_a, s.scratch_b, s.end_keys, s.end_hits, check);
  for (int64_t i = 0; i < ix.n_ends; ++i) {
    s.end_starts[i] = starts[s.end_hits[i].row];
    pace(i, check);
  }
  ix.end_keys = s.end_keys;
  ix.end_starts = s.end_starts;
  ix.end_hits = s.end_hits;
  return ix;
}

int64_t region_order(const double* starts, const double* ends, int64_t n, sort_item* a,
                     sort_item* b, int* order, double* sorted_starts, double* sorted_ends,
                     interrupt_check check) {
  int64_t m = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isnan(starts[i]) && !std::isnan(ends[i])) {
      a[m++] = sort_item{order_bits(starts[i]), (int)i};
    }
  }
  const sort_item* s = radix_sort(a, b, m, check);
  for (int64_t i = 0; i < m; ++i) {
    order[i] = s[i].row;
    sorted_starts[i] = from_order_bits(s[i].key);
  }
  // A loop of independent reads: the queries then walk both arrays in order
  // instead of waiting on a cache miss per region.
  for (int64_t i = 0; i < m; ++i) sorted_ends[i] = ends[order[i]];
  return m;
}

int64_t collect_hits(const feature_index& ix, query_cursor* at, double rs, double re,
                     feature_hit* out) {
  // The cursors only ever move forward from a position known to lie at or
  // before the answer; a query below the previous one starts again from 0.
  if (at->starts_below > 0 && !(ix.start_keys[at->starts_below - 1] < rs)) at->starts_below = 0;
  if (at->ends_upto > 0 && !(ix.end_keys[at->ends_upto - 1] <= rs)) at->ends_upto = 0;
  at->starts_below = gallop<false>(ix.start_keys, at->starts_below, ix.n_starts, rs);
  at->ends_upto = gallop<true>(ix.end_keys, at->ends_upto, ix.n_ends, rs);

  int64_t k = containing(ix, at->starts_below, re, out);
  if (rs < re) {
    const int64_t a_first = gallop<true>(ix.start_keys, at->starts_below, ix.n_starts, rs);
    const int64_t a_last = gallop<false>(ix.start_keys, a_first, ix.n_starts, re);
    for (int64_t i = a_first; i < a_last; ++i) out[k++] = ix.start_hits[i];

    const int64_t b_last = gallop<false>(ix.end_keys, at->ends_upto, ix.n_ends, re);
    for (int64_t i = at->ends_upto; i < b_last; ++i) {
      const double fs = ix.end_starts[i];
      if (!(rs < fs && fs < re)) out[k++] = ix.end_hits[i];
    }
  }
  if (k > 1) std::sort(out, out + k, by_row);
  return k;
}

}  // namespace tolvar
