// The registered routine that writes a track (not an exported symbol).
#ifndef TOLVAR_TRACKS_ENTRY_H
#define TOLVAR_TRACKS_ENTRY_H

#include "host/host.h"

extern "C" SEXP track_export(SEXP path, SEXP format, SEXP gzip, SEXP chr_names, SEXP chr_lengths,
                             SEXP bin_size, SEXP chr, SEXP start, SEXP end, SEXP value,
                             SEXP threads);

#endif
