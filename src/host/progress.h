// Progress and interrupts of a long native call, on R's thread: the poll
// every job that reports progress uses. The progress function runs on R's
// own stack, with the caller's condition handlers in force, so that the
// messages it raises reach them (suppressMessages(), withCallingHandlers(),
// loggers, knitr). Errors and interrupts are caught by R_tryCatch; any other
// jump (an exiting handler of the caller's, a restart) is stopped by
// R_UnwindProtect at the poll. Either way no jump crosses the native frames
// of the job: what stopped the poll is kept, the job stops and cleans up,
// and then R raises the condition again, or continue_jump() resumes the jump.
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
  bool jumped;       // R jumped out of the progress function otherwise
};

// A new poll state; `classes` comes from poll_classes() and must be protected
// by the caller as long as the poll is used, as must `out`.
progress_poll new_progress_poll(SEXP progress, SEXP env, SEXP classes, SEXP out, R_xlen_t slot);

// The condition classes a poll stops at, unprotected.
SEXP poll_classes();

// Once the job a poll stopped has finished and holds nothing that R's jump
// would leak: resumes the jump the poll stopped, if it stopped one (it does
// not return then). Call it before returning to R.
void continue_jump(const progress_poll& s);

// Checks for an interrupt and, when `done` has moved, calls the progress
// function with (done, total). Returns true when the job is to stop: a
// condition was caught (kept in out[[slot]]) or R jumped out otherwise.
// Never jumps itself. `data` is a progress_poll.
bool poll_progress(void* data, int done, int total);

// Checks the function and the environment a caller passes.
void check_progress_args(SEXP progress, SEXP env, const char* entry);

}  // namespace tolvar

#endif
