// The rules of the 19-column statistics record that need no R: column
// numbers, sentinels, the test decision.
#ifndef TOLVAR_WINDOWS_RULES_H
#define TOLVAR_WINDOWS_RULES_H

#include <cmath>
#include <cstdint>

namespace tolvar {

enum record_column {
  col_chr = 0,
  col_start,
  col_stop,
  col_bins,
  col_cf,
  col_aux,
  col_raw1,
  col_raw2,
  col_norm1,
  col_norm2,
  col_norm1_cf,
  col_norm2_cf,
  col_variance1,
  col_variance2,
  col_cv1,
  col_cv2,
  col_ratio,
  col_p_test_a,
  col_p_test_b,
  record_columns
};

// One row of a column-major stats matrix.
struct record_row {
  double* data;
  int64_t nrow;
  int64_t row;
  double& operator[](int col) const { return data[row + (int64_t)col * nrow]; }
};

// Number of values equal to the first one; NA and NaN never count.
inline int count_same_as_first(const double* x, int n) {
  int same = 0;
  for (int i = 0; i < n; ++i) same += (x[i] == x[0]);
  return same;
}

// The two tests run on at least 5 bins unless both sets' raw values are
// constant over the row.
inline bool tests_run(int n, int same1, int same2) {
  return n > 4 && !(same1 == n && same2 == n);
}

// -1 marks a denominator equal to zero; NA and NaN denominators divide.
inline double ratio_or_sentinel(double num, double den) { return den == 0.0 ? -1.0 : num / den; }

// sqrt(variance) / level, or -1 when the level is zero (no root taken then).
inline double cv_or_sentinel(double variance, double level) {
  return level == 0.0 ? -1.0 : std::sqrt(variance) / level;
}

}  // namespace tolvar

#endif
