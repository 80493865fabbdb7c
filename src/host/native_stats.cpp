#include "host/native_stats.h"

namespace tolvar {
namespace native {

// Until the kernels exist every statistic goes through its closure.
bool mean(const double*, int, double*) { return false; }
bool var(const double*, int, double*) { return false; }
bool t_test_p(const double*, int, const double*, int, double*) { return false; }
bool wilcox_test_p(const double*, int, const double*, int, double*, wilcox_warnings*) {
  return false;
}

}  // namespace native
}  // namespace tolvar
