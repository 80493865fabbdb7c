#include "tolvar.h"
#include "calibration/curve.h"

#include <cstring>

using namespace tolvar;

namespace {

constexpr int64_t entries_per_check = 1 << 22;

}  // namespace

// `.C` hands over bare data: the lengths of the arrays (N entries in `keys` and
// `values`, max_key + 1 in `means` and `key_out`) cannot be seen here and are
// checked by the R code that calls this routine. What can be checked is the
// counts themselves: R's integer NA is the most negative int, so an NA
// max_key, like a negative one, writes nothing, and an NA or negative
// entry_count reads no entry and gives every key the marker. The totals live in
// R_alloc storage, which R reclaims even when an interrupt ends the call.
TOLVAR_EXPORT void calibration(int* max_key, int* keys, void* unused, int* values,
                               int* entry_count, double* means, int* key_out) {
  (void)unused;
  const int m = *max_key;
  if (m < 0) return;
  const int64_t n_keys = (int64_t)m + 1;
  key_total* totals = (key_total*)R_alloc((size_t)n_keys, sizeof(key_total));
  std::memset(totals, 0, (size_t)n_keys * sizeof(key_total));

  const int64_t n = *entry_count;
  for (int64_t first = 0; first < n; first += entries_per_check) {
    const int64_t last = first + entries_per_check < n ? first + entries_per_check : n;
    gather(keys, values, first, last, m, totals);
    R_CheckUserInterrupt();
  }
  write_curve(m, totals, NA_REAL, NA_INTEGER, means, key_out);
}
