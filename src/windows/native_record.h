// A whole statistics record computed without R, for rows whose statistics
// are all native. No R header: this runs on worker threads.
#ifndef TOLVAR_WINDOWS_NATIVE_RECORD_H
#define TOLVAR_WINDOWS_NATIVE_RECORD_H

#include <cstdint>

#include "stats/stats.h"
#include "windows/recipe.h"
#include "windows/rules.h"

namespace tolvar {

enum class native_test { t_test, wilcox_warns, wilcox_quiet, wilcox_normal };

// Everything a row reads: the series, the rules of the call, the two tests.
struct native_plan {
  record_series series;
  record_rules rules;
  native_test test_a;
  native_test test_b;
};

// Writes columns 3 to 18 of `out` from the n bins starting at global bin
// `first`, by the record's recipe, and returns true; false when a statistic
// cannot be computed natively (R's result is not certain, R would raise an
// error or a warning): the row must then be filled on R's thread, and what was
// written is to be overwritten.
bool native_record(const native_plan& p, int64_t first, int n, native::scratch* s,
                   record_row out);

}  // namespace tolvar

#endif
