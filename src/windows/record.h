// The 19-column statistics record of a window or region, filled on R's
// thread: closures evaluated, warnings raised.
#ifndef TOLVAR_WINDOWS_RECORD_H
#define TOLVAR_WINDOWS_RECORD_H

#include <initializer_list>

#include "host/host.h"
#include "windows/native_record.h"
#include "windows/rules.h"

namespace tolvar {

// Writes columns 3 to 18 of `out` from the n bins starting at global bin
// `first`, evaluating the statistics in their fixed order.
void fill_record(const series_set& s, R_xlen_t first, int n, bool raw_levels,
                 const statistics& st, record_row out);

// Whether a rank test of the call is computed natively, which then needs
// tables of its own on every thread.
inline bool uses_rank_test(const statistics& st) {
  for (const statistic* t : {&st.test_a, &st.test_b}) {
    if (t->kind == stat_kind::stats_wilcox_test || t->kind == stat_kind::tolvar_wilcox_quiet ||
        t->kind == stat_kind::tolvar_wilcox_normal)
      return true;
  }
  return false;
}

// The plan of native_record() for a call whose statistics are all native.
native_plan plan_of(const series_set& s, bool raw_levels, const statistics& st);

}  // namespace tolvar

#endif
