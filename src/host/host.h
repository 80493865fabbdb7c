// The frame every entry point goes through: argument readers, the callback
// protocol and genome-set access. Nothing here knows about windows, regions or
// overlaps.
//
// Everything declared here may call into R, and R reports errors by longjmp.
// Callers therefore keep only trivially destructible objects alive across these
// calls (plain structs, raw pointers, SEXPs).
#ifndef TOLVAR_HOST_H
#define TOLVAR_HOST_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>

#include "stats/stats.h"

// Only the six entry points are visible; the package builds with
// -fvisibility=hidden.
#define TOLVAR_EXPORT extern "C" __attribute__((visibility("default")))

namespace tolvar {

// ---------------------------------------------------------------------------
// Argument readers. Each raises an R error that names the entry point and the
// argument, so a wrong call from R never reads outside an object.

// Data of a double vector holding at least `min_len` values.
const double* real_arg(SEXP x, const char* entry, const char* arg, R_xlen_t min_len = 0);
double* real_arg_mut(SEXP x, const char* entry, const char* arg, R_xlen_t min_len = 0);

// Data of an integer vector holding at least `min_len` values.
const int* integer_arg(SEXP x, const char* entry, const char* arg, R_xlen_t min_len = 0);

// A double matrix (an integer dim attribute of length 2, neither entry NA or
// negative, whose product is the length) with at least `min_cols` columns.
struct real_matrix {
  const double* data;
  R_xlen_t nrow;
  R_xlen_t ncol;
  double at(R_xlen_t row, R_xlen_t col) const { return data[row + col * nrow]; }
};
real_matrix real_matrix_arg(SEXP x, const char* entry, const char* arg, R_xlen_t min_cols);

// Rf_asInteger, refusing NA.
int integer_scalar(SEXP x, const char* entry, const char* arg);

// TRUE or FALSE, as a logical vector of length 1.
bool flag_arg(SEXP x, const char* entry, const char* arg);

// What the test columns of a row hold when its tests are not run: 0, as the
// entry points write it, or NA.
double untested_arg(SEXP x, const char* entry);

// Settings passed by name: a list whose names are exactly `names` (n of
// them), each once, in any order. Fills out[k] with the element named
// names[k]. A missing, unknown or repeated name is an error naming it, so a
// setting misspelt in R never falls back to a default here.
// The names from n_required on may be left out; their out[k] is then R_NilValue.
void named_settings(SEXP list, const char* const* names, int n, SEXP* out, const char* entry,
                    const char* arg, int n_required = -1);

// Setting readers over an element found by named_settings: a whole number
// from lo to hi, a flag (TRUE or FALSE), and the index in `choices` (n of
// them) of a single string.
int64_t whole_setting(SEXP x, int64_t lo, int64_t hi, const char* entry, const char* name);
bool flag_setting(SEXP x, const char* entry, const char* name);
int choice_setting(SEXP x, const char* const* choices, int n, const char* entry,
                   const char* name);

// value_kind: exactly 1 selects the raw series, anything else (NA included)
// the normalised one.
inline bool selects_raw(SEXP value_kind) { return Rf_asReal(value_kind) == 1.0; }

// aux_values is absent only when it is R's NULL itself.
inline bool is_absent(SEXP aux_values) { return aux_values == R_NilValue; }

// Any S4 object is a second set; NULL, NA, FALSE or a plain vector is none.
inline bool is_present_set(SEXP set2) { return Rf_isS4(set2); }

// The library's one error of its own.
inline void require_math(SEXP math) {
  if (!Rf_isFunction(math)) Rf_error("math should be function");
}

// ---------------------------------------------------------------------------
// Genome sets. Any S4 object with the needed slots serves; no class is checked.

SEXP slot(SEXP object, const char* name);

// The per-bin series of one set (and the caller's optional aux values), checked
// to be double vectors of at least `nbins` values. Pointers are null where a
// series is not read (no second set, no aux values). Every slot vector read is
// protected (added to *protected_count): a closure may replace a slot of the
// object, or the object may be an environment whose attributes serve as
// slots, and the data must stay valid for the whole call all the same.
struct series_set {
  const double* cf;     // genome_CF of set1
  const double* raw1;   // genome_raw of set1
  const double* norm1;  // genome_norm of set1
  const double* aux;    // aux_values, or null
  const double* raw2;   // genome_raw of set2, or null
  const double* norm2;  // genome_norm of set2, or null
  R_xlen_t length;      // shortest of the series read
};
series_set read_series(SEXP set1, SEXP set2, SEXP aux_values, R_xlen_t nbins, const char* entry,
                       int* protected_count);

// bin_size slot of a set, at least 1.
int bin_size_of(SEXP set, const char* entry, const char* set_name);

// ---------------------------------------------------------------------------
// The callback protocol.

// The eight consecutive arguments shared by profile, roiprofile and calculate,
// in their order of the call.
struct callback_block {
  SEXP test_a_env;
  SEXP test_a;
  SEXP variance_env;
  SEXP variance;
  SEXP math_env;
  SEXP math;
  SEXP test_b;
  SEXP test_b_env;
};

// How a statistic is obtained. R decides (statistics_codes() in the package's
// R code) and hands the library one code per statistic; these are its values.
// A closure is always evaluated; the others are computed natively wherever
// the result is certain to be R's own, and evaluated otherwise.
enum class stat_kind {
  closure = 0,
  base_mean = 1,
  stats_var = 2,
  stats_t_test = 3,
  stats_wilcox_test = 4,    // warns about ties as R does
  tolvar_wilcox_quiet = 5,  // wilcox_test_quiet(): the same without that warning
  tolvar_wilcox_normal = 6  // wilcox_test_normal(): exact = FALSE
};

struct statistic {
  SEXP fn;
  SEXP env;
  stat_kind kind;
  native::scratch* scratch;  // R's thread's tables for a rank test, or null
};

struct statistics {
  statistic math;
  statistic variance;
  statistic test_a;
  statistic test_b;
};

// Whether the statistic is computed natively for every row it can be.
inline bool is_native(const statistic& s) { return s.kind != stat_kind::closure; }

// Whether a row never needs R: every statistic the row evaluates is native.
inline bool all_native(const statistics& st, bool two_sets) {
  return is_native(st.math) && is_native(st.variance) &&
         (!two_sets || (is_native(st.test_a) && is_native(st.test_b)));
}

bool is_rank_test(stat_kind k);

// What R decided for a call: the codes of math, variance, test_a and test_b,
// and the number of threads.
struct statistics_choice {
  int codes[4];
  int threads;
};

// The choice of the package's R code for the callback block of a raw entry
// point, asked of R through its API. Everything is a closure on one thread
// when the package's namespace is not loaded or gives no usable answer; an
// error or an interrupt while R answers is raised as R raises it.
statistics_choice ask_r(const callback_block& cb);

// The codes a registered routine was given, checked: an integer vector of the
// four codes, each one its role allows.
statistics_choice read_choice(SEXP codes, SEXP threads, const char* entry);

// The statistics of a call from R's codes. `max_bins`: the most bins a row of
// the call can have, which sizes the tables of the exact rank tests (R_alloc
// memory, kept for the call).
statistics statistics_of(const callback_block& cb, const int codes[4], int64_t max_bins);

// A thread's own tables for the rank tests of a call, in R_alloc memory:
// exact counts for samples of up to `max_bins` values (none above 49) and room
// to sort `pooled_cap` values. The binomial coefficients of `like`, when
// given, are shared: they are only read.
native::scratch* new_scratch(int64_t max_bins, int64_t pooled_cap,
                             const native::scratch* like = nullptr);

// The values of one series over a row's bins, with the R vector that carries
// them to closures allocated only when a closure needs it. `vec` stays
// protected until the row is finished; `protected_count` is the row's tally.
struct working_vector {
  const double* values;  // first value of the row in the series
  int n;
  SEXP vec;  // R_NilValue until materialised
};

inline working_vector make_working(const double* values, int n) {
  return working_vector{values, n, R_NilValue};
}

// One-vector summary (math, variance): the double the statistic yields.
double summarise(const statistic& stat, working_vector& v, int* protected_count);

// Two-sample test: the third element of the list the test returns, as a double.
double two_sample(const statistic& stat, working_vector& x, working_vector& y,
                  int* protected_count, const char* test_name);

// Evaluates a closure on one vector and converts the value with Rf_asReal.
double eval_summary(SEXP fn, SEXP env, SEXP values);

// Evaluates a two-sample test and returns its p-value (element 3 of the list).
double eval_test(SEXP fn, SEXP env, SEXP x, SEXP y, const char* test_name);

// ---------------------------------------------------------------------------
// The console.

// Progress text gathered in R_alloc memory and handed to Rprintf in large
// pieces. The console receives the same bytes as from one Rprintf per line, in
// the same order relative to everything else, provided the buffer is flushed
// before any R code runs: closures, warnings, errors, interrupt checks.
struct console_buffer {
  char* buf;
  size_t used;
  size_t cap;
};
console_buffer new_console_buffer(size_t cap);
void flush(console_buffer* b);
// Room for `n` more bytes, flushing first when they do not fit.
char* reserve(console_buffer* b, size_t n);
inline void commit(console_buffer* b, size_t n) { b->used += n; }
void append(console_buffer* b, const char* text, size_t n);

}  // namespace tolvar

#endif
