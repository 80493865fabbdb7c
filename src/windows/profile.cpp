#include <climits>
#include <cstring>

#include "tolvar.h"
#include "windows/bins.h"
#include "base/progress_text.h"
#include "windows/record.h"
#include "windows/profile.h"
#include "windows/rows.h"
#include "host/progress.h"

using namespace tolvar;

namespace {

// What the call knows of a chromosome, read once before any R code runs: a
// closure may change the genome set's vectors in place, and every size
// below has been checked against the result and the series.
struct chromosome {
  // Checked to lie in 0 to INT_MAX, so the casts to int in the progress text are in range.
  double length;
  int64_t number;  // place among all chromosomes, empty ones included, from 1
  int64_t windows;
  // Strictly increasing along the array, since a chromosome is kept only when it has a window;
  // chromosome_of searches on this.
  int64_t first_row;
  int64_t first_bin;  // global index of its first bin
  const char* name;   // R_alloc copy
  size_t name_len;
  int64_t newlines_after;  // after its last window: its own and those of empty chromosomes next
};

struct genome_layout {
  chromosome* chr;       // the chromosomes with windows, in genome order
  int64_t n_chr;         // of them
  int64_t leading_newlines;  // of empty chromosomes before the first with windows
  int64_t total_bins;
  int64_t total_windows;
  size_t longest_name;
  int64_t most_newlines;
};

// One pass with running totals. With bins of 10, a step of 20 and lengths 100, 0 and 45, the kept
// chromosomes are numbers 1 and 3, with 5 and 3 windows, first rows 0 and 5, and first bins 0 and
// 10; the empty one adds a second newline after the first.
genome_layout read_layout(SEXP set1, const window_tiling& t) {
  genome_layout g{};
  SEXP lengths_vec = slot(set1, "chr_lengths");
  const double* lengths = real_arg(lengths_vec, "profile", "chr_lengths of set1");
  const int64_t n = Rf_xlength(lengths_vec);
  SEXP names = slot(set1, "chr_names");
  if (TYPEOF(names) != STRSXP || Rf_xlength(names) < n) {
    Rf_error("profile: `chr_names` of `set1` must be a character vector with a name for each of "
             "the %.0f chromosomes",
             (double)n);
  }
  g.chr = (chromosome*)R_alloc((size_t)(n > 0 ? n : 1), sizeof(chromosome));
  for (int64_t j = 0; j < n; ++j) {
    const double len = lengths[j];
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(len >= 0.0 && len <= INT_MAX)) {
      Rf_error("profile: `chr_lengths` of `set1` must be finite, at least 0 and at most %d; "
               "chromosome %.0f has %g",
               INT_MAX, (double)j + 1, len);
    }
    const int64_t windows = window_count(len, t.step);
    if (windows == 0) {
      if (g.n_chr == 0) {
        ++g.leading_newlines;
      } else {
        ++g.chr[g.n_chr - 1].newlines_after;
      }
    } else {
      chromosome& c = g.chr[g.n_chr++];
      c.length = len;
      c.number = j + 1;
      c.windows = windows;
      c.first_row = g.total_windows;
      c.first_bin = g.total_bins;
      const char* name = R_CHAR(STRING_ELT(names, j));
      c.name_len = std::strlen(name);
      char* copy = R_alloc(c.name_len + 1, 1);
      std::memcpy(copy, name, c.name_len + 1);
      c.name = copy;
      c.newlines_after = 1;
      if (c.name_len > g.longest_name) g.longest_name = c.name_len;
    }
    // Counted for chromosomes without windows as well: a length of 0.5 gives no window but still
    // takes up one bin, which shifts the first bin of those after it.
    g.total_bins += chromosome_bins(len, t.bin_size);
    g.total_windows += windows;
  }
  for (int64_t j = 0; j < g.n_chr; ++j)
    if (g.chr[j].newlines_after > g.most_newlines) g.most_newlines = g.chr[j].newlines_after;
  // Must precede the allocation, where the row count is narrowed to int.
  if (g.total_windows > INT_MAX) {
    Rf_error("profile: the genome gives %.0f windows, more than a matrix can hold",
             (double)g.total_windows);
  }
  return g;
}

