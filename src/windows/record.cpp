#include "windows/record.h"

#include <cmath>
#include <initializer_list>

namespace tolvar {

void fill_record(const series_set& s, R_xlen_t first, int n, bool raw_levels,
                 const statistics& st, record_row out) {
  int protected_count = 0;
  const bool two_sets = s.raw2 != nullptr;

  out[col_bins] = n;
  working_vector cf = make_working(s.cf + first, n);
  working_vector raw1 = make_working(s.raw1 + first, n);
  working_vector norm1 = make_working(s.norm1 + first, n);

  out[col_cf] = summarise(st.math, cf, &protected_count);
  if (s.aux == nullptr) {
    out[col_aux] = NA_REAL;
  } else {
    working_vector aux = make_working(s.aux + first, n);
    out[col_aux] = summarise(st.math, aux, &protected_count);
  }
  const int same1 = count_same_as_first(raw1.values, n);
  if (!two_sets) {
    for (int col : {col_raw2, col_norm2, col_norm2_cf, col_variance2, col_cv2, col_ratio,
                    col_p_test_a, col_p_test_b})
      out[col] = NA_REAL;
  }

  out[col_raw1] = summarise(st.math, raw1, &protected_count);
  out[col_norm1] = summarise(st.math, norm1, &protected_count);
  out[col_norm1_cf] = ratio_or_sentinel(out[col_norm1], out[col_cf]);

  const double level1 = raw_levels ? out[col_raw1] : out[col_norm1];
  out[col_variance1] = summarise(st.variance, raw_levels ? raw1 : norm1, &protected_count);
  out[col_cv1] = cv_or_sentinel(out[col_variance1], level1);

  if (two_sets) {
    working_vector raw2 = make_working(s.raw2 + first, n);
    working_vector norm2 = make_working(s.norm2 + first, n);
    const int same2 = count_same_as_first(raw2.values, n);

    out[col_raw2] = summarise(st.math, raw2, &protected_count);
    out[col_norm2] = summarise(st.math, norm2, &protected_count);
    out[col_norm2_cf] = ratio_or_sentinel(out[col_norm2], out[col_cf]);

    const double level2 = raw_levels ? out[col_raw2] : out[col_norm2];
    out[col_variance2] = summarise(st.variance, raw_levels ? raw2 : norm2, &protected_count);
    if (level2 == 0.0) {
      out[col_cv2] = -1.0;
      out[col_ratio] = -1.0;
    } else {
      out[col_ratio] = level1 / level2;
      out[col_cv2] = std::sqrt(out[col_variance2]) / level2;
    }

    if (tests_run(n, same1, same2)) {
      out[col_p_test_a] = two_sample(st.test_a, raw1, raw2, &protected_count, "test_a");
      out[col_p_test_b] = two_sample(st.test_b, raw1, raw2, &protected_count, "test_b");
    } else {
      out[col_p_test_a] = 0.0;
      out[col_p_test_b] = 0.0;
    }
  }
  Rf_unprotect(protected_count);
}

namespace {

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

native_plan plan_of(const series_set& s, bool raw_levels, const statistics& st) {
  return native_plan{s.cf,       s.raw1,
                     s.norm1,    s.aux,
                     s.raw2,     s.norm2,
                     raw_levels, test_of(st.test_a.kind),
                     test_of(st.test_b.kind)};
}

}  // namespace tolvar
