// Helpers shared by the kernels.
#ifndef TOLVAR_STATS_INTERNAL_H
#define TOLVAR_STATS_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <limits>

#include "stats/stats.h"

namespace tolvar {
namespace native {

using ldouble = long double;

inline double na_real() { return na_real_value(); }

constexpr double pos_inf = std::numeric_limits<double>::infinity();
constexpr double neg_inf = -std::numeric_limits<double>::infinity();

}  // namespace native
}  // namespace tolvar

#endif
