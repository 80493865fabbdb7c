// Coupling-factor accumulation over plain numbers. No R header: the shim in
// coupling.cpp checks the arguments and hands over their data.
#ifndef TOLVAR_COUPLING_ACCUMULATE_H
#define TOLVAR_COUPLING_ACCUMULATE_H

#include <cstdint>

namespace tolvar {

// Everything one call of `coupling` reads besides the accumulator. The window
// arithmetic is done in 64 bits, so that every 32-bit `reach` and position
// yields the window its formulas describe instead of an overflow.
struct coupling_input {
  const int* positions;
  int bin_size;  // at least 1
  const int* bin_positions;
  int64_t n_bins;  // at least 1 whenever a position is processed
  int64_t reach;
  int max_distance;  // weights holds at least this many values
  const double* weights;
};

// First and last (inclusive, 0-based) bin scanned for position p; none when
// last < first. reach + 1 bins below the home bin and reach above it, clipped
// to the bins that exist.
struct bin_window {
  int64_t first;
  int64_t last;
};
bin_window scanned_bins(const coupling_input& in, int p);

// Bins one position scans at most; used to pace interrupt checks.
int64_t window_span(const coupling_input& in);

// Adds the weights of positions[first .. last - 1] into cf_values, in position
// order. A bin whose recorded position is R's integer NA has no position to
// measure from and gets nothing.
void accumulate(const coupling_input& in, int64_t first, int64_t last, double* cf_values);

}  // namespace tolvar

#endif
