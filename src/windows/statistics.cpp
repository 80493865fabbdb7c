// Each statistic of a row through its native kernel where the result is
// certain to be R's own, else through the caller's closure.
#include <cstring>
#include <initializer_list>

#include "windows/statistics.h"
#include <Rmath.h>

namespace tolvar {

namespace {

// Caches the R copy in `v.vec`, so a later closure on the same row gets the same vector instead of
// a new one. The protection outlives this function: the caller unprotects `*protected_count`
// objects once the row is finished.
SEXP materialise(working_vector& v, int* protected_count) {
  if (v.vec == R_NilValue) {
    v.vec = Rf_protect(Rf_allocVector(REALSXP, v.n));
    ++*protected_count;
    // A zero-length R vector has no storage to point at, so an empty row copies nothing.
    if (v.n > 0) std::memcpy(REAL(v.vec), v.values, sizeof(double) * (size_t)v.n);
  }
  return v.vec;
}

// The pooled samples of a Wilcoxon test fit here for windows of ordinary
// size; larger regions take transient R memory, released at once.
constexpr int wilcox_stack_values = 512;

}  // namespace

// Must agree with the rank cases of two_sample: statistics_of gives tables only to kinds accepted
// here, and two_sample dereferences them without a null check.
bool is_rank_test(stat_kind k) {
  return k == stat_kind::stats_wilcox_test || k == stat_kind::tolvar_wilcox_quiet ||
         k == stat_kind::tolvar_wilcox_normal;
}

// R_alloc belongs to R's thread, so walk_rows makes every worker's tables before it starts the
// threads.
native::scratch* new_scratch(int64_t max_bins, int64_t pooled_cap, const native::scratch* like) {
  native::scratch* s = (native::scratch*)R_alloc(1, sizeof(native::scratch));
  s->pooled_cap = pooled_cap;
  s->pooled = pooled_cap > 0 ? (double*)R_alloc((size_t)pooled_cap, sizeof(double)) : nullptr;
  s->kept = (native::exact_p_values*)R_alloc(1, sizeof(native::exact_p_values));
  native::clear(s->kept);
  s->kept_normal = (native::normal_p_values*)R_alloc(1, sizeof(native::normal_p_values));
  native::clear(s->kept_normal);
  // Clamped to 0..49: 200 bins give max_n 49 and 50 x 50 entries, while 0 or fewer give max_n 0
  // and a single entry.
  const int max_n = (int)(max_bins < 49 ? (max_bins < 0 ? 0 : max_bins) : 49);
  const int side = max_n + 1;
  const double* binom;
  // The row stride is max_n + 1, so coefficients can be shared only between tables of equal max_n.
  if (like != nullptr && like->table->max_n == max_n) {
    binom = like->table->binomial;
  } else {
    double* b = (double*)R_alloc((size_t)(side * side), sizeof(double));
    // Entry (m, n) is choose(m + n, n): with side 50, m = 2 and n = 3 put choose(5, 3) = 10 at
    // index 103.
    for (int m = 0; m <= max_n; ++m)
      for (int n = 0; n <= max_n; ++n) b[m * side + n] = Rf_choose((double)m + n, (double)n);
    binom = b;
  }
  int64_t* offset = (int64_t*)R_alloc((size_t)(side * side), sizeof(int64_t));
  const int64_t ncounts = native::wilcox_table_counts(max_n);
  double* counts = (double*)R_alloc((size_t)(ncounts > 0 ? ncounts : 1), sizeof(double));
  s->table = (native::wilcox_table*)R_alloc(1, sizeof(native::wilcox_table));
  native::init_wilcox_table(s->table, max_n, binom, offset, counts);
  return s;
}

statistics statistics_of(const callback_block& cb, const int codes[4], int64_t max_bins) {
  statistics s{};
  s.math = {cb.math, cb.math_env, (stat_kind)codes[0], nullptr};
  s.variance = {cb.variance, cb.variance_env, (stat_kind)codes[1], nullptr};
  s.test_a = {cb.test_a, cb.test_a_env, (stat_kind)codes[2], nullptr};
  s.test_b = {cb.test_b, cb.test_b_env, (stat_kind)codes[3], nullptr};
  native::scratch* tables = nullptr;
  for (statistic* t : {&s.test_a, &s.test_b}) {
    if (!is_rank_test(t->kind)) continue;
    // Both rank tests share one set of tables, made at the first that needs it. No sorting room is
    // reserved, as two_sample supplies its own on each call.
    if (tables == nullptr) tables = new_scratch(max_bins, 0);
    t->scratch = tables;
  }
  return s;
}

// If the closure raises an error, the jump skips Rf_unprotect and R restores its protection stack
// itself.
double eval_summary(SEXP fn, SEXP env, SEXP values) {
  SEXP call = Rf_protect(Rf_lang2(fn, values));
  double out = Rf_asReal(Rf_eval(call, env));
  Rf_unprotect(1);
  return out;
}

double eval_test(SEXP fn, SEXP env, SEXP x, SEXP y, const char* test_name) {
  SEXP call = Rf_protect(Rf_lang3(fn, x, y));
  SEXP res = Rf_eval(call, env);
  // The element is taken by position, whatever its name. A test returning plain 0.03 stops here
  // with "not double of length 1".
  if (TYPEOF(res) != VECSXP || Rf_xlength(res) < 3) {
    Rf_error("`%s` must return a list whose third element is the p-value, not %s of length %.0f",
             test_name, Rf_type2char(TYPEOF(res)), (double)Rf_xlength(res));
  }
  double out = Rf_asReal(VECTOR_ELT(res, 2));
  Rf_unprotect(1);
  return out;
}

// A kernel that returns false falls through to the closure, as does a kind without a kernel here.
double summarise(const statistic& stat, working_vector& v, int* protected_count) {
  double out;
  switch (stat.kind) {
    case stat_kind::base_mean:
      if (native::mean(v.values, v.n, &out)) return out;
      break;
    case stat_kind::stats_var:
      if (native::var(v.values, v.n, &out)) return out;
      break;
    default:
      break;
  }
  return eval_summary(stat.fn, stat.env, materialise(v, protected_count));
}

double two_sample(const statistic& stat, working_vector& x, working_vector& y,
                  int* protected_count, const char* test_name) {
  double out;
  switch (stat.kind) {
    case stat_kind::stats_t_test:
      if (native::t_test_p(x.values, x.n, y.values, y.n, &out)) return out;
      break;
    case stat_kind::stats_wilcox_test:
    case stat_kind::tolvar_wilcox_quiet:
    case stat_kind::tolvar_wilcox_normal: {
      double stack_scratch[wilcox_stack_values];
      const R_xlen_t pooled = (R_xlen_t)x.n + y.n;
      void* vmax = vmaxget();
      // A shallow copy: the count tables and kept p-values stay shared from row to row, and only
      // the sorting room is replaced for this call.
      native::scratch sc = *stat.scratch;
      sc.pooled_cap = pooled;
      // 250 + 250 values sort on the stack; 300 + 300 exceed 512 and take R memory, which vmaxset
      // gives back.
      sc.pooled = pooled <= wilcox_stack_values ? stack_scratch
                                                : (double*)R_alloc((size_t)pooled, sizeof(double));
      const native::wilcox_mode mode = stat.kind == stat_kind::tolvar_wilcox_normal
                                           ? native::wilcox_mode::normal
                                           : native::wilcox_mode::automatic;
      bool ties = false;
      const bool done = native::wilcox_test_p(x.values, x.n, y.values, y.n, mode, &sc, &out, &ties);
      vmaxset(vmax);
      if (done) {
        // As the closure does, after the p-value is known; with
        // options(warn = 2) this is R's error instead.
        if (ties && stat.kind == stat_kind::stats_wilcox_test)
          Rf_warning("cannot compute exact p-value with ties");
        return out;
      }
      // Ties found by a kernel that gave up are not reported here, since the closure now runs and
      // raises its own warnings.
      break;
    }
    default:
      break;
  }
  // Both vectors are protected before the call is built, and the row's other test reuses them if
  // it needs R too.
  SEXP xv = materialise(x, protected_count);
  SEXP yv = materialise(y, protected_count);
  return eval_test(stat.fn, stat.env, xv, yv, test_name);
}

}  // namespace tolvar
