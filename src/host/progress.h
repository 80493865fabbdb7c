// Progress and interrupts of a long native call, on R's thread: the poll
// every job that reports progress uses. The progress function and an
// interrupt run inside R_ToplevelExec and R_tryCatch, so that no jump of R
// ever crosses the native frames of the job; what stopped the poll is kept
// for R to raise once the job has finished and cleaned up.
#ifndef TOLVAR_HOST_PROGRESS_H
#define TOLVAR_HOST_PROGRESS_H

#include "host/host.h"

namespace tolvar {

struct progress_poll {
  SEXP progress;  // an R function of (done, total), or R_NilValue
  SEXP env;       // where it is called
  SEXP classes;   // the conditions a poll stops at: interrupts and errors (poll_classes())
  SEXP out;       // a list the call returns; its slot `slot` keeps what stopped the poll
  R_xlen_t slot;
  int done;
  int total;
  int shown;         // `done` when the progress function last ran; -1 before
  bool in_progress;  // set while the progress function runs
  bool caught;       // a condition stopped the poll
};

// A new poll state; `classes` comes from poll_classes() and must be protected
// by the caller as long as the poll is used, as must `out`.
progress_poll new_progress_poll(SEXP progress, SEXP env, SEXP classes, SEXP out, R_xlen_t slot);

// The condition classes a poll stops at, unprotected.
SEXP poll_classes();

// Checks for an interrupt and, when `done` has moved, calls the progress
// function with (done, total). Returns true when the job is to stop: a
// condition was caught (kept in out[[slot]]) or R jumped out otherwise.
// Never jumps itself. `data` is a progress_poll.
bool poll_progress(void* data, int done, int total);

// Checks the function and the environment a caller passes.
void check_progress_args(SEXP progress, SEXP env, const char* entry);

}  // namespace tolvar

#endif
