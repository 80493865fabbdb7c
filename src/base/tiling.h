// The windows of a chromosome, the one rule of every job that tiles one
// (profiles, window counts, background bins). No R header.
#ifndef TOLVAR_BASE_TILING_H
#define TOLVAR_BASE_TILING_H

#include <cmath>
#include <cstdint>

namespace tolvar {

// Windows start at base 1, 1 + step, 1 + 2 step, ... up to and including
// `length`: their number. R's windows_per_chromosome() is the same rule.
inline int64_t window_count(double length, double step) {
  if (!(length >= 1.0)) return 0;
  int64_t k = (int64_t)std::floor((length - 1.0) / step);
  // Guard the division's rounding with the comparison the tiling itself makes.
  while (1.0 + (double)(k + 1) * step <= length) ++k;
  while (k >= 0 && 1.0 + (double)k * step > length) --k;
  return k + 1;
}

}  // namespace tolvar

#endif
