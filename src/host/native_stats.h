// Native versions of the standard statistics: base::mean, stats::var and the
// p-values of the two-sided two-sample stats::t.test (Welch) and
// stats::wilcox.test with their default arguments, on plain double vectors.
//
// Each kernel repeats R's own operations in R's order and precision (long
// double where R accumulates in long double, R_pow where R's `^` calls it,
// Rmath for the distributions), so its number is bit for bit the closure's.
// It returns true and sets *out only then; false means that R's result is not
// certain here, or that R would raise an error, and the caller evaluates the
// real closure instead.
//
// The kernels read plain arrays and make no R allocation. R's pwilcox keeps
// its table of Wilcoxon counts from one use to the next; `release_wilcox_counts`
// frees it.
#ifndef TOLVAR_HOST_NATIVE_STATS_H
#define TOLVAR_HOST_NATIVE_STATS_H

namespace tolvar {
namespace native {

bool mean(const double* x, int n, double* out);
bool var(const double* x, int n, double* out);
bool t_test_p(const double* x, int nx, const double* y, int ny, double* out);

// The exact p-values of wilcox.test found so far in a call, by sample sizes
// and statistic. pwilcox() is a function of these alone and far costlier than
// the rest of the test, so one number found is a number kept.
struct exact_p_values {
  static constexpr int slots = 4096;
  int key[slots];  // -1 for a free slot
  double p[slots];
};
void clear(exact_p_values* kept);

// `scratch` holds at least nx + ny doubles; `kept` may be null. *ties_warning
// is set when R would warn "cannot compute exact p-value with ties" on the way
// to this p-value.
bool wilcox_test_p(const double* x, int nx, const double* y, int ny, double* scratch,
                   exact_p_values* kept, double* out, bool* ties_warning);

void release_wilcox_counts();

}  // namespace native
}  // namespace tolvar

#endif
