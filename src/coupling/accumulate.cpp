#include "coupling/accumulate.h"

#include <climits>

namespace tolvar {

namespace {

inline int64_t clip(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

bin_window scanned_bins(const coupling_input& in, int p) {
  // Integer division truncates toward zero: -1 / 50 is 0, -51 / 50 is -1.
  const int64_t home = p / in.bin_size;
  const int64_t lo = clip(home - in.reach, 1, in.n_bins);
  const int64_t hi = clip(home + in.reach + 1, 1, in.n_bins);
  return bin_window{lo - 1, hi - 1};
}

int64_t window_span(const coupling_input& in) {
  const int64_t span = 2 * in.reach + 2;
  return span < 1 ? 1 : (span > in.n_bins ? in.n_bins : span);
}

void accumulate(const coupling_input& in, int64_t first, int64_t last, double* cf_values) {
  for (int64_t i = first; i < last; ++i) {
    const int p = in.positions[i];
    const bin_window w = scanned_bins(in, p);
    for (int64_t j = w.first; j <= w.last; ++j) {
      const int bp = in.bin_positions[j];
      if (bp == INT_MIN) continue;  // R's NA_integer_
      const int64_t diff = (int64_t)bp - p;
      const int64_t d = diff < 0 ? -diff : diff;
      // Reads weights afresh each time, so a `weights` that is the accumulator
      // itself sees the additions in order.
      if (d < in.max_distance) cf_values[j] = cf_values[j] + in.weights[d];
    }
  }
}

}  // namespace tolvar
