// Native versions of the standard statistics: base::mean, stats::var and the
// p-values of the two-sided two-sample stats::t.test (Welch) and
// stats::wilcox.test with their default arguments (exact where R chooses the
// exact distribution, else the normal approximation with the continuity
// correction), and wilcox.test(exact = FALSE), on plain double vectors.
//
// Each kernel repeats R's own operations in R's order and precision (long
// double where R accumulates in long double, R_pow where R's `^` calls it,
// the same distribution routines), so its number is bit for bit the
// closure's. It returns true and sets *out only then; false means that R's
// result is not certain here, or that R would raise an error or a warning the
// kernel cannot raise, and the caller evaluates the real closure instead.
//
// No kernel calls R or keeps state: every kernel may run on any thread, each
// thread with its own `scratch`.
#ifndef TOLVAR_STATS_STATS_H
#define TOLVAR_STATS_STATS_H

#include <cstddef>
#include <cstdint>

namespace tolvar {
namespace native {

// R's NA for doubles: a NaN whose low word is 1954, as R builds it.
inline double na_real_value() {
  const uint64_t bits = 0x7ff00000000007a2ULL;
  double v;
  __builtin_memcpy(&v, &bits, sizeof v);
  return v;
}

bool mean(const double* x, int n, double* out);
bool var(const double* x, int n, double* out);
bool t_test_p(const double* x, int nx, const double* y, int ny, double* out);

// The parts of the t-test for a caller that has the moments already. For
// samples whose values all lie below 1e290 in magnitude (moderate(): no NA,
// NaN or infinity, no sum beyond the double range), mean() is t.test's mean
// and var_given_mean(x, n, mean) its var, and welch_p() gives t_test_p()'s
// answer from them.
bool moderate(const double* x, int n);
double var_given_mean(const double* x, int n, double mean);
bool welch_p(double mx, double vx, int nx, double my, double vy, int ny, double* out);

// mean() and var_given_mean() of four series of n values each at once (a
// series may be given more than once): each number is the one of the single
// series, bit for bit. A series' long double sums are a chain of dependent
// additions; independent chains run side by side in the processor, so four
// together take far less than four apart (bench/notes.md). means4() is false,
// setting nothing, where mean() takes its path for a sum that is no finite
// double.
bool means4(const double* const* x, int n, double* out);
void vars4_given_means(const double* const* x, int n, const double* mean, double* out);
// mean() of n values all equal, without its sums; false, setting nothing,
// for any other series and where the shortcut does not hold.
bool constant_mean(const double* x, int n, double* out);

// The counts of R's cwilcox() for samples of up to `max_n` values each (at most
// 49: the exact distribution is used below 50), computed on demand and kept
// for the call, and choose(m + n, n) for 1 <= m, n <= max_n, which the caller
// fills from R's own choose(). All storage belongs to the caller.
struct wilcox_table {
  int max_n;
  const double* binomial;  // (max_n + 1)^2 values, index m * (max_n + 1) + n
  int64_t* offset;       // (max_n + 1)^2 values, start of the counts of (i, j), i <= j
  double* counts;        // -1 until computed
};
// Doubles of counts that a table for `max_n` needs.
int64_t wilcox_table_counts(int max_n);
// Lays out a table over caller storage of the sizes above.
void init_wilcox_table(wilcox_table* t, int max_n, const double* binomial, int64_t* offset,
                       double* counts);

// The exact p-values found so far, by sample sizes and statistic: pwilcox()
// is a function of these alone and costlier than the rest of the test.
struct exact_p_values {
  static constexpr int slots = 4096;
  int key[slots];  // -1 for a free slot
  double p[slots];
};
void clear(exact_p_values* kept);

// The normal approximation's p-values found so far, by z: pnorm() is a
// function of z alone, and counts give few distinct z (a genome of windows
// of ten bins some thousands), while pnorm() costs more than the rest of the
// test.
struct normal_p_values {
  static constexpr int slots = 8192;
  uint64_t z[slots];  // z's bits, or a NaN's (never a z) for a free slot
  double p[slots];
};
void clear(normal_p_values* kept);

// What one thread needs for the rank tests: room for the pooled sample and the
// tables. `kept` and `kept_normal` may be null; `table` is null when no exact
// test may be needed (then such a test goes to R).
struct scratch {
  double* pooled;
  int64_t pooled_cap;
  wilcox_table* table;
  exact_p_values* kept;
  normal_p_values* kept_normal;
};

enum class wilcox_mode {
  automatic,  // wilcox.test's default: exact below 50 values a sample without ties
  normal      // exact = FALSE
};

// *ties_warning is set when R's automatic choice would warn "cannot compute
// exact p-value with ties" on the way to this p-value.
bool wilcox_test_p(const double* x, int nx, const double* y, int ny, wilcox_mode mode,
                   scratch* s, double* out, bool* ties_warning);

}  // namespace native
}  // namespace tolvar

#endif
