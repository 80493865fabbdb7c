// The registered routines of read counting. They are reached only through
// R's registration table, never as exported symbols.
#ifndef TOLVAR_READS_ENTRY_H
#define TOLVAR_READS_ENTRY_H

#include "host/host.h"
#include "host/progress.h"
#include "reads/place.h"

// The reading options of both counting routines, from their named
// `settings` list; raises an R error naming `entry` when they are malformed.
tolvar::reads::options read_options_arg(SEXP settings, const char* entry);

namespace tolvar {
namespace reads_entry {

// Slot of a counting call's result list that keeps what stopped its poll
// (see host/progress.h).
constexpr int condition_slot = 2;

}  // namespace reads_entry
}  // namespace tolvar

extern "C" SEXP reads_header(SEXP path, SEXP reference);
extern "C" SEXP reads_count(SEXP paths, SEXP formats, SEXP layout, SEXP settings, SEXP threads,
                            SEXP progress, SEXP env, SEXP reference);

extern "C" SEXP reads_windows(SEXP paths, SEXP formats, SEXP chr_names, SEXP chr_lengths,
                              SEXP settings, SEXP windows, SEXP blacklist, SEXP threads,
                              SEXP progress, SEXP env, SEXP reference);

// The FASTA file CRAM files are decoded with, or null; a copy R frees.
const char* reference_arg(SEXP reference, const char* entry);

#endif
