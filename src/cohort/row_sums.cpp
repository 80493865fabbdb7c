/*
 * Zeroes the totals of one block of rows, then adds each chosen column into them.
 */
#include "cohort/row_sums.h"

namespace tolvar {
namespace cohort {

void add_columns(const int* m, std::size_t n_rows, const std::int64_t* cols, std::size_t n_cols,
                 std::size_t first, std::size_t last, double* out) {
  // Rows must read 0 even when no column is chosen; `out` may arrive uninitialised.
  for (std::size_t i = first; i < last; ++i) out[i] = 0;
  for (std::size_t k = 0; k < n_cols; ++k) {
    const int* col = m + std::size_t(cols[k]) * n_rows;
    for (std::size_t i = first; i < last; ++i) out[i] += col[i];
  }
}

}  // namespace cohort
}  // namespace tolvar