// The layout of chromosome `number` alone (from 1, as in the genome set),
// laid out as the genome set of that chromosome would be: its rows from 0,
// numbered and binned as they are in the whole set, whose series stay where
// they are. A chromosome without windows leaves no rows.
void keep_chromosome(genome_layout* g, int64_t number) {
  int64_t at = -1;
  for (int64_t j = 0; j < g->n_chr; ++j)
    if (g->chr[j].number == number) at = j;
  if (at < 0) {
    g->n_chr = 0;
    g->leading_newlines = 1;
    g->total_windows = 0;
    g->longest_name = 0;
    g->most_newlines = 0;
    return;
  }
  g->chr[0] = g->chr[at];
  g->n_chr = 1;
  g->leading_newlines = 0;
  g->chr[0].first_row = 0;
  g->chr[0].newlines_after = 1;
  g->total_windows = g->chr[0].windows;
  g->longest_name = g->chr[0].name_len;
  g->most_newlines = 1;
}

// What the callbacks receive as `ctx`, through a const pointer. It lives in raw R_alloc memory
// with no constructor run, so a new field holds garbage until profile_rows assigns it.
struct profile_job {
  genome_layout g;
  window_tiling t;
  record_series s;
  statistics st;
  native_plan plan;
  record_rules rules;
  double* out;
  int64_t nrow;
};

// The chromosome of row r.
const chromosome& chromosome_of(const genome_layout& g, int64_t r) {
  // Finds the last chromosome whose first row is at or below r. Needs at least one kept
  // chromosome, which the existence of a row implies.
  int64_t lo = 0, hi = g.n_chr - 1;
  while (lo < hi) {
    // Rounded up because `lo = mid` must make progress: with lo 0 and hi 1, rounding down would
    // give mid 0 and could loop forever.
    const int64_t mid = (lo + hi + 1) / 2;
    if (g.chr[mid].first_row <= r) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return g.chr[lo];
}

struct placed_window {
  const chromosome* chr;
  window w;
};

// In the layout example of read_layout, with a width of 40, row 6 is window 1 of chromosome 3:
// start 21, stop clipped from 60 to 45, 3 bins from bin 2 of the chromosome, which is global bin
// 12.
placed_window place(const profile_job& job, int64_t r) {
  const chromosome& c = chromosome_of(job.g, r);
  return placed_window{&c, window_at(job.t, c.length, r - c.first_row)};
}

size_t progress_line(const void* ctx, int64_t r, char* p) {
  const profile_job& job = *(const profile_job*)ctx;
  const placed_window pw = place(job, r);
  // "%s start: %i stop: %i (chromosome length: %i)     \r "
  size_t k = put_bytes(p, pw.chr->name, pw.chr->name_len);
  k += put_text(p + k, " start: ");
  k += put_int(p + k, (int)pw.w.start);
  k += put_text(p + k, " stop: ");
  k += put_int(p + k, (int)pw.w.stop);
  k += put_text(p + k, " (chromosome length: ");
  k += put_int(p + k, (int)pw.chr->length);
  k += put_text(p + k, ")     \r ");
  return k;
}

// An upper bound: each sizeof also counts the terminating zero, and the three numbers are start,
// stop and chromosome length. Text added to progress_line must be added here too.
constexpr size_t line_bytes_beside_name = sizeof(" start: ") + sizeof(" stop: ") +
                                          sizeof(" (chromosome length: ") + sizeof(")     \r ") +
                                          3 * int_text_bytes;

// Writes nothing except after a chromosome's last row; the count never exceeds `most_newlines`,
// the bound given to the walk.
size_t chromosome_end(const void* ctx, int64_t r, char* p) {
  const profile_job& job = *(const profile_job*)ctx;
  const chromosome& c = chromosome_of(job.g, r);
  if (r != c.first_row + c.windows - 1) return 0;
  std::memset(p, '\n', (size_t)c.newlines_after);
  return (size_t)c.newlines_after;
}

// Writes the three leading columns, which fill_columns leaves alone.
record_row head_of_row(const profile_job& job, int64_t r, const placed_window& pw) {
  record_row row{job.out, job.nrow, r};
  row[col_chr] = (double)pw.chr->number;
  row[col_start] = pw.w.start;
  row[col_stop] = pw.w.stop;
  return row;
}

// False means the row is unfinished and has to be filled by r_row, which places the same window
// and overwrites the same columns.
bool native_row(const void* ctx, int64_t r, native::scratch* s) {
  const profile_job& job = *(const profile_job*)ctx;
  const placed_window pw = place(job, r);
  return native_record(job.plan, pw.chr->first_bin + pw.w.first_bin, (int)pw.w.bins, s,
                       head_of_row(job, r, pw));
}

void r_row(const void* ctx, int64_t r) {
  const profile_job& job = *(const profile_job*)ctx;
  const placed_window pw = place(job, r);
  fill_record(job.s, pw.chr->first_bin + pw.w.first_bin, (int)pw.w.bins, job.rules, job.st,
              head_of_row(job, r, pw));
}

size_t no_text(const void*, int64_t, char*) { return 0; }

// `given`: R's choice of statistics and threads, or null to ask R for it once
// the call has read what it reads of the genome set (asking may run R code,
// a promise in an environment of the block, which could change the set).
// `quiet`: the caller discards the console for the call anyway, so the
// progress text is not made at all (a genome of 12 million windows makes
// 750 MB of it). `only`: 0, or the one chromosome (from 1) whose rows are
// made. Everything else is the same.
SEXP profile_rows(const record_rules& rules, SEXP aux_values, SEXP window_step, SEXP window_width,
                  SEXP set1, SEXP set2, const callback_block& cb, const statistics_choice* given,
                  bool quiet, SEXP progress, SEXP env, int64_t only) {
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
  profile_job* job = (profile_job*)R_alloc(1, sizeof(profile_job));
  job->t = make_tiling(bin_size, width, step);
  job->g = read_layout(set1, job->t);
  if (only > 0) keep_chromosome(&job->g, only);
  int protected_count = 0;
  job->s = series_of(
      read_series(set1, set2, aux_values, job->g.total_bins, "profile", &protected_count));
  job->rules = rules;
  const statistics_choice choice = given != nullptr ? *given : ask_r(cb);
  job->st = statistics_of(cb, choice.codes, job->t.wbins);
  job->plan = plan_of(job->s, job->rules, job->st);

  job->nrow = job->g.total_windows;
  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, (int)job->nrow, record_columns));
  ++protected_count;
  job->out = REAL(result);

  if (!quiet)
    for (int64_t k = 0; k < job->g.leading_newlines; ++k) Rprintf("\n");
  row_walk w;
  w.nrow = job->nrow;
  w.ctx = job;
  w.before = quiet ? no_text : progress_line;
  w.after = quiet ? no_text : chromosome_end;
  w.max_before = quiet ? 0 : job->g.longest_name + line_bytes_beside_name;
  w.max_after = quiet ? 0 : (size_t)job->g.most_newlines;
  w.native = native_row;
  w.in_r = r_row;
  w.all_native = all_native(job->st, job->s.raw2 != nullptr);
  w.max_bins = uses_rank_test(job->st) ? job->t.wbins : 0;
  SEXP stopped = watch_progress(&w, progress, env, &protected_count);
  if (!walk_rows(w, choice.threads)) return stopped_call(stopped, w, protected_count);

  Rf_unprotect(protected_count);
  return result;
}

}  // namespace

