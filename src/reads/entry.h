// The registered routines of read counting. They are reached only through
// R's registration table, never as exported symbols.
#ifndef TOLVAR_READS_ENTRY_H
#define TOLVAR_READS_ENTRY_H

#include "host/host.h"

extern "C" SEXP reads_header(SEXP path, SEXP reference);
extern "C" SEXP reads_count(SEXP paths, SEXP formats, SEXP chr_names, SEXP chr_lengths,
                            SEXP bin_size, SEXP settings, SEXP mask, SEXP threads, SEXP progress,
                            SEXP env, SEXP reference);

#endif
