// Routines of the window profile beyond its entry point, registered for the
// package's R code.
#ifndef TOLVAR_WINDOWS_PROFILE_H
#define TOLVAR_WINDOWS_PROFILE_H

#include "host/host.h"

// `profile` without its progress text, for callers that discard the console
// during the call: the same matrix, the same R evaluations and warnings.
SEXP profile_quiet(SEXP value_kind, SEXP aux_values, SEXP window_step, SEXP window_width,
                   SEXP set1, SEXP set2, SEXP test_a_env, SEXP test_a, SEXP variance_env,
                   SEXP variance, SEXP math_env, SEXP math, SEXP test_b, SEXP test_b_env);

#endif
