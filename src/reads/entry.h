// The registered routines of read counting. They are reached only through
// R's registration table, never as exported symbols.
#ifndef TOLVAR_READS_ENTRY_H
#define TOLVAR_READS_ENTRY_H

#include "host/host.h"
#include "reads/place.h"

// The reading options of both counting routines, from their named
// `settings` list; raises an R error naming `entry` when they are malformed.
tolvar::reads::options read_options_arg(SEXP settings, const char* entry);

namespace tolvar {
namespace reads_entry {

// The native poll of a counting call, on R's thread: checks for interrupts
// and calls the progress function. A condition that stops it is kept in
// slot `condition_slot` of the call's result list `out`, for R to raise once
// the readers have finished.
struct poll_state {
  SEXP progress;  // an R function of (done, total), or R_NilValue
  SEXP env;
  SEXP classes;   // the conditions a poll stops at: interrupts and errors
  SEXP out;       // the result list; its slot `condition` keeps what stopped it
  int done;
  int total;
  int shown;
  bool in_progress;  // set while the progress function runs
  bool caught;       // a condition stopped the poll
};

constexpr int condition_slot = 2;

bool poll(void* data, int done, int total);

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
