#include "coupling/accumulate.h"

#include <climits>

namespace tolvar {

namespace {

inline int64_t clip(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The window of one position over n_bins bins: the same arithmetic as
// scanned_bins.
inline bin_window window_of(int64_t home, int64_t reach, int64_t n_bins) {
  const int64_t lo = clip(home - reach, 1, n_bins);
  const int64_t hi = clip(home + reach + 1, 1, n_bins);
  return bin_window{lo - 1, hi - 1};
}

bool whole_int(double x) { return x >= -2147483647.0 && x <= 2147483647.0 && x == (double)(int64_t)x; }

// A bin position that can be measured from: not R's NA_integer_ for integer
// positions; within 32 bits for the doubles of a genome set (the caller
// refuses others; one that slips through gets nothing, as an NA bin does).
inline bool measurable(int bp) { return bp != INT_MIN; }
inline bool measurable(double bp) { return bp >= -2147483647.0 && bp <= 2147483647.0; }

// Adds position p's weights to the bins w of bin_positions and cf_values.
// Reads weights afresh each time, so a `weights` that is the accumulator
// itself sees the additions in order.
template <class Position>
inline void add_site(int p, bin_window w, const Position* bin_positions, int max_distance,
                     const double* weights, double* cf_values) {
  for (int64_t j = w.first; j <= w.last; ++j) {
    if (!measurable(bin_positions[j])) continue;
    const int64_t diff = (int64_t)bin_positions[j] - p;
    const int64_t d = diff < 0 ? -diff : diff;
    if (d < max_distance) cf_values[j] = cf_values[j] + weights[d];
  }
}

}  // namespace

bin_window scanned_bins(const coupling_input& in, int p) {
  // Integer division truncates toward zero: -1 / 50 is 0, -51 / 50 is -1.
  return window_of(p / in.bin_size, in.reach, in.n_bins);
}

int64_t window_span(const coupling_input& in) {
  const int64_t span = 2 * in.reach + 2;
  return span < 1 ? 1 : (span > in.n_bins ? in.n_bins : span);
}

void accumulate(const coupling_input& in, int64_t first, int64_t last, double* cf_values) {
  for (int64_t i = first; i < last; ++i) {
    const int p = in.positions[i];
    add_site(p, scanned_bins(in, p), in.bin_positions, in.max_distance, in.weights, cf_values);
  }
}

void accumulate_genome(const genome_coupling_input& in, int64_t first, int64_t last,
                       double* cf_values) {
  for (int64_t i = first; i < last; ++i) {
    const int p = in.positions[i];
    const int k = in.chr[i] - 1;
    const int64_t offset = in.first_bin[k];
    const bin_window w = window_of(p / in.bin_size, in.reach, in.first_bin[k + 1] - offset);
    add_site(p, w, in.bin_positions + offset, in.max_distance, in.weights, cf_values + offset);
  }
}

void scan_genome(const int* positions, const int* chr, int64_t n_positions, int n_chr,
                 const int64_t* first_bin, const double* bin_positions, double* summary) {
  double* count = summary;
  double* p_low = summary + n_chr;
  double* p_high = summary + 2 * (int64_t)n_chr;
  double* b_low = summary + 3 * (int64_t)n_chr;
  double* b_high = summary + 4 * (int64_t)n_chr;
  double* bad = summary + 5 * (int64_t)n_chr;
  for (int k = 0; k < n_chr; ++k) {
    count[k] = 0;
    p_low[k] = p_high[k] = b_low[k] = b_high[k] = bad[k] = 0;
  }
  for (int64_t i = 0; i < n_positions; ++i) {
    const int k = chr[i] - 1;
    const double p = positions[i];
    if (count[k] == 0 || p < p_low[k]) p_low[k] = p;
    if (count[k] == 0 || p > p_high[k]) p_high[k] = p;
    count[k] += 1;
  }
  for (int k = 0; k < n_chr; ++k) {
    if (count[k] == 0) continue;
    const double* bp = bin_positions + first_bin[k];
    const int64_t n = first_bin[k + 1] - first_bin[k];
    for (int64_t j = 0; j < n; ++j) {
      const double x = bp[j];
      if (!whole_int(x)) {
        bad[k] = (double)(j + 1);
        break;
      }
      if (j == 0 || x < b_low[k]) b_low[k] = x;
      if (j == 0 || x > b_high[k]) b_high[k] = x;
    }
  }
}

}  // namespace tolvar
