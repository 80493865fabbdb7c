// The 19-column statistics record of a window or region, filled on R's
// thread: closures evaluated, warnings raised.
#ifndef TOLVAR_WINDOWS_RECORD_H
#define TOLVAR_WINDOWS_RECORD_H

#include "windows/statistics.h"
#include "windows/native_record.h"
#include "windows/recipe.h"
#include "windows/rules.h"

namespace tolvar {

// The series of a genome set (and of the aux values) as the recipe reads them.
inline record_series series_of(const series_set& s) {
  return record_series{s.cf, s.raw1, s.norm1, s.aux, s.raw2, s.norm2};
}

// Writes columns 3 to 18 of `out` from the n bins starting at global bin
// `first`, evaluating the statistics in their fixed order.
void fill_record(const record_series& s, int64_t first, int n, const record_rules& rules,
                 const statistics& st, record_row out);

// Whether a rank test of the call is computed natively, which then needs
// tables of its own on every thread.
inline bool uses_rank_test(const statistics& st) {
  return is_rank_test(st.test_a.kind) || is_rank_test(st.test_b.kind);
}

// The plan of native_record() for a call whose statistics are all native.
native_plan plan_of(const record_series& s, const record_rules& rules, const statistics& st);

}  // namespace tolvar

#endif
