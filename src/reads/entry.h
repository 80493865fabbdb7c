// The registered routines of read counting. They are reached only through
// R's registration table, never as exported symbols.
#ifndef TOLVAR_READS_ENTRY_H
#define TOLVAR_READS_ENTRY_H

#include "host/host.h"
#include "reads/place.h"

// The reading options of both counting routines, from their `settings`
// vector; raises an R error naming `entry` when they are malformed.
tolvar::reads::options read_options_arg(SEXP settings, const char* entry);

extern "C" SEXP reads_header(SEXP path);
extern "C" SEXP reads_count(SEXP paths, SEXP formats, SEXP chr_names, SEXP chr_lengths,
                            SEXP bin_size, SEXP settings, SEXP mask, SEXP threads, SEXP progress,
                            SEXP env);

extern "C" SEXP reads_windows(SEXP paths, SEXP formats, SEXP chr_names, SEXP chr_lengths,
                              SEXP settings, SEXP windows, SEXP blacklist, SEXP threads);

#endif
