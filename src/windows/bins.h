// Bin arithmetic of the profiles, over plain numbers. 64-bit throughout, so
// that no input can overflow an index before it is checked.
#ifndef TOLVAR_WINDOWS_BINS_H
#define TOLVAR_WINDOWS_BINS_H

#include <cmath>
#include <cstdint>

#include "base/numbers.h"
#include "base/tiling.h"

namespace tolvar {


// ---------------------------------------------------------------------------
// Regions of interest.

// Index of the first identifier equal to `chr`, or n when there is none.
inline int64_t find_chromosome(const double* chr_ids, int64_t n, double chr) {
  for (int64_t j = 0; j < n; ++j)
    if (chr_ids[j] == chr) return j;
  return n;
}

enum class region_fit { inside, start_outside, stop_outside };

// The inclusive bin range of a region [start, stop] of a chromosome whose first
// global bin is `offset`. The bin holding the start is kept only when its
// recorded position is the start itself; the bin holding the stop is dropped
// when its position differs from the stop, unless that would leave fewer than
// two bins. Every genome_pos read is checked against `npos` first.
inline region_fit align_region(int64_t offset, int start, int stop, int bin_size,
                               const double* genome_pos, int64_t npos, int64_t* first,
                               int64_t* last) {
  int64_t f = offset + start / bin_size;
  int64_t l = offset + stop / bin_size;
  if (f < 0 || f >= npos) return region_fit::start_outside;
  if (!(genome_pos[f] == (double)start)) ++f;
  if (l - f > 1) {
    // A stop at the genome's last base, when that base ends a bin, points one
    // past the last bin: a bin with no position, unequal like a NaN one.
    if (l > npos) return region_fit::stop_outside;
    if (l == npos || !(genome_pos[l] == (double)stop)) --l;
  }
  *first = f;
  *last = l;
  return region_fit::inside;
}

// ---------------------------------------------------------------------------
// Genome-wide windows.

// Bins of a chromosome of `length` bases.
inline int64_t chromosome_bins(double length, int bin_size) {
  return (int64_t)std::ceil(length / bin_size);
}

struct window_tiling {
  int bin_size;
  double step;   // bases between window starts
  int64_t wbins; // bins of a full window
  int64_t sbins; // bins between the first bins of consecutive windows
};

inline window_tiling make_tiling(int bin_size, int width, int step) {
  return window_tiling{bin_size, (double)step, (int64_t)((double)width / bin_size),
                       (int64_t)((double)step / bin_size)};
}

struct window {
  double start;
  double stop;
  int64_t bins;
  int64_t first_bin;  // within the chromosome, from 0
};

// Window k of a chromosome: full while its tentative stop lies below the
// chromosome's end, clipped to the end from then on.
inline window window_at(const window_tiling& t, double length, int64_t k) {
  window w;
  w.start = 1.0 + (double)k * t.step;
  w.first_bin = k * t.sbins;
  const double tentative_stop = w.start + (double)(t.wbins * t.bin_size) - 1.0;
  if (tentative_stop < length) {
    w.stop = tentative_stop;
    w.bins = t.wbins;
  } else {
    w.stop = std::trunc(length);
    w.bins = (int64_t)((length - w.start) / t.bin_size + 1.0);
  }
  return w;
}

}  // namespace tolvar

#endif
