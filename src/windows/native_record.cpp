#include "windows/native_record.h"

#include <cmath>
#include <initializer_list>

namespace tolvar {

namespace {

struct welch_moments {
  bool known;
  double mean_x, var_x, mean_y, var_y;
};

bool native_test_p(native_test kind, const double* x, const double* y, int n,
                   const welch_moments& m, native::scratch* s, double* out) {
  if (kind == native_test::t_test) {
    if (m.known) return native::welch_p(m.mean_x, m.var_x, n, m.mean_y, m.var_y, n, out);
    return native::t_test_p(x, n, y, n, out);
  }
  const native::wilcox_mode mode =
      kind == native_test::wilcox_normal ? native::wilcox_mode::normal : native::wilcox_mode::automatic;
  bool ties = false;
  if (!native::wilcox_test_p(x, n, y, n, mode, s, out, &ties)) return false;
  // stats::wilcox.test's warning is R's to raise.
  return !(ties && kind == native_test::wilcox_warns);
}

// stats::var of a series whose mean() is known: for moderate values the same
// mean var() takes, so one pass over the deviations remains.
double var_of(const double* x, int n, double mean_of_x) {
  double v;
  if (n > 1 && native::moderate(x, n)) return native::var_given_mean(x, n, mean_of_x);
  native::var(x, n, &v);
  return v;
}

}  // namespace

bool native_record(const native_plan& p, int64_t first, int n, native::scratch* s,
                   record_row out) {
  const double* cf = p.cf + first;
  const double* raw1 = p.raw1 + first;
  const double* norm1 = p.norm1 + first;
  double v;

  out[col_bins] = n;
  if (!native::mean(cf, n, &v)) return false;
  out[col_cf] = v;
  if (p.aux == nullptr) {
    out[col_aux] = native::na_real_value();
  } else {
    if (!native::mean(p.aux + first, n, &v)) return false;
    out[col_aux] = v;
  }
  if (!native::mean(raw1, n, &v)) return false;
  out[col_raw1] = v;
  if (!native::mean(norm1, n, &v)) return false;
  out[col_norm1] = v;
  out[col_norm1_cf] = ratio_or_sentinel(out[col_norm1], out[col_cf]);
  const double level1 = p.raw_levels ? out[col_raw1] : out[col_norm1];
  v = var_of(p.raw_levels ? raw1 : norm1, n, level1);
  out[col_variance1] = v;
  out[col_cv1] = cv_or_sentinel(v, level1);

  if (p.raw2 == nullptr) {
    const double na = native::na_real_value();
    for (int col : {col_raw2, col_norm2, col_norm2_cf, col_variance2, col_cv2, col_ratio,
                    col_p_test_a, col_p_test_b})
      out[col] = na;
    return true;
  }
  const double* raw2 = p.raw2 + first;
  const double* norm2 = p.norm2 + first;
  if (!native::mean(raw2, n, &v)) return false;
  out[col_raw2] = v;
  if (!native::mean(norm2, n, &v)) return false;
  out[col_norm2] = v;
  out[col_norm2_cf] = ratio_or_sentinel(out[col_norm2], out[col_cf]);
  const double level2 = p.raw_levels ? out[col_raw2] : out[col_norm2];
  v = var_of(p.raw_levels ? raw2 : norm2, n, level2);
  out[col_variance2] = v;
  if (level2 == 0.0) {
    out[col_cv2] = -1.0;
    out[col_ratio] = -1.0;
  } else {
    out[col_ratio] = level1 / level2;
    out[col_cv2] = std::sqrt(v) / level2;
  }
  if (!tests_run(n, count_same_as_first(raw1, n), count_same_as_first(raw2, n))) {
    out[col_p_test_a] = 0.0;
    out[col_p_test_b] = 0.0;
    return true;
  }
  welch_moments m{false, 0, 0, 0, 0};
  if ((p.test_a == native_test::t_test || p.test_b == native_test::t_test) &&
      native::moderate(raw1, n) && native::moderate(raw2, n)) {
    // t.test's means are the raw columns, its variances these (or the
    // variance columns themselves when they are of the raw values).
    m.known = true;
    m.mean_x = out[col_raw1];
    m.mean_y = out[col_raw2];
    m.var_x = p.raw_levels ? out[col_variance1] : native::var_given_mean(raw1, n, m.mean_x);
    m.var_y = p.raw_levels ? out[col_variance2] : native::var_given_mean(raw2, n, m.mean_y);
  }
  if (!native_test_p(p.test_a, raw1, raw2, n, m, s, &v)) return false;
  out[col_p_test_a] = v;
  if (!native_test_p(p.test_b, raw1, raw2, n, m, s, &v)) return false;
  out[col_p_test_b] = v;
  return true;
}

}  // namespace tolvar
