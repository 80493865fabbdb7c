// Sums of chosen columns of a column-major count matrix, row by row: what
// filter_windows compares with its thresholds, without the copy of the
// columns that R's rowSums(m[, cols]) makes first.
#ifndef TOLVAR_COHORT_ROW_SUMS_H
#define TOLVAR_COHORT_ROW_SUMS_H

#include <cstddef>
#include <cstdint>

namespace tolvar {
namespace cohort {

// out[i] = sum over k of m[i + cols[k] * n_rows], for rows [first, last).
// Columns are walked one after the other, each a contiguous run that the
// rows' sums take in order; the sums of whole counts are exact in doubles.
void add_columns(const int* m, std::size_t n_rows, const std::int64_t* cols, std::size_t n_cols,
                 std::size_t first, std::size_t last, double* out);

}  // namespace cohort
}  // namespace tolvar

#endif
