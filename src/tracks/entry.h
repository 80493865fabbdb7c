// The registered routines that write a track (not exported symbols).
#ifndef TOLVAR_TRACKS_ENTRY_H
#define TOLVAR_TRACKS_ENTRY_H

#include "host/host.h"

// Every argument and result is a SEXP, as R's .Call requires; chromosome, start and end arrive
// here as separate vectors.
extern "C" SEXP track_export(SEXP path, SEXP format, SEXP gzip, SEXP chr_names, SEXP chr_lengths,
                             SEXP bin_size, SEXP chr, SEXP start, SEXP end, SEXP value,
                             SEXP threads);

// Takes no path or values, only interval columns and chromosome lengths.
extern "C" SEXP track_scan(SEXP table, SEXP columns, SEXP chr_lengths);

// Intervals come from columns of one table, with `value` passed apart.
extern "C" SEXP track_export_table(SEXP path, SEXP format, SEXP gzip, SEXP chr_names,
                                   SEXP chr_lengths, SEXP table, SEXP columns, SEXP step,
                                   SEXP offset, SEXP threads, SEXP value);

#endif
