/*
 * Totals integer values per key, then turns the totals into means. gather can be run over
 * successive ranges against one totals array, since it only adds to it; write_curve must wait
 * until the last range is in.
 */
#include "calibration/curve.h"

#include <climits>

namespace tolvar {

void gather(const int* keys, const int* values, int64_t first, int64_t last, int max_key,
            key_total* totals) {
  for (int64_t t = first; t < last; ++t) {
    const int k = keys[t];
    if (k < 0 || k > max_key) continue;  // R's NA_integer_ is negative too
    key_total& tot = totals[k];
    ++tot.count;
    if (values[t] == INT_MIN) {
      // na_sum sticks: later values skip the addition, while count still rises, so the key gets
      // na_mean rather than the marker.
      tot.sum = na_sum;
    } else if (tot.sum != na_sum) {
      tot.sum += values[t];
    }
  }
}

void write_curve(int max_key, const key_total* totals, double na_mean, int na_key, double* means,
                 int* key_out) {
  const int64_t marker = (int64_t)max_key + 5;
  for (int64_t k = 0; k <= max_key; ++k) {
    const key_total& tot = totals[k];
    if (tot.count == 0) {
      means[k] = (double)marker;
      // A max_key of 10 gives marker 15; from INT_MAX - 4 upward the marker no longer fits an int,
      // though means still holds it exactly.
      key_out[k] = marker > INT_MAX ? na_key : (int)marker;
    } else {
      means[k] = tot.sum == na_sum ? na_mean : (double)tot.sum / (double)tot.count;
      key_out[k] = (int)k;  // every matching key is k, so their mean is k
    }
  }
}

}  // namespace tolvar
