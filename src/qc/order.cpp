// numpy's argsort over doubles (numpy/core/src/npysort/quicksort.cpp and
// heapsort.cpp, 1.17 to 1.24), step by step: which tied values change places
// depends on every comparison and swap, so nothing here is simplified.
#include "qc/order.h"

#include <utility>

namespace tolvar {
namespace qc {

namespace {

// numpy's order of doubles: NaN after everything.
inline bool less(double a, double b) { return a < b || (b != b && a == a); }

constexpr int64_t small_quicksort = 15;
// Each waiting part takes two entries. As the larger part waits and the loop goes on with the
// smaller, every push at least halves the range in hand, so 64 waiting parts are more than an
// int64_t count can need.
constexpr int stack_size = 128;

int msb(uint64_t n) {
  int depth = 0;
  while (n >>= 1) ++depth;
  return depth;
}

// Sorts the n indices at tosort in place by the values they point to: the first loop builds a
// max-heap from the last parent up to the root, the second moves the root behind the shrinking
// heap.
void heapsort(const double* v, int64_t* tosort, int64_t n) {
  int64_t* a = tosort - 1;  // 1-based
  int64_t i, j, l, tmp;
  for (l = n >> 1; l > 0; --l) {
    tmp = a[l];
    for (i = l, j = l << 1; j <= n;) {
      if (j < n && less(v[a[j]], v[a[j + 1]])) j += 1;
      if (less(v[tmp], v[a[j]])) {
        a[i] = a[j];
        i = j;
        j += j;
      } else {
        break;
      }
    }
    a[i] = tmp;
  }
  for (; n > 1;) {
    tmp = a[n];
    a[n] = a[1];
    n -= 1;
    for (i = 1, j = 2; j <= n;) {
      if (j < n && less(v[a[j]], v[a[j + 1]])) j++;
      if (less(v[tmp], v[a[j]])) {
        a[i] = a[j];
        i = j;
        j += j;
      } else {
        break;
      }
    }
    a[i] = tmp;
  }
}

}  // namespace

void numpy_argsort(const double* v, int64_t* idx, int64_t n) {
  for (int64_t i = 0; i < n; ++i) idx[i] = i;
  if (n < 2) return;
  int64_t* pl = idx;
  int64_t* pr = idx + n - 1;
  int64_t* stack[stack_size];
  int64_t** sptr = stack;
  int depth[stack_size];
  int* psdepth = depth;
  // For 1000 values msb gives 9, so the budget is 18. Each partition spends one, and the budget is
  // tested only when a range is taken up by the outer loop, not between partitions of the inner
  // one.
  int cdepth = msb(uint64_t(n)) * 2;
  int64_t *pm, *pi, *pj, *pk, vi;
  double vp;
  for (;;) {
    if (cdepth < 0) {
      heapsort(v, pl, pr - pl + 1);
      goto stack_pop;
    }
    while ((pr - pl) > small_quicksort) {
      pm = pl + ((pr - pl) >> 1);
      if (less(v[*pm], v[*pl])) std::swap(*pm, *pl);
      if (less(v[*pr], v[*pm])) std::swap(*pr, *pm);
      if (less(v[*pm], v[*pl])) std::swap(*pm, *pl);
      vp = v[*pm];
      pi = pl;
      pj = pr - 1;
      // With the pivot parked at pr - 1 and a value not above it at pl, both scans below stop by
      // themselves and need no bounds test. They stop on ties too, so equal values can change
      // places.
      std::swap(*pm, *pj);
      for (;;) {
        do {
          ++pi;
        } while (less(v[*pi], vp));
        do {
          --pj;
        } while (less(vp, v[*pj]));
        if (pi >= pj) break;
        std::swap(*pi, *pj);
      }
      pk = pr - 1;
      std::swap(*pi, *pk);
      // The larger part waits on the stack.
      if (pi - pl < pr - pi) {
        *sptr++ = pi + 1;
        *sptr++ = pr;
        pr = pi - 1;
      } else {
        *sptr++ = pl;
        *sptr++ = pi - 1;
        pl = pi + 1;
      }
      *psdepth++ = --cdepth;
    }
    for (pi = pl + 1; pi <= pr; ++pi) {
      vi = *pi;
      vp = v[vi];
      pj = pi;
      pk = pi - 1;
      while (pj > pl && less(vp, v[*pk])) *pj-- = *pk--;
      *pj = vi;
    }
  stack_pop:
    if (sptr == stack) break;
    // Popped in the reverse of the push order, which is pl, then pr.
    pr = *(--sptr);
    pl = *(--sptr);
    cdepth = *(--psdepth);
  }
}

}  // namespace qc
}  // namespace tolvar
