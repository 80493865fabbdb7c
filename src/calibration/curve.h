// The calibration curve over plain numbers: the entries are gathered per key in
// one pass, then the curve is written key by key. No R header.
#ifndef TOLVAR_CALIBRATION_CURVE_H
#define TOLVAR_CALIBRATION_CURVE_H

#include <cstdint>

namespace tolvar {

// Running totals of one key. The sum is 64-bit: even 2^31 - 1 entries of the
// largest 32-bit value cannot overflow it, so a mean is never wrapped around.
struct key_total {
  int64_t sum;
  int64_t count;
};

// Sum marking a key that received R's integer NA as a value; such a key's mean
// is NA. No sum of 32-bit values reaches it.
constexpr int64_t na_sum = INT64_MIN;

// Adds entries first .. last - 1 to totals[0 .. max_key]; entries whose key
// lies outside that range change nothing. totals starts zeroed.
void gather(const int* keys, const int* values, int64_t first, int64_t last, int max_key,
            key_total* totals);

// The curve from the totals: the mean value and the key for keys with entries,
// the marker max_key + 5 in both outputs for the others. `na_mean` is written
// for keys marked by na_sum, `na_key` where the marker exceeds the 32-bit range.
void write_curve(int max_key, const key_total* totals, double na_mean, int na_key, double* means,
                 int* key_out);

}  // namespace tolvar

#endif
