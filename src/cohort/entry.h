// The registered routine of the window counts' filters.
#ifndef TOLVAR_COHORT_ENTRY_H
#define TOLVAR_COHORT_ENTRY_H

#include "host/host.h"

extern "C" SEXP window_row_sums(SEXP m, SEXP cols);

#endif
