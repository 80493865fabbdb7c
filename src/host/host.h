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
// Slot vectors belong to the call's arguments, so their data pointers stay valid
// for the whole call without protection.

SEXP slot(SEXP object, const char* name);

// The per-bin series of one set (and the caller's optional aux values), checked
// to be double vectors of at least `nbins` values. Pointers are null where a
// series is not read (no second set, no aux values).
struct series_set {
  const double* cf;     // genome_CF of set1
  const double* raw1;   // genome_raw of set1
  const double* norm1;  // genome_norm of set1
  const double* aux;    // aux_values, or null
  const double* raw2;   // genome_raw of set2, or null
  const double* norm2;  // genome_norm of set2, or null
};
series_set read_series(SEXP set1, SEXP set2, SEXP aux_values, R_xlen_t nbins, const char* entry);

// Shortest of the series that would be read; lets a caller check a bin range
// before touching it.
R_xlen_t series_length(SEXP set1, SEXP set2, SEXP aux_values);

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

// How a statistic is obtained. A closure is always evaluated. The standard R
// functions are recognised once per call, by identity with their namespace
// bindings at that moment and only where R's S3 dispatch on a plain double
// vector would reach their own default methods; they are computed natively
// wherever the result is certain to be R's own, and evaluated otherwise.
enum class stat_kind { closure, base_mean, stats_var, stats_t_test, stats_wilcox_test };

namespace native {
struct exact_p_values;
}

struct statistic {
  SEXP fn;
  SEXP env;
  stat_kind kind;
  native::exact_p_values* kept;  // a natively computed wilcox.test's table, or null
};

struct statistics {
  statistic math;
  statistic variance;
  statistic test_a;
  statistic test_b;
};

// `many_rows`: the call evaluates many rows (profile), so the exact p-values
// of wilcox.test are worth keeping for the whole call, in R_alloc memory.
statistics resolve_statistics(const callback_block& cb, bool many_rows = false);

// Frees the table of Wilcoxon counts that R's pwilcox builds for natively
// computed tests. It is kept from window to window, because building it costs
// far more than a test, and released at the end of profile and roiprofile.
void release_statistics();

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

}  // namespace tolvar

#endif
