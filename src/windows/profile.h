// The routines the package's R functions call for the window and region
// profiles. R has decided everything: which statistics are native (`codes`,
// see statistics_codes() in R), the thread count, whether the levels are of
// the raw series, what the test columns hold where the tests are not run
// (`untested`: 0 or NA), whether the progress text is wanted (`quiet`: the
// caller discards the console for the call), and the progress function
// (`progress`, of the rows done and all rows, called in `progress_env`, or
// NULL). A call that an interrupt or a failing progress function stops
// returns list(condition, progress_failed) in place of the matrix, for R to
// raise. The matrix, the R evaluations
// and the warnings are otherwise those of the entry points.
#ifndef TOLVAR_WINDOWS_PROFILE_H
#define TOLVAR_WINDOWS_PROFILE_H

#include "host/host.h"

// `chromosome`: 0 for the whole genome, or the number (from 1) of the one
// chromosome whose rows are made, read where its bins lie in the set (the
// rows the set of that chromosome alone would give, numbered as in the set).
SEXP profile_run(SEXP set1, SEXP set2, SEXP aux_values, SEXP window_width, SEXP window_step,
                 SEXP raw_levels, SEXP untested, SEXP math, SEXP variance, SEXP test_a,
                 SEXP test_b, SEXP envir, SEXP codes, SEXP threads, SEXP quiet, SEXP progress,
                 SEXP progress_env, SEXP chromosome);

// `bins`: each region's first and last bin (from 0, global), NA for a row
// that is not analysed; R decides them (region_bins()), where the entry point
// derives them from the bins' positions.
SEXP roiprofile_run(SEXP set1, SEXP set2, SEXP aux_values, SEXP rois, SEXP bins,
                    SEXP raw_levels, SEXP untested, SEXP math, SEXP variance, SEXP test_a,
                    SEXP test_b, SEXP envir, SEXP codes, SEXP threads, SEXP quiet, SEXP progress,
                    SEXP progress_env);

#endif
