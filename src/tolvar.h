// The library's six entry points: with R_init_TOLVAR (init.cpp) the only
// symbols the shared library exports. R calls five of them through the
// registration table of init.cpp, which checks the argument count of every
// call; calculate is exported for native callers and registered for none.
#ifndef TOLVAR_H
#define TOLVAR_H

#include "host/host.h"

TOLVAR_EXPORT SEXP profile(SEXP value_kind, SEXP aux_values, SEXP window_step, SEXP window_width,
                           SEXP set1, SEXP set2, SEXP test_a_env, SEXP test_a, SEXP variance_env,
                           SEXP variance, SEXP math_env, SEXP math, SEXP test_b, SEXP test_b_env);

TOLVAR_EXPORT SEXP roiprofile(SEXP aux_values, SEXP value_kind, SEXP rois, SEXP chr_offsets,
                              SEXP set1, SEXP set2, SEXP test_a_env, SEXP test_a,
                              SEXP variance_env, SEXP variance, SEXP math_env, SEXP math,
                              SEXP test_b, SEXP test_b_env, SEXP chr_ids);

// Not a .Call entry point: row, first_bin and last_bin are plain integers.
// It fills row `row` of a region profile's matrix from the bins first_bin to
// last_bin, as roiprofile fills each region it analyses.
TOLVAR_EXPORT SEXP calculate(SEXP aux_values, SEXP value_kind, SEXP stats_matrix, int row,
                             SEXP set1, SEXP set2, int first_bin, int last_bin, SEXP test_a_env,
                             SEXP test_a, SEXP variance_env, SEXP variance, SEXP math_env,
                             SEXP math, SEXP test_b, SEXP test_b_env);

TOLVAR_EXPORT SEXP annotate(SEXP features, SEXP regions);

TOLVAR_EXPORT SEXP coupling(SEXP positions, SEXP bin_size, SEXP bin_positions, SEXP cf_values,
                            SEXP reach, SEXP max_distance, SEXP weights);

// Called through .C: every argument is the data of an R vector.
TOLVAR_EXPORT void calibration(int* max_key, int* keys, void* unused, int* values,
                               int* entry_count, double* means, int* key_out);

#endif
