#include <cmath>

#include "tolvar.h"
#include "windows/bins.h"
#include "base/progress_text.h"
#include "windows/profile.h"
#include "windows/record.h"
#include "windows/rows.h"
#include "host/progress.h"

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

// What the call needs of a region, worked out before any R code runs: a
// closure may change `rois`, `chr_ids`, `chr_offsets` or `genome_pos` in place.
struct region {
  double chr;
  double start;  // the truncated coordinates, NA where there are none
  double stop;
  int64_t first;  // bin range of an analysed region
  int64_t last;
  bool analysed;
};

struct roi_job {
  region* regions;
  int64_t n;
  char total[int_text_bytes + 1];
  size_t total_len;
  record_series s;
  statistics st;
  native_plan plan;
  record_rules rules;
  SEXP math;
  double* out;
};

size_t analysed_line(const void* ctx, int64_t k, char* p) {
  const roi_job& job = *(const roi_job*)ctx;
  // "Analysed %i / %i \r"
  size_t n = put_text(p, "Analysed ");
  n += put_int(p + n, (int)k);
  n += put_text(p + n, " / ");
  n += put_bytes(p + n, job.total, job.total_len);
  n += put_text(p + n, " \r");
  return n;
}

constexpr size_t analysed_line_bytes = sizeof("Analysed ") + sizeof(" / ") + sizeof(" \r") +
                                       2 * int_text_bytes;

size_t no_text(const void*, int64_t, char*) { return 0; }

// Columns 0 to 2, and NA in the others of a region that is not analysed.
record_row head_of_row(const roi_job& job, int64_t k) {
  const region& g = job.regions[k];
  record_row row{job.out, job.n, k};
  row[col_chr] = g.chr;
  row[col_start] = g.start;
  row[col_stop] = g.stop;
  if (!g.analysed) {
    const double na = native::na_real_value();
    for (int col = col_bins; col < record_columns; ++col) row[col] = na;
  }
  return row;
}

bool native_row(const void* ctx, int64_t k, native::scratch* s) {
  const roi_job& job = *(const roi_job*)ctx;
  const record_row row = head_of_row(job, k);
  const region& g = job.regions[k];
  if (!g.analysed) return true;
  return native_record(job.plan, g.first, (int)(g.last - g.first + 1), s, row);
}

void r_row(const void* ctx, int64_t k) {
  const roi_job& job = *(const roi_job*)ctx;
  const record_row row = head_of_row(job, k);
  const region& g = job.regions[k];
  if (!g.analysed) return;
  // As calculate() does for each region it is given.
  require_math(job.math);
  fill_record(job.s, g.first, (int)(g.last - g.first + 1), job.rules, job.st, row);
}

// The bin range R gave for row k of `bins` (first and last bin, from 0),
// checked against the series; false for a row R does not analyse (NA).
bool given_bins(const real_matrix& bins, R_xlen_t k, R_xlen_t series_len, int64_t* first,
                int64_t* last) {
  const double f = bins.at(k, 0), l = bins.at(k, 1);
  if (std::isnan(f) && std::isnan(l)) return false;
  if (!(f >= 0 && l >= f && l < (double)series_len && l - f < (double)INT32_MAX &&
        f == std::trunc(f) && l == std::trunc(l))) {
    Rf_error("roiprofile_run: row %.0f of `bins` (%g to %g) is no bin range within the %.0f bins "
             "of the genome set",
             (double)k + 1, f, l, (double)series_len);
  }
  *first = (int64_t)f;
  *last = (int64_t)l;
  return true;
}

