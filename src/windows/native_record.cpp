#include "windows/native_record.h"

#include <cstring>

namespace tolvar {

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The statistics of a row whose math is mean(), whose variance is var() and
// whose tests are native: the native kernels, giving up where R's result is
// not certain.
//
// A row's means and variances are found before the recipe asks for them,
// four series at a time (native::means4()): the long double chains of the
// series then overlap instead of running one after the other, which is most
// of what a short window's moments cost. Each number is the one the recipe's
// own call would give, and the recipe reads them in its order.
struct native_evaluator {
  static constexpr int most_series = 6;
  struct vector {
    const double* values;
    int n;
    int slot;  // which of the row's series it is, or -1
  };

  const native_plan* plan;
  native::scratch* scratch;

  // The row's series in the record's order, and what is known of each; a
  // variance is known about the mean it was taken about.
  int n_series;
  const double* series[most_series];
  double mean_of[most_series];
  bool mean_known[most_series];
  double var_of[most_series];
  double var_mean[most_series];
  bool var_known[most_series];

  // The t-test's moments, known without another pass over the values when
  // both samples are moderate: its means are the raw columns, its variances
  // the variance columns when those are of the raw values.
  bool moments_tried;
  bool moments_known;
  double mean_x, var_x, mean_y, var_y;

  int add_series(const double* values) {
    series[n_series] = values;
    mean_known[n_series] = false;
    var_known[n_series] = false;
    return n_series++;
  }

  bool uses_t_test() const {
    return plan->test_a == native_test::t_test || plan->test_b == native_test::t_test;
  }

  // The means of the row's series, then the variances it will ask for: of
  // each set's level series about its level and, for a t-test on other
  // series than the levels, of the raw series about their means.
  void prepare(int64_t first, int n) {
    const record_series& s = plan->series;
    n_series = 0;
    add_series(s.cf + first);
    if (s.aux != nullptr) add_series(s.aux + first);
    const int raw1 = add_series(s.raw1 + first);
    const int norm1 = add_series(s.norm1 + first);
    int raw2 = -1, norm2 = -1;
    if (s.raw2 != nullptr) {
      raw2 = add_series(s.raw2 + first);
      norm2 = add_series(s.norm2 + first);
    }
    int summed[most_series];  // the series whose means need their sums
    int n_summed = 0;
    for (int k = 0; k < n_series; ++k) {
      if (native::constant_mean(series[k], n, &mean_of[k])) {
        mean_known[k] = true;
      } else {
        summed[n_summed++] = k;
      }
    }
    for (int j = 0; j < n_summed; j += 4) {
      const double* values[4];
      double got[4];
      const int m = n_summed - j < 4 ? n_summed - j : 4;
      for (int g = 0; g < 4; ++g) values[g] = series[summed[j + (g < m ? g : m - 1)]];
      if (!native::means4(values, n, got)) continue;  // left to mean()
      for (int g = 0; g < m; ++g) {
        mean_of[summed[j + g]] = got[g];
        mean_known[summed[j + g]] = true;
      }
    }

    const bool raw_levels = plan->rules.raw_levels;
    int wanted[4];
    int n_wanted = 0;
    const int level1 = raw_levels ? raw1 : norm1;
    const int level2 = raw_levels ? raw2 : norm2;
    if (n > 1 && mean_known[level1] && native::moderate(series[level1], n))
      wanted[n_wanted++] = level1;
    if (level2 >= 0) {
      if (n > 1 && mean_known[level2] && native::moderate(series[level2], n))
        wanted[n_wanted++] = level2;
      if (!raw_levels && n > 4 && uses_t_test() && mean_known[raw1] && mean_known[raw2] &&
          native::moderate(series[raw1], n) && native::moderate(series[raw2], n)) {
        wanted[n_wanted++] = raw1;
        wanted[n_wanted++] = raw2;
      }
    }
    if (n_wanted == 0) return;
    const double* values[4];
    double about[4], got[4];
    for (int g = 0; g < 4; ++g) {
      const int k = wanted[g < n_wanted ? g : n_wanted - 1];
      values[g] = series[k];
      about[g] = mean_of[k];
    }
    native::vars4_given_means(values, n, about, got);
    for (int g = 0; g < n_wanted; ++g) {
      var_of[wanted[g]] = got[g];
      var_mean[wanted[g]] = about[g];
      var_known[wanted[g]] = true;
    }
  }

  vector view(const double* values, int n) const {
    for (int k = 0; k < n_series; ++k)
      if (series[k] == values) return vector{values, n, k};
    return vector{values, n, -1};
  }

  bool math(vector& v, double* out) const {
    if (v.slot >= 0 && mean_known[v.slot]) {
      *out = mean_of[v.slot];
      return true;
    }
    return native::mean(v.values, v.n, out);
  }

  // var_given_mean(v, mean), from prepare() when it is the one found there.
  double var_about(const vector& v, double mean) const {
    if (v.slot >= 0 && var_known[v.slot] && same_bits(var_mean[v.slot], mean))
      return var_of[v.slot];
    return native::var_given_mean(v.values, v.n, mean);
  }

  // Only moderate series have a variance from prepare().
  bool is_moderate(const vector& v) const {
    return (v.slot >= 0 && var_known[v.slot]) || native::moderate(v.values, v.n);
  }

  // stats::var of a series whose mean() is `level`: for moderate values the
  // same mean var() takes, so one pass over the deviations remains.
  bool variance(vector& v, double level, double* out) const {
    if (v.n > 1 && is_moderate(v)) {
      *out = var_about(v, level);
      return true;
    }
    return native::var(v.values, v.n, out);
  }

  void find_moments(const vector& x, const vector& y, const record_row& row) {
    moments_tried = true;
    if (!is_moderate(x) || !is_moderate(y)) return;
    moments_known = true;
    mean_x = row[col_raw1];
    mean_y = row[col_raw2];
    var_x = plan->rules.raw_levels ? row[col_variance1] : var_about(x, mean_x);
    var_y = plan->rules.raw_levels ? row[col_variance2] : var_about(y, mean_y);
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
  native_evaluator e;
  e.plan = &p;
  e.scratch = s;
  e.moments_tried = false;
  e.moments_known = false;
  e.prepare(first, n);
  return fill_columns(e, p.series, first, n, p.rules, out);
}

}  // namespace tolvar
