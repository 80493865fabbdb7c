#include "windows/record.h"

namespace tolvar {

namespace {

// The statistics of a row on R's thread: native where the statistic's kind
// allows and R's result is certain, the closure otherwise. It never gives up.
// Working vectors are made only for closures, and stay protected until the
// row is done (`protected_count`), as several statistics share them.
struct r_evaluator {
  using vector = working_vector;

  const statistics* st;
  int protected_count;

  vector view(const double* values, int n) const { return make_working(values, n); }

  bool math(vector& v, double* out) {
    *out = summarise(st->math, v, &protected_count);
    return true;
  }
  bool variance(vector& v, double, double* out) {
    *out = summarise(st->variance, v, &protected_count);
    return true;
  }
  bool test_a(vector& x, vector& y, const record_row&, double* out) {
    *out = two_sample(st->test_a, x, y, &protected_count, "test_a");
    return true;
  }
  bool test_b(vector& x, vector& y, const record_row&, double* out) {
    *out = two_sample(st->test_b, x, y, &protected_count, "test_b");
    return true;
  }
};

native_test test_of(stat_kind k) {
  switch (k) {
    case stat_kind::stats_t_test:
      return native_test::t_test;
    case stat_kind::tolvar_wilcox_quiet:
      return native_test::wilcox_quiet;
    case stat_kind::tolvar_wilcox_normal:
      return native_test::wilcox_normal;
    default:
      return native_test::wilcox_warns;
  }
}

}  // namespace

void fill_record(const record_series& s, int64_t first, int n, const record_rules& rules,
                 const statistics& st, record_row out) {
  r_evaluator e{&st, 0};
  fill_columns(e, s, first, n, rules, out);
  Rf_unprotect(e.protected_count);
}

native_plan plan_of(const record_series& s, const record_rules& rules, const statistics& st) {
  return native_plan{s, rules, test_of(st.test_a.kind), test_of(st.test_b.kind)};
}

}  // namespace tolvar