// `given`, `quiet`, `progress` and `env` as for profile_rows(). `bins`, from
// the package's R, holds each region's bin range (R's rule, in R); R_NilValue
// for the entry point, which finds them from `chr_ids`, `chr_offsets` and the
// bins' positions.
SEXP roiprofile_rows(SEXP aux_values, const record_rules& rules, SEXP rois, SEXP chr_offsets, SEXP set1,
                     SEXP set2, const callback_block& cb, const statistics_choice* given,
                     SEXP chr_ids, SEXP bins, bool quiet, SEXP progress, SEXP env) {
  roi_layout g;
  const bool bins_given = bins != R_NilValue;
  g.bin_size = bin_size_of(set1, "roiprofile", "set1");
  if (!bins_given) {
    g.chr_offsets = integer_arg(chr_offsets, "roiprofile", "chr_offsets");
    g.n_offsets = Rf_xlength(chr_offsets);
    g.chr_ids = real_arg(chr_ids, "roiprofile", "chr_ids");
    g.n_chr = Rf_xlength(chr_ids);
    SEXP pos = slot(set1, "genome_pos");
    g.genome_pos = real_arg(pos, "roiprofile", "genome_pos of set1");
    g.n_pos = Rf_xlength(pos);
  }
  g.rois = real_matrix_arg(rois, "roiprofile", "rois", 3);
  const R_xlen_t n = g.rois.nrow;
  real_matrix ranges{nullptr, 0, 0};
  if (bins_given) {
    ranges = real_matrix_arg(bins, "roiprofile_run", "bins", 2);
    if (ranges.nrow != n) {
      Rf_error("roiprofile_run: `bins` has %.0f rows, `rois` %.0f", (double)ranges.nrow, (double)n);
    }
  }

  roi_job* job = (roi_job*)R_alloc(1, sizeof(roi_job));
  int protected_count = 0;
  const series_set series = read_series(set1, set2, aux_values, 0, "roiprofile", &protected_count);
  job->s = series_of(series);
  job->n = n;
  job->regions = (region*)R_alloc((size_t)(n > 0 ? n : 1), sizeof(region));
  // Every region is placed before the first closure runs: a bad row fails the
  // call at once rather than after hours of work on the rows before it.
  int64_t max_bins = 0;
  for (R_xlen_t k = 0; k < n; ++k) {
    const region_coords c = coords_of(g, k);
    region& r = job->regions[k];
    r.chr = g.rois.at(k, 0);
    r.start = c.start_ok ? c.start : NA_REAL;
    r.stop = c.stop_ok ? c.stop : NA_REAL;
    r.analysed = c.analysable;
    r.first = 0;
    r.last = -1;
    if (bins_given) {
      r.analysed = given_bins(ranges, k, series.length, &r.first, &r.last);
    } else if (c.analysable) {
      region_bins(g, k, c.start, c.stop, series.length, &r.first, &r.last);
    }
    if (r.analysed && r.last - r.first + 1 > max_bins) max_bins = r.last - r.first + 1;
  }
  job->total_len = put_int(job->total, (int)n);
  job->rules = rules;
  job->math = cb.math;
  const statistics_choice choice = given != nullptr ? *given : ask_r(cb);
  job->st = statistics_of(cb, choice.codes, max_bins);
  job->plan = plan_of(job->s, job->rules, job->st);

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, (int)n, record_columns));
  ++protected_count;
  job->out = REAL(result);

  row_walk w;
  w.nrow = n;
  w.ctx = job;
  w.before = quiet ? no_text : analysed_line;
  w.after = no_text;
  w.max_before = quiet ? 0 : analysed_line_bytes;
  w.max_after = 0;
  w.native = native_row;
  w.in_r = r_row;
  // calculate() tests `math` for each region it analyses: a call whose math is
  // no function fails at its first analysed region, in R.
  w.all_native = Rf_isFunction(cb.math) && all_native(job->st, job->s.raw2 != nullptr);
  w.max_bins = uses_rank_test(job->st) ? max_bins : 0;
  SEXP stopped = watch_progress(&w, progress, env, &protected_count);
  if (!walk_rows(w, choice.threads)) return stopped_call(stopped, w, protected_count);

  if (!quiet) {
    Rprintf("Analysed %i / %i \r", (int)n, (int)n);
    Rprintf("\n");
  }
  Rf_unprotect(protected_count);
  return result;
}

}  // namespace

TOLVAR_EXPORT SEXP roiprofile(SEXP aux_values, SEXP value_kind, SEXP rois, SEXP chr_offsets,
                              SEXP set1, SEXP set2, SEXP test_a_env, SEXP test_a,
                              SEXP variance_env, SEXP variance, SEXP math_env, SEXP math,
                              SEXP test_b, SEXP test_b_env, SEXP chr_ids) {
  // No test of math here: the first region analysed raises its error.
  const callback_block cb{test_a_env, test_a, variance_env, variance,
                          math_env,   math,   test_b,       test_b_env};
  return roiprofile_rows(aux_values, record_rules{selects_raw(value_kind), 0.0}, rois, chr_offsets, set1, set2, cb,
                         nullptr, chr_ids, R_NilValue, false, R_NilValue, R_NilValue);
}

SEXP roiprofile_run(SEXP set1, SEXP set2, SEXP aux_values, SEXP rois, SEXP bins,
                    SEXP raw_levels, SEXP untested, SEXP math, SEXP variance, SEXP test_a,
                    SEXP test_b, SEXP envir, SEXP codes, SEXP threads, SEXP quiet, SEXP progress,
                    SEXP progress_env) {
  const char* entry = "roiprofile_run";
  check_progress_args(progress, progress_env, entry);
  const bool raw = flag_arg(raw_levels, entry, "raw_levels");
  const bool silent = flag_arg(quiet, entry, "quiet");
  const statistics_choice choice = read_choice(codes, threads, entry);
  const callback_block cb{envir, test_a, envir, variance, envir, math, test_b, envir};
  const record_rules rules{raw, untested_arg(untested, entry)};
  if (TYPEOF(bins) != REALSXP) Rf_error("%s: `bins` must be a double matrix", entry);
  return roiprofile_rows(aux_values, rules, rois, R_NilValue, set1, set2, cb, &choice, R_NilValue,
                         bins, silent, progress, progress_env);
}
