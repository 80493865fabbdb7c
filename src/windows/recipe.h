// The one recipe of the 19-column statistics record: which series feeds which
// column, in which order the statistics are obtained, the sentinels and the
// test decision. Both ways of filling a row follow it: on R's thread with
// closures and R's warnings (record.cpp), and without R on any thread
// (native_record.cpp), so their rows cannot drift apart. No R header.
//
// An evaluator gives the statistics:
//   typename E::vector                          a row's values of one series
//   vector view(const double* values, int n)
//   bool math(vector& v, double* out)
//   bool variance(vector& v, double level, double* out)   level: math of v
//   bool test_a(vector& x, vector& y, const record_row& row, double* out)
//   bool test_b(vector& x, vector& y, const record_row& row, double* out)
// Each returns false when it cannot give the statistic; the recipe then stops
// and returns false, and what it wrote is to be overwritten. `row` holds the
// columns written so far. The evaluator on R's thread never gives up: it may
// evaluate R code, so the recipe keeps nothing alive that has a destructor.
#ifndef TOLVAR_WINDOWS_RECIPE_H
#define TOLVAR_WINDOWS_RECIPE_H

#include <cstdint>
#include <initializer_list>

#include "stats/stats.h"
#include "windows/rules.h"

namespace tolvar {

// The per-bin series a row reads; null where there is none (no aux values,
// no second set).
struct record_series {
  const double* cf;
  const double* raw1;
  const double* norm1;
  const double* aux;
  const double* raw2;
  const double* norm2;
};

// How a call's rows are made beyond their series: which series the levels,
// dispersions and ratios use, and what the two test columns hold when the
// tests are not run (0 for the entry points; the package's functions ask for
// NA, so that a test not run is never taken for a p-value).
struct record_rules {
  bool raw_levels;
  double untested;
};

// Writes columns 3 to 18 of `out` from the n bins starting at global bin
// `first`, in the order of the record: math on cf, on aux (when given), on
// raw1, on norm1, variance of the first set; then, with a second set, math on
// raw2, on norm2, variance of the second set, test_a, test_b.
template <class E>
bool fill_columns(E& e, const record_series& s, int64_t first, int n, const record_rules& rules,
                  record_row out) {
  const bool raw_levels = rules.raw_levels;
  using vector = typename E::vector;
  const double na = native::na_real_value();
  const bool two_sets = s.raw2 != nullptr;
  double v;

  out[col_bins] = n;
  vector cf = e.view(s.cf + first, n);
  vector raw1 = e.view(s.raw1 + first, n);
  vector norm1 = e.view(s.norm1 + first, n);

  if (!e.math(cf, &v)) return false;
  out[col_cf] = v;
  if (s.aux == nullptr) {
    out[col_aux] = na;
  } else {
    vector aux = e.view(s.aux + first, n);
    if (!e.math(aux, &v)) return false;
    out[col_aux] = v;
  }
  const int same1 = count_same_as_first(s.raw1 + first, n);
  if (!two_sets) {
    for (int col : {col_raw2, col_norm2, col_norm2_cf, col_variance2, col_cv2, col_ratio,
                    col_p_test_a, col_p_test_b})
      out[col] = na;
  }

  if (!e.math(raw1, &v)) return false;
  out[col_raw1] = v;
  if (!e.math(norm1, &v)) return false;
  out[col_norm1] = v;
  out[col_norm1_cf] = ratio_or_sentinel(out[col_norm1], out[col_cf]);

  const double level1 = raw_levels ? out[col_raw1] : out[col_norm1];
  if (!e.variance(raw_levels ? raw1 : norm1, level1, &v)) return false;
  out[col_variance1] = v;
  out[col_cv1] = cv_or_sentinel(v, level1);
  if (!two_sets) return true;

  vector raw2 = e.view(s.raw2 + first, n);
  vector norm2 = e.view(s.norm2 + first, n);
  const int same2 = count_same_as_first(s.raw2 + first, n);

  if (!e.math(raw2, &v)) return false;
  out[col_raw2] = v;
  if (!e.math(norm2, &v)) return false;
  out[col_norm2] = v;
  out[col_norm2_cf] = ratio_or_sentinel(out[col_norm2], out[col_cf]);

  const double level2 = raw_levels ? out[col_raw2] : out[col_norm2];
  if (!e.variance(raw_levels ? raw2 : norm2, level2, &v)) return false;
  out[col_variance2] = v;
  // A zero level2 marks both of its quotients, whatever level1 is.
  if (level2 == 0.0) {
    out[col_cv2] = -1.0;
    out[col_ratio] = -1.0;
  } else {
    out[col_ratio] = level1 / level2;
    out[col_cv2] = cv_or_sentinel(v, level2);
  }

  if (!tests_run(n, same1, same2)) {
    out[col_p_test_a] = rules.untested;
    out[col_p_test_b] = rules.untested;
    return true;
  }
  // The tests always compare the raw values, whatever the levels are.
  if (!e.test_a(raw1, raw2, out, &v)) return false;
  out[col_p_test_a] = v;
  if (!e.test_b(raw1, raw2, out, &v)) return false;
  out[col_p_test_b] = v;
  return true;
}

}  // namespace tolvar

#endif
