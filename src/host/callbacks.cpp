#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/host.h"
#include <Rmath.h>

#include "stats/stats.h"

namespace tolvar {

namespace {

SEXP force(SEXP v) {
  if (TYPEOF(v) == PROMSXP) v = PRVALUE(v) == R_UnboundValue ? Rf_eval(v, R_BaseEnv) : PRVALUE(v);
  return v;
}

SEXP namespace_env(const char* ns) {
  return Rf_findVarInFrame(R_NamespaceRegistry, Rf_install(ns));
}

// The function bound to `sym` in the frame of `env`, with a lazy-load promise
// forced as R's lookup forces it, or R_UnboundValue.
SEXP function_in_frame(SEXP env, SEXP sym) {
  if (TYPEOF(env) != ENVSXP) return R_UnboundValue;
  SEXP f = force(Rf_findVarInFrame3(env, sym, TRUE));
  return Rf_isFunction(f) ? f : R_UnboundValue;
}

// A closure that R would run as it is: not traced (tracing makes it an S4
// object) and not flagged for debugging.
bool plain_closure(SEXP f) { return TYPEOF(f) == CLOSXP && !Rf_isS4(f) && !RDEBUG(f); }

// Whether S3 method lookup passes from the global environment straight to
// base, as R does unless told otherwise by this variable, which R reads the
// same way. Attached packages are then not searched for methods.
bool lookup_skips_search_path() {
  const char* v = std::getenv("_R_S3_METHOD_LOOKUP_BASEENV_AFTER_GLOBALENV_");
  if (v == nullptr) return true;
  for (const char* f : {"F", "False", "FALSE", "false"})
    if (std::strcmp(v, f) == 0) return false;
  return true;
}

// Whether a function other than `own` (R_UnboundValue: any function at all)
// is bound to `sym` where S3 dispatch from `callrho` can find it: the
// enclosures of `callrho` up to the global environment, then base, and the
// methods table of the generic's namespace. Dispatch stops at the first
// function it finds in that order; any function at all is on the safe side.
bool other_method(SEXP sym, SEXP own, SEXP callrho, SEXP table, bool skip_search_path) {
  for (SEXP env = callrho; env != R_EmptyEnv; env = ENCLOS(env)) {
    SEXP f = function_in_frame(env, sym);
    if (f != R_UnboundValue && f != own) return true;
    if (env == R_GlobalEnv && skip_search_path) break;
  }
  for (SEXP env : {R_BaseEnv, table}) {
    SEXP f = function_in_frame(env, sym);
    if (f != R_UnboundValue && f != own) return true;
  }
  return false;
}

// Whether UseMethod(generic), called from `callrho` on a plain double vector
// (implicit class "double", "numeric"), runs the default method of the
// generic's own namespace `ns` unchanged: no method for "double" or "numeric"
// is visible, and the default found is the namespace's.
bool dispatches_to_own_default(const char* generic, SEXP callrho, SEXP ns) {
  if (TYPEOF(callrho) != ENVSXP || TYPEOF(ns) != ENVSXP) return false;
  const size_t len = std::strlen(generic);
  char name[64];
  if (len + sizeof(".numeric") > sizeof(name)) return false;
  std::memcpy(name, generic, len);

  std::strcpy(name + len, ".default");
  SEXP default_sym = Rf_install(name);
  SEXP own = function_in_frame(ns, default_sym);
  if (!plain_closure(own)) return false;
  SEXP table = force(Rf_findVarInFrame3(ns, Rf_install(".__S3MethodsTable__."), TRUE));
  const bool skip = lookup_skips_search_path();

  for (const char* cls : {".double", ".numeric"}) {
    std::strcpy(name + len, cls);
    if (other_method(Rf_install(name), R_UnboundValue, callrho, table, skip)) return false;
  }
  return !other_method(default_sym, own, callrho, table, skip);
}

// The standard functions as bound in their namespaces at the start of a call,
// with the outcome of each dispatch check once it has been made.
struct standard_functions {
  SEXP base_ns;
  SEXP stats_ns;  // R_UnboundValue while stats is not loaded
  SEXP mean, var, t_test, wilcox_test;
  SEXP tolvar_ns;  // this package's namespace, once loaded
  SEXP wilcox_quiet, wilcox_normal;
  int mean_inside_stats = -1;    // t.test.default's mean(): -1 until checked
  int unique_inside_stats = -1;  // wilcox.test.default's unique()
};

SEXP binding(SEXP ns, const char* name) {
  SEXP f = function_in_frame(ns, Rf_install(name));
  // Wrappers, traced and S4 functions are other objects than these and take
  // the closure path, which is how a caller asks for it.
  return plain_closure(f) ? f : R_UnboundValue;
}

standard_functions find_standard_functions() {
  standard_functions f;
  f.base_ns = R_BaseNamespace;
  f.stats_ns = namespace_env("stats");
  f.mean = binding(f.base_ns, "mean");
  f.var = binding(f.stats_ns, "var");
  f.t_test = binding(f.stats_ns, "t.test");
  f.wilcox_test = binding(f.stats_ns, "wilcox.test");
  f.tolvar_ns = namespace_env("TOLVAR");
  f.wilcox_quiet = binding(f.tolvar_ns, "wilcox_test_quiet");
  f.wilcox_normal = binding(f.tolvar_ns, "wilcox_test_normal");
  return f;
}

bool checked_once(int* state, const char* generic, SEXP callrho, SEXP ns) {
  if (*state < 0) *state = dispatches_to_own_default(generic, callrho, ns);
  return *state != 0;
}

// The kind of a statistic: one of the standard functions, where the closure
// would reach the arithmetic that is computed natively, or closure.
stat_kind checked_kind(SEXP fn, SEXP env, standard_functions* f) {
  if (TYPEOF(env) != ENVSXP || fn == R_UnboundValue) return stat_kind::closure;
  if (fn == f->mean) {
    return dispatches_to_own_default("mean", env, f->base_ns) ? stat_kind::base_mean
                                                              : stat_kind::closure;
  }
  if (fn == f->var) return stat_kind::stats_var;
  if (fn == f->t_test) {
    // t.test.default calls mean() and var() as found from the stats namespace.
    const bool ok = dispatches_to_own_default("t.test", env, f->stats_ns) &&
                    checked_once(&f->mean_inside_stats, "mean", f->stats_ns, f->base_ns) &&
                    f->mean != R_UnboundValue && f->var != R_UnboundValue;
    return ok ? stat_kind::stats_t_test : stat_kind::closure;
  }
  if (fn == f->wilcox_test) {
    // wilcox.test.default counts ties with unique(), which dispatches too.
    const bool ok = dispatches_to_own_default("wilcox.test", env, f->stats_ns) &&
                    checked_once(&f->unique_inside_stats, "unique", f->stats_ns, f->base_ns);
    return ok ? stat_kind::stats_wilcox_test : stat_kind::closure;
  }
  if (fn == f->wilcox_quiet || fn == f->wilcox_normal) {
    // Both call stats::wilcox.test from their own frame, whose enclosure is
    // the package namespace: dispatch starts there, whatever `env` is.
    const bool ok = f->wilcox_test != R_UnboundValue &&
                    dispatches_to_own_default("wilcox.test", CLOENV(fn), f->stats_ns) &&
                    checked_once(&f->unique_inside_stats, "unique", f->stats_ns, f->base_ns);
    if (!ok) return stat_kind::closure;
    return fn == f->wilcox_quiet ? stat_kind::tolvar_wilcox_quiet : stat_kind::tolvar_wilcox_normal;
  }
  return stat_kind::closure;
}

// The copy is made once and kept in v.vec, so several R functions applied to the same values share
// one vector. Later changes to v.values do not reach it.
SEXP materialise(working_vector& v, int* protected_count) {
  if (v.vec == R_NilValue) {
    v.vec = Rf_protect(Rf_allocVector(REALSXP, v.n));
    ++*protected_count;
    if (v.n > 0) std::memcpy(REAL(v.vec), v.values, sizeof(double) * (size_t)v.n);
  }
  return v.vec;
}

// The pooled samples of a Wilcoxon test fit here for windows of ordinary
// size; larger regions take transient R memory, released at once.
constexpr int wilcox_stack_values = 512;

}  // namespace

// two_sample dereferences stat.scratch for exactly these kinds, and statistics_of uses this test
// to decide who gets one; a kind added to one place must be added to the other.
bool is_rank_test(stat_kind k) {
  return k == stat_kind::stats_wilcox_test || k == stat_kind::tolvar_wilcox_quiet ||
         k == stat_kind::tolvar_wilcox_normal;
}

native::scratch* new_scratch(int64_t max_bins, int64_t pooled_cap, const native::scratch* like) {
  native::scratch* s = (native::scratch*)R_alloc(1, sizeof(native::scratch));
  s->pooled_cap = pooled_cap;
  s->pooled = pooled_cap > 0 ? (double*)R_alloc((size_t)pooled_cap, sizeof(double)) : nullptr;
  s->kept = (native::exact_p_values*)R_alloc(1, sizeof(native::exact_p_values));
  native::clear(s->kept);
  const int max_n = (int)(max_bins < 49 ? (max_bins < 0 ? 0 : max_bins) : 49);
  const int side = max_n + 1;
  const double* binom;
  if (like != nullptr && like->table->max_n == max_n) {
    binom = like->table->binomial;
  } else {
    double* b = (double*)R_alloc((size_t)(side * side), sizeof(double));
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

statistics resolve_statistics(const callback_block& cb, int64_t max_bins) {
  statistics s{};
  s.math = {cb.math, cb.math_env, stat_kind::closure, nullptr};
  s.variance = {cb.variance, cb.variance_env, stat_kind::closure, nullptr};
  s.test_a = {cb.test_a, cb.test_a_env, stat_kind::closure, nullptr};
  s.test_b = {cb.test_b, cb.test_b_env, stat_kind::closure, nullptr};
  standard_functions f = find_standard_functions();
  // Each statistic keeps its kind only in its own role: a mean passed as a
  // test is evaluated as the closure it is.
  if (checked_kind(cb.math, cb.math_env, &f) == stat_kind::base_mean)
    s.math.kind = stat_kind::base_mean;
  if (checked_kind(cb.variance, cb.variance_env, &f) == stat_kind::stats_var)
    s.variance.kind = stat_kind::stats_var;
  native::scratch* tables = nullptr;
  for (statistic* t : {&s.test_a, &s.test_b}) {
    const stat_kind k = checked_kind(t->fn, t->env, &f);
    if (k == stat_kind::stats_t_test || is_rank_test(k)) t->kind = k;
    if (is_rank_test(k)) {
      if (tables == nullptr) tables = new_scratch(max_bins, 0);
      t->scratch = tables;
    }
  }
  return s;
}

double eval_summary(SEXP fn, SEXP env, SEXP values) {
  SEXP call = Rf_protect(Rf_lang2(fn, values));
  double out = Rf_asReal(Rf_eval(call, env));
  Rf_unprotect(1);
  return out;
}

double eval_test(SEXP fn, SEXP env, SEXP x, SEXP y, const char* test_name) {
  SEXP call = Rf_protect(Rf_lang3(fn, x, y));
  SEXP res = Rf_eval(call, env);
  if (TYPEOF(res) != VECSXP || Rf_xlength(res) < 3) {
    Rf_error("`%s` must return a list whose third element is the p-value, not %s of length %.0f",
             test_name, Rf_type2char(TYPEOF(res)), (double)Rf_xlength(res));
  }
  // The p-value is taken by position, not by name; it is the third element of what t.test and
  // wilcox.test return.
  double out = Rf_asReal(VECTOR_ELT(res, 2));
  Rf_unprotect(1);
  return out;
}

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
  // Reached both for kinds without a native routine and when the native one returned false.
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
      // A shallow copy: the tables and kept p-values are still the shared ones, but the pooled
      // buffer is set for this call alone, so stat.scratch never points at this stack frame.
      native::scratch sc = *stat.scratch;
      sc.pooled_cap = pooled;
      // Samples of 300 and 200 pool to 500 values and use the stack; 400 and 200 make 600 and take
      // R memory.
      sc.pooled = pooled <= wilcox_stack_values ? stack_scratch
                                                : (double*)R_alloc((size_t)pooled, sizeof(double));
      const native::wilcox_mode mode = stat.kind == stat_kind::tolvar_wilcox_normal
                                           ? native::wilcox_mode::normal
                                           : native::wilcox_mode::automatic;
      bool ties = false;
      const bool done = native::wilcox_test_p(x.values, x.n, y.values, y.n, mode, &sc, &out, &ties);
      // Released before the warning below, which may leave this function by a jump.
      vmaxset(vmax);
      if (done) {
        // As the closure does, after the p-value is known; with
        // options(warn = 2) this is R's error instead.
        if (ties && stat.kind == stat_kind::stats_wilcox_test)
          Rf_warning("cannot compute exact p-value with ties");
        return out;
      }
      break;
    }
    default:
      break;
  }
  // materialise protects x's vector before y's is allocated, an allocation that could otherwise
  // let R collect it.
  SEXP xv = materialise(x, protected_count);
  SEXP yv = materialise(y, protected_count);
  return eval_test(stat.fn, stat.env, xv, yv, test_name);
}

}  // namespace tolvar
