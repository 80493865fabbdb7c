// The statistics of a window or region row, as the windows job obtains them:
// the callback block of the entry points, R's decision of which statistics are
// native and on how many threads, and the dispatch of each statistic to its
// native kernel (stats/) or to the caller's closure.
//
// Everything declared here may call into R, and R reports errors by longjmp:
// callers keep only trivially destructible objects alive across these calls.
#ifndef TOLVAR_WINDOWS_STATISTICS_H
#define TOLVAR_WINDOWS_STATISTICS_H

#include <cstdint>

#include "host/host.h"
#include "stats/stats.h"

namespace tolvar {

// The eight consecutive arguments shared by profile, roiprofile and calculate,
// in their order of the call.
struct callback_block {
  SEXP test_a_env;
  SEXP test_a;
  SEXP variance_env;
  SEXP variance;
  SEXP math_env;
  SEXP math;
  SEXP test_b;
  SEXP test_b_env;
};

// How a statistic is obtained. R decides (statistics_codes() in the package's
// R code) and hands the library one code per statistic; these are its values.
// A closure is always evaluated; the others are computed natively wherever
// the result is certain to be R's own, and evaluated otherwise.
enum class stat_kind {
  closure = 0,
  base_mean = 1,
  stats_var = 2,
  stats_t_test = 3,
  stats_wilcox_test = 4,    // warns about ties as R does
  tolvar_wilcox_quiet = 5,  // wilcox_test_quiet(): the same without that warning
  tolvar_wilcox_normal = 6  // wilcox_test_normal(): exact = FALSE
};

struct statistic {
  SEXP fn;
  SEXP env;
  stat_kind kind;
  native::scratch* scratch;  // R's thread's tables for a rank test, or null
};

struct statistics {
  statistic math;
  statistic variance;
  statistic test_a;
  statistic test_b;
};

// Whether the statistic is computed natively for every row it can be.
inline bool is_native(const statistic& s) { return s.kind != stat_kind::closure; }

// Whether a row never needs R: every statistic the row evaluates is native.
inline bool all_native(const statistics& st, bool two_sets) {
  return is_native(st.math) && is_native(st.variance) &&
         (!two_sets || (is_native(st.test_a) && is_native(st.test_b)));
}

bool is_rank_test(stat_kind k);

// What R decided for a call: the codes of math, variance, test_a and test_b,
// and the number of threads.
struct statistics_choice {
  int codes[4];
  int threads;
};

// The choice of the package's R code for the callback block of a raw entry
// point, asked of R through its API. Everything is a closure on one thread
// when the package's namespace is not loaded or gives no usable answer; an
// error or an interrupt while R answers is raised as R raises it.
statistics_choice ask_r(const callback_block& cb);

// The codes a registered routine was given, checked: an integer vector of the
// four codes, each one its role allows.
statistics_choice read_choice(SEXP codes, SEXP threads, const char* entry);

// The statistics of a call from R's codes. `max_bins`: the most bins a row of
// the call can have, which sizes the tables of the exact rank tests (R_alloc
// memory, kept for the call).
statistics statistics_of(const callback_block& cb, const int codes[4], int64_t max_bins);

// A thread's own tables for the rank tests of a call, in R_alloc memory:
// exact counts for samples of up to `max_bins` values (none above 49) and room
// to sort `pooled_cap` values. The binomial coefficients of `like`, when
// given, are shared: they are only read.
native::scratch* new_scratch(int64_t max_bins, int64_t pooled_cap,
                             const native::scratch* like = nullptr);

// The values of one series over a row's bins, with the R vector that carries
// them to closures allocated only when a closure needs it. `vec` stays
// protected until the row is finished; `protected_count` is the row's tally.
struct working_vector {
  const double* values;  // first value of the row in the series
  int n;
  SEXP vec;  // R_NilValue until materialised
};

inline working_vector make_working(const double* values, int n) {
  return working_vector{values, n, R_NilValue};
}

// One-vector summary (math, variance): the double the statistic yields.
double summarise(const statistic& stat, working_vector& v, int* protected_count);

// Two-sample test: the third element of the list the test returns, as a double.
double two_sample(const statistic& stat, working_vector& x, working_vector& y,
                  int* protected_count, const char* test_name);

// Evaluates a closure on one vector and converts the value with Rf_asReal.
double eval_summary(SEXP fn, SEXP env, SEXP values);

// Evaluates a two-sample test and returns its p-value (element 3 of the list).
double eval_test(SEXP fn, SEXP env, SEXP x, SEXP y, const char* test_name);

// The library's one error of its own.
inline void require_math(SEXP math) {
  if (!Rf_isFunction(math)) Rf_error("math should be function");
}

}  // namespace tolvar

#endif
