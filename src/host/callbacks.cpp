#include <cstring>
#include <initializer_list>

#include "host/host.h"
#include "host/native_stats.h"

namespace tolvar {

namespace {

// The function bound to `name` in a loaded namespace, or R_UnboundValue.
// Lazy-load promises are not forced: an unforced binding cannot be the object
// the caller passed.
SEXP namespace_binding(const char* ns, const char* name) {
  SEXP env = Rf_findVarInFrame(R_NamespaceRegistry, Rf_install(ns));
  if (TYPEOF(env) != ENVSXP) return R_UnboundValue;
  SEXP f = Rf_findVarInFrame(env, Rf_install(name));
  if (TYPEOF(f) == PROMSXP) f = PRVALUE(f);
  return f;
}

stat_kind kind_of(SEXP fn, stat_kind candidate, const char* ns, const char* name) {
  // Traced functions are S4 objects wrapping the original: they take the
  // closure path, as do all wrappers.
  if (TYPEOF(fn) != CLOSXP || Rf_isS4(fn)) return stat_kind::closure;
  return fn == namespace_binding(ns, name) ? candidate : stat_kind::closure;
}

SEXP materialise(working_vector& v, int* protected_count) {
  if (v.vec == R_NilValue) {
    v.vec = Rf_protect(Rf_allocVector(REALSXP, v.n));
    ++*protected_count;
    if (v.n > 0) std::memcpy(REAL(v.vec), v.values, sizeof(double) * (size_t)v.n);
  }
  return v.vec;
}

}  // namespace

statistics resolve_statistics(const callback_block& cb) {
  statistics s{};
  s.math = {cb.math, cb.math_env, kind_of(cb.math, stat_kind::base_mean, "base", "mean")};
  s.variance = {cb.variance, cb.variance_env,
                kind_of(cb.variance, stat_kind::stats_var, "stats", "var")};
  s.test_a = {cb.test_a, cb.test_a_env, stat_kind::closure};
  s.test_b = {cb.test_b, cb.test_b_env, stat_kind::closure};
  for (statistic* t : {&s.test_a, &s.test_b}) {
    t->kind = kind_of(t->fn, stat_kind::stats_t_test, "stats", "t.test");
    if (t->kind == stat_kind::closure)
      t->kind = kind_of(t->fn, stat_kind::stats_wilcox_test, "stats", "wilcox.test");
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
  return eval_summary(stat.fn, stat.env, materialise(v, protected_count));
}

double two_sample(const statistic& stat, working_vector& x, working_vector& y,
                  int* protected_count, const char* test_name) {
  double out;
  switch (stat.kind) {
    case stat_kind::stats_t_test:
      if (native::t_test_p(x.values, x.n, y.values, y.n, &out)) return out;
      break;
    case stat_kind::stats_wilcox_test: {
      native::wilcox_warnings w{false, false};
      if (native::wilcox_test_p(x.values, x.n, y.values, y.n, &out, &w)) {
        if (w.ties) Rf_warning("cannot compute exact p-value with ties");
        if (w.zeroes) Rf_warning("cannot compute exact p-value with zeroes");
        return out;
      }
      break;
    }
    default:
      break;
  }
  SEXP xv = materialise(x, protected_count);
  SEXP yv = materialise(y, protected_count);
  return eval_test(stat.fn, stat.env, xv, yv, test_name);
}

}  // namespace tolvar
