// Which statistics are native, and on how many threads, is R's decision: the
// package's R functions pass it to the registered routines, and the raw entry
// points ask the package's R code for it. Nothing here looks at a function.
#include "windows/statistics.h"

namespace tolvar {

namespace {

constexpr int max_threads = 1024;

// The codes each role may take: a standard function in another role is the
// closure it is.
bool allowed(int role, int code) {
  if (code == (int)stat_kind::closure) return true;
  switch (role) {
    case 0:
      return code == (int)stat_kind::base_mean;
    case 1:
      return code == (int)stat_kind::stats_var;
    default:
      return code >= (int)stat_kind::stats_t_test && code <= (int)stat_kind::tolvar_wilcox_normal;
  }
}

statistics_choice all_closures() { return statistics_choice{{0, 0, 0, 0}, 1}; }

// The five integers of statistics_plan(), or false when they are not that.
bool usable_plan(SEXP plan, statistics_choice* out) {
  if (TYPEOF(plan) != INTSXP || Rf_xlength(plan) != 5) return false;
  const int* v = INTEGER(plan);
  for (int role = 0; role < 4; ++role) {
    if (!allowed(role, v[role])) return false;
    out->codes[role] = v[role];
  }
  if (v[4] == NA_INTEGER || v[4] < 1 || v[4] > max_threads) return false;
  out->threads = v[4];
  return true;
}

bool is_true(SEXP x) {
  return TYPEOF(x) == LGLSXP && Rf_xlength(x) == 1 && LOGICAL(x)[0] == TRUE;
}

// Only functions and environments are handed to R as they are: any other
// value in the call would be evaluated (a symbol looked up, a call run), and
// for the decision it is no statistic and no environment anyway.
SEXP function_or_null(SEXP f) { return Rf_isFunction(f) ? f : R_NilValue; }
SEXP environment_or_null(SEXP e) { return TYPEOF(e) == ENVSXP ? e : R_NilValue; }

}  // namespace

statistics_choice ask_r(const callback_block& cb) {
  // Evaluated as any R code of the call is: an interrupt, a time limit or an
  // error while R decides ends the call with R's own condition. Caught here,
  // it would be lost, and the call would go on through the closures.
  // Asking does not load the package: a library loaded without its R code
  // computes through the closures it is given.
  SEXP loaded_call = Rf_protect(Rf_lang2(Rf_install("isNamespaceLoaded"), Rf_mkString("TOLVAR")));
  if (!is_true(Rf_eval(loaded_call, R_BaseEnv))) {
    Rf_unprotect(1);
    return all_closures();
  }
  SEXP fn = Rf_protect(
      Rf_lang3(Rf_install(":::"), Rf_install("TOLVAR"), Rf_install("statistics_plan")));
  // In the order of the callback block, as statistics_plan() takes them.
  SEXP args = Rf_protect(Rf_list4(environment_or_null(cb.math_env), function_or_null(cb.math),
                                  function_or_null(cb.test_b),
                                  environment_or_null(cb.test_b_env)));
  args = Rf_cons(environment_or_null(cb.variance_env), Rf_cons(function_or_null(cb.variance), args));
  Rf_unprotect(1);
  args = Rf_protect(args);
  args = Rf_cons(environment_or_null(cb.test_a_env), Rf_cons(function_or_null(cb.test_a), args));
  Rf_unprotect(1);
  args = Rf_protect(args);
  SEXP call = Rf_protect(Rf_lcons(fn, args));
  SEXP plan = Rf_protect(Rf_eval(call, R_BaseEnv));
  statistics_choice choice;
  if (!usable_plan(plan, &choice)) choice = all_closures();
  Rf_unprotect(5);
  return choice;
}

statistics_choice read_choice(SEXP codes, SEXP threads, const char* entry) {
  statistics_choice choice;
  if (TYPEOF(codes) != INTSXP || Rf_xlength(codes) != 4) {
    Rf_error("%s: `codes` must be 4 integer codes of math, variance, test_a and test_b", entry);
  }
  for (int role = 0; role < 4; ++role) {
    const int code = INTEGER(codes)[role];
    if (!allowed(role, code)) {
      Rf_error("%s: code %d of `codes` is not one for its statistic", entry, code);
    }
    choice.codes[role] = code;
  }
  choice.threads = integer_scalar(threads, entry, "threads");
  if (choice.threads < 1 || choice.threads > max_threads) {
    Rf_error("%s: `threads` must be from 1 to %d (it is %d)", entry, max_threads, choice.threads);
  }
  return choice;
}

}  // namespace tolvar