TOLVAR_EXPORT SEXP profile(SEXP value_kind, SEXP aux_values, SEXP window_step, SEXP window_width,
                           SEXP set1, SEXP set2, SEXP test_a_env, SEXP test_a, SEXP variance_env,
                           SEXP variance, SEXP math_env, SEXP math, SEXP test_b, SEXP test_b_env) {
  require_math(math);
  const callback_block cb{test_a_env, test_a, variance_env, variance,
                          math_env,   math,   test_b,       test_b_env};
  return profile_rows(record_rules{selects_raw(value_kind), 0.0}, aux_values, window_step, window_width, set1, set2,
                      cb, nullptr, false, R_NilValue, R_NilValue, 0);
}

SEXP profile_run(SEXP set1, SEXP set2, SEXP aux_values, SEXP window_width, SEXP window_step,
                 SEXP raw_levels, SEXP untested, SEXP math, SEXP variance, SEXP test_a,
                 SEXP test_b, SEXP envir, SEXP codes, SEXP threads, SEXP quiet,
                 SEXP progress, SEXP progress_env, SEXP chromosome) {
  const char* entry = "profile_run";
  const int only = integer_scalar(chromosome, entry, "chromosome");
  if (only < 0) Rf_error("%s: `chromosome` must be 0 (all) or a chromosome's number, not %d", entry, only);
  check_progress_args(progress, progress_env, entry);
  require_math(math);
  const bool raw = flag_arg(raw_levels, entry, "raw_levels");
  const bool silent = flag_arg(quiet, entry, "quiet");
  const statistics_choice choice = read_choice(codes, threads, entry);
  const callback_block cb{envir, test_a, envir, variance, envir, math, test_b, envir};
  const record_rules rules{raw, untested_arg(untested, entry)};
  return profile_rows(rules, aux_values, window_step, window_width, set1, set2, cb, &choice,
                      silent, progress, progress_env, only);
}
