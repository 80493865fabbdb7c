#include "windows/native_record.h"

namespace tolvar {

namespace {

// The statistics of a row whose math is mean(), whose variance is var() and
// whose tests are native: the native kernels, giving up where R's result is
// not certain.
struct native_evaluator {
  struct vector {
    const double* values;
    int n;
  };

  const native_plan* plan;
  native::scratch* scratch;
  // The t-test's moments, known without another pass over the values when
  // both samples are moderate: its means are the raw columns, its variances
  // the variance columns when those are of the raw values.
  bool moments_tried;
  bool moments_known;
  double mean_x, var_x, mean_y, var_y;

  vector view(const double* values, int n) const { return vector{values, n}; }

  bool math(vector& v, double* out) const { return native::mean(v.values, v.n, out); }

  // stats::var of a series whose mean() is `level`: for moderate values the
  // same mean var() takes, so one pass over the deviations remains.
  bool variance(vector& v, double level, double* out) const {
    if (v.n > 1 && native::moderate(v.values, v.n)) {
      *out = native::var_given_mean(v.values, v.n, level);
      return true;
    }
    return native::var(v.values, v.n, out);
  }

  void find_moments(const vector& x, const vector& y, const record_row& row) {
    moments_tried = true;
    if (!native::moderate(x.values, x.n) || !native::moderate(y.values, y.n)) return;
    moments_known = true;
    mean_x = row[col_raw1];
    mean_y = row[col_raw2];
    var_x = plan->rules.raw_levels ? row[col_variance1] : native::var_given_mean(x.values, x.n, mean_x);
    var_y = plan->rules.raw_levels ? row[col_variance2] : native::var_given_mean(y.values, y.n, mean_y);
  }

  bool test(native_test kind, vector& x, vector& y, const record_row& row, double* out) {
    if (kind == native_test::t_test) {
      if (!moments_tried) find_moments(x, y, row);
      if (moments_known) return native::welch_p(mean_x, var_x, x.n, mean_y, var_y, y.n, out);
      return native::t_test_p(x.values, x.n, y.values, y.n, out);
    }
    const native::wilcox_mode mode = kind == native_test::wilcox_normal
                                         ? native::wilcox_mode::normal
                                         : native::wilcox_mode::automatic;
    bool ties = false;
    if (!native::wilcox_test_p(x.values, x.n, y.values, y.n, mode, scratch, out, &ties))
      return false;
    // stats::wilcox.test's warning is R's to raise.
    return !(ties && kind == native_test::wilcox_warns);
  }

  bool test_a(vector& x, vector& y, const record_row& row, double* out) {
    return test(plan->test_a, x, y, row, out);
  }
  bool test_b(vector& x, vector& y, const record_row& row, double* out) {
    return test(plan->test_b, x, y, row, out);
  }
};

}  // namespace

bool native_record(const native_plan& p, int64_t first, int n, native::scratch* s,
                   record_row out) {
  native_evaluator e{&p, s, false, false, 0, 0, 0, 0};
  return fill_columns(e, p.series, first, n, p.rules, out);
}

}  // namespace tolvar
