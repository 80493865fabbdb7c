#include "tolvar.h"
#include "windows/bins.h"
#include "windows/record.h"

using namespace tolvar;

namespace {

struct roi_layout {
  real_matrix rois;
  const double* chr_ids;
  R_xlen_t n_chr;
  const int* chr_offsets;
  R_xlen_t n_offsets;
  int bin_size;
  const double* genome_pos;
  R_xlen_t n_pos;
};

// A region's coordinates as integers; a coordinate that is no 32-bit integer
// leaves the region unanalysed.
struct region_coords {
  int start = 0;
  int stop = 0;
  bool start_ok;
  bool stop_ok;
  bool analysable;
};

region_coords coords_of(const roi_layout& g, R_xlen_t k) {
  region_coords c;
  c.start_ok = truncate_to_int(g.rois.at(k, 1), &c.start);
  c.stop_ok = truncate_to_int(g.rois.at(k, 2), &c.stop);
  c.analysable = !R_IsNA(g.rois.at(k, 0)) && c.start_ok && c.stop_ok && c.start < c.stop;
  return c;
}

// Bin range of an analysable region, or an R error naming its row. Every index
// is checked before it is read, so a region outside the genome set is refused
// instead of read past the end of a vector.
void region_bins(const roi_layout& g, R_xlen_t k, int start, int stop, R_xlen_t series_len,
                 int64_t* first, int64_t* last) {
  const double chr = g.rois.at(k, 0);
  const int64_t j = find_chromosome(g.chr_ids, g.n_chr, chr);
  if (j == g.n_chr) {
    Rf_error("roiprofile: the chromosome %g of row %.0f of `rois` is not in `chr_ids`", chr,
             (double)k + 1);
  }
  if (j > g.n_offsets) {
    Rf_error("roiprofile: `chr_offsets` has %.0f values, too few for chromosome %.0f of `chr_ids`",
             (double)g.n_offsets, (double)j + 1);
  }
  const int64_t offset = j == 0 ? 0 : g.chr_offsets[j - 1];
  const region_fit fit =
      align_region(offset, start, stop, g.bin_size, g.genome_pos, g.n_pos, first, last);
  if (fit != region_fit::inside || *last >= series_len || *last >= INT32_MAX) {
    Rf_error("roiprofile: region %d to %d of row %.0f of `rois` lies outside the %.0f bins of "
             "the genome set",
             start, stop, (double)k + 1, (double)(series_len < g.n_pos ? series_len : g.n_pos));
  }
}

}  // namespace

TOLVAR_EXPORT SEXP roiprofile(SEXP aux_values, SEXP value_kind, SEXP rois, SEXP chr_offsets,
                              SEXP set1, SEXP set2, SEXP test_a_env, SEXP test_a,
                              SEXP variance_env, SEXP variance, SEXP math_env, SEXP math,
                              SEXP test_b, SEXP test_b_env, SEXP chr_ids) {
  roi_layout g;
  g.bin_size = bin_size_of(set1, "roiprofile", "set1");
  g.chr_offsets = integer_arg(chr_offsets, "roiprofile", "chr_offsets");
  g.n_offsets = Rf_xlength(chr_offsets);
  g.chr_ids = real_arg(chr_ids, "roiprofile", "chr_ids");
  g.n_chr = Rf_xlength(chr_ids);
  SEXP pos = slot(set1, "genome_pos");
  g.genome_pos = real_arg(pos, "roiprofile", "genome_pos of set1");
  g.n_pos = Rf_xlength(pos);
  g.rois = real_matrix_arg(rois, "roiprofile", "rois", 3);
  const R_xlen_t n = g.rois.nrow;

  // Check every region before the first closure runs: a bad row fails the call
  // at once rather than after hours of work on the rows before it.
  read_series(set1, set2, aux_values, 0, "roiprofile");
  const R_xlen_t series_len = series_length(set1, set2, aux_values);
  for (R_xlen_t k = 0; k < n; ++k) {
    const region_coords c = coords_of(g, k);
    int64_t first, last;
    if (c.analysable) region_bins(g, k, c.start, c.stop, series_len, &first, &last);
  }

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, (int)n, record_columns));
  double* out = REAL(result);
  for (R_xlen_t k = 0; k < n; ++k) {
    Rprintf("Analysed %i / %i \r", (int)k, (int)n);
    const region_coords c = coords_of(g, k);
    record_row row{out, n, k};
    row[col_chr] = g.rois.at(k, 0);
    row[col_start] = c.start_ok ? c.start : NA_REAL;
    row[col_stop] = c.stop_ok ? c.stop : NA_REAL;
    if (!c.analysable) {
      for (int col = col_bins; col < record_columns; ++col) row[col] = NA_REAL;
      continue;
    }
    int64_t first, last;
    region_bins(g, k, c.start, c.stop, series_len, &first, &last);
    calculate(aux_values, value_kind, result, (int)k, set1, set2, (int)first, (int)last,
              test_a_env, test_a, variance_env, variance, math_env, math, test_b, test_b_env);
  }
  Rprintf("Analysed %i / %i \r", (int)n, (int)n);
  Rprintf("\n");
  release_statistics();
  Rf_unprotect(1);
  return result;
}
