#include <climits>

#include "tolvar.h"
#include "windows/bins.h"
#include "windows/record.h"

using namespace tolvar;

namespace {

// Windows between two checks for a user interrupt. Closures check on their
// own; natively computed statistics do not.
constexpr int64_t interrupt_interval = 1024;

struct genome_layout {
  const double* lengths;
  int64_t n_chr;
  SEXP names;
  int64_t total_bins;
  int64_t total_windows;
};

genome_layout read_layout(SEXP set1, const window_tiling& t) {
  genome_layout g;
  SEXP lengths = slot(set1, "chr_lengths");
  g.lengths = real_arg(lengths, "profile", "chr_lengths of set1");
  g.n_chr = Rf_xlength(lengths);
  g.names = slot(set1, "chr_names");
  if (TYPEOF(g.names) != STRSXP || Rf_xlength(g.names) < g.n_chr) {
    Rf_error("profile: `chr_names` of `set1` must be a character vector with a name for each of "
             "the %.0f chromosomes",
             (double)g.n_chr);
  }
  g.total_bins = 0;
  g.total_windows = 0;
  for (int64_t j = 0; j < g.n_chr; ++j) {
    const double len = g.lengths[j];
    if (!(len >= 0.0 && len <= INT_MAX)) {
      Rf_error("profile: `chr_lengths` of `set1` must be finite, at least 0 and at most %d; "
               "chromosome %.0f has %g",
               INT_MAX, (double)j + 1, len);
    }
    g.total_bins += chromosome_bins(len, t.bin_size);
    g.total_windows += window_count(len, t.step);
  }
  if (g.total_windows > INT_MAX) {
    Rf_error("profile: the genome gives %.0f windows, more than a matrix can hold",
             (double)g.total_windows);
  }
  return g;
}

}  // namespace

TOLVAR_EXPORT SEXP profile(SEXP value_kind, SEXP aux_values, SEXP window_step, SEXP window_width,
                           SEXP set1, SEXP set2, SEXP test_a_env, SEXP test_a, SEXP variance_env,
                           SEXP variance, SEXP math_env, SEXP math, SEXP test_b, SEXP test_b_env) {
  require_math(math);

  const int width = integer_scalar(window_width, "profile", "window_width");
  int step = Rf_xlength(window_step) >= 1 ? Rf_asInteger(window_step) : NA_INTEGER;
  if (step == NA_INTEGER) step = width;
  const int bin_size = bin_size_of(set1, "profile", "set1");
  if (width < bin_size) {
    Rf_error("profile: `window_width` (%d) must be at least the bin size (%d)", width, bin_size);
  }
  if (step < 1 || step % bin_size != 0) {
    Rf_error("profile: `window_step` (%d) must be a positive multiple of the bin size (%d)", step,
             bin_size);
  }
  const window_tiling t = make_tiling(bin_size, width, step);
  const genome_layout g = read_layout(set1, t);
  const series_set s = read_series(set1, set2, aux_values, g.total_bins, "profile");
  const callback_block cb{test_a_env, test_a, variance_env, variance,
                          math_env,   math,   test_b,       test_b_env};
  const statistics st = resolve_statistics(cb);
  const bool raw_levels = selects_raw(value_kind);

  const R_xlen_t nrow = (R_xlen_t)g.total_windows;
  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, (int)nrow, record_columns));
  double* out = REAL(result);

  R_xlen_t r = 0;
  int64_t chr_first_bin = 0;
  for (int64_t j = 0; j < g.n_chr; ++j) {
    const double len = g.lengths[j];
    const char* name = R_CHAR(STRING_ELT(g.names, j));
    const int64_t windows = window_count(len, t.step);
    for (int64_t k = 0; k < windows; ++k, ++r) {
      if (r % interrupt_interval == interrupt_interval - 1) R_CheckUserInterrupt();
      const window w = window_at(t, len, k);
      Rprintf("%s start: %i stop: %i (chromosome length: %i)     \r ", name, (int)w.start,
              (int)w.stop, (int)len);
      record_row row{out, nrow, r};
      row[col_chr] = (double)(j + 1);
      row[col_start] = w.start;
      row[col_stop] = w.stop;
      fill_record(s, chr_first_bin + w.first_bin, (int)w.bins, raw_levels, st, row);
    }
    Rprintf("\n");
    chr_first_bin += chromosome_bins(len, bin_size);
  }
  Rf_unprotect(1);
  return result;
}
