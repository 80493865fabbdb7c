// The registered routines that add the coupling factors of a whole genome's
// sites in one pass (not exported symbols).
#ifndef TOLVAR_COUPLING_ENTRY_H
#define TOLVAR_COUPLING_ENTRY_H

#include "host/host.h"

extern "C" SEXP coupling_scan(SEXP positions, SEXP chr, SEXP first_bin, SEXP bin_positions);

extern "C" SEXP coupling_genome(SEXP positions, SEXP chr, SEXP first_bin, SEXP bin_size,
                                SEXP bin_positions, SEXP base, SEXP reach, SEXP max_distance,
                                SEXP weights);

#endif
