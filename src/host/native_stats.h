// Native versions of the standard statistics. Each kernel returns true and sets
// *out only when its number is certain to be exactly what the R function would
// return; false sends the caller to the real closure.
#ifndef TOLVAR_HOST_NATIVE_STATS_H
#define TOLVAR_HOST_NATIVE_STATS_H

namespace tolvar {
namespace native {

bool mean(const double* x, int n, double* out);
bool var(const double* x, int n, double* out);
bool t_test_p(const double* x, int nx, const double* y, int ny, double* out);

// Warnings R's wilcox.test gives on the way to its p-value.
struct wilcox_warnings {
  bool ties;   // "cannot compute exact p-value with ties"
  bool zeroes; // "cannot compute exact p-value with zeroes"
};
bool wilcox_test_p(const double* x, int nx, const double* y, int ny, double* out,
                   wilcox_warnings* warnings);

}  // namespace native
}  // namespace tolvar

#endif
