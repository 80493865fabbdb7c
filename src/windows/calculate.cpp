/*
 * Fills a single row of a matrix the caller already holds: the statistics of one bin range are
 * written straight into the memory of `stats_matrix`, and the call itself returns NULL. Row and
 * bin numbers count from 0.
 */
#include "tolvar.h"
#include "windows/record.h"

using namespace tolvar;

TOLVAR_EXPORT SEXP calculate(SEXP aux_values, SEXP value_kind, SEXP stats_matrix, int row,
                             SEXP set1, SEXP set2, int first_bin, int last_bin, SEXP test_a_env,
                             SEXP test_a, SEXP variance_env, SEXP variance, SEXP math_env,
                             SEXP math, SEXP test_b, SEXP test_b_env) {
  require_math(math);

  const R_xlen_t nrow =
      real_matrix_arg(stats_matrix, "calculate", "stats_matrix", record_columns).nrow;
  if (row < 0 || row >= nrow) {
    Rf_error("calculate: `row` %d lies outside the %.0f rows of `stats_matrix`", row, (double)nrow);
  }
  // The range is inclusive, so a last bin just before the first means no bins: 5 to 4 passes with
  // n = 0, while 5 to 3 is refused.
  if (first_bin < 0 || last_bin < first_bin - 1) {
    Rf_error("calculate: bins %d to %d are no range of bins", first_bin, last_bin);
  }
  int protected_count = 0;
  // Widened before adding 1, so a `last_bin` of INT_MAX cannot overflow.
  const series_set s =
      read_series(set1, set2, aux_values, (R_xlen_t)last_bin + 1, "calculate", &protected_count);
  const callback_block cb{test_a_env, test_a, variance_env, variance,
                          math_env,   math,   test_b,       test_b_env};
  const int n = last_bin - first_bin + 1;
  const statistics st = statistics_of(cb, ask_r(cb).codes, n);

  fill_record(series_of(s), first_bin, n, record_rules{selects_raw(value_kind), 0.0}, st,
              record_row{REAL(stats_matrix), nrow, row});
  Rf_unprotect(protected_count);
  return R_NilValue;
}
