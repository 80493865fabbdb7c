/*
 * Checks and measures a table's intervals in two passes over its columns. The first rejects
 * unsound rows and gathers each chromosome's farthest end, the widest interval and the smallest
 * step; the second needs those results to test order, overlap and the grid. `shift` carries
 * farthest ends out of the first pass and offsets into the second.
 */
#include <cmath>
#include <cstdint>

#include "tracks/tracks.h"

namespace tolvar {
namespace tracks {

void scan_table(const double* chr, const double* start, const double* stop, int64_t n,
                const double* chr_lengths, int n_chr, double* shift, double* out) {
  for (int k = 0; k < 6; ++k) out[k] = 0;
  // Farthest end of each chromosome's intervals, 0 for none.
  for (int k = 0; k <= n_chr; ++k) shift[k] = 0;
  double step = NAN, width = -INFINITY;
  bool steps_positive = true;
  for (int64_t i = 0; i < n; ++i) {
    const double c = chr[i], s = start[i], e = stop[i];
    if (!whole_in(c, 1, n_chr)) return;
    const double len = chr_lengths[int(c) - 1];
    // A NaN length makes e > len false, so it sets no limit.
    if (!whole_in(s, 1, 2147483647.0) || !whole_in(e, s - 1, 2147483647.0) || e > len) return;
    double& far = shift[size_t(c)];
    if (e > far) far = e;
    if (e - s + 1 > width) width = e - s + 1;
    if (i > 0 && chr[i - 1] == c) {
      const double d = s - start[i - 1];
      if (d <= 0) steps_positive = false;
      if (std::isnan(step) || d < step) step = d;
    }
  }
  out[0] = 1;
  if (!steps_positive) step = NAN;
  // shift[k] becomes the sum of the farthest ends of chromosomes 1 .. k - 1:
  // every coordinate of chromosome k moves by it.
  double sum = 0;
  // Farthest ends of 100, 50 and 30 become shifts of 0, 100 and 150.
  for (int k = 1; k <= n_chr; ++k) {
    const double far = shift[size_t(k)];
    shift[size_t(k)] = sum;
    sum += far;
  }
  bool sorted = true, overlap = false, grid = !std::isnan(step);
  double last_start = -INFINITY, reach = -INFINITY;
  for (int64_t i = 0; i < n; ++i) {
    const int c = int(chr[i]);
    const double s = start[i] + shift[size_t(c)], e = stop[i] + shift[size_t(c)];
    if (s < last_start) sorted = false;
    // `reach` is the farthest end so far: after 1-100 and 10-20, a row starting at 50 still
    // overlaps.
    if (i > 0 && s <= reach) overlap = true;
    last_start = s;
    if (e > reach) reach = e;
    if (grid && (std::fmod(start[i] - 1, step) != 0 ||
                 (stop[i] - start[i] + 1 != width && stop[i] != chr_lengths[c - 1]))) {
      grid = false;
    }
  }
  out[1] = sorted;
  out[2] = overlap;
  out[3] = step;
  out[4] = width;
  out[5] = grid;
}

}  // namespace tracks
}  // namespace tolvar
