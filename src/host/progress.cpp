#include "host/progress.h"

namespace tolvar {

namespace {

SEXP poll_body(void* data) {
  progress_poll* s = static_cast<progress_poll*>(data);
  R_CheckUserInterrupt();
  if (s->progress != R_NilValue && s->done != s->shown) {
    s->shown = s->done;
    s->in_progress = true;
    SEXP call = PROTECT(Rf_lang3(s->progress, Rf_ScalarInteger(s->done), Rf_ScalarInteger(s->total)));
    Rf_eval(call, s->env);
    UNPROTECT(1);
    s->in_progress = false;
  }
  return R_NilValue;
}

// The condition goes back to R, which raises it again once the job has
// finished: an interrupt as R's own interrupt, an error (a time limit, a
// failing progress function) as that error.
SEXP poll_caught(SEXP condition, void* data) {
  progress_poll* s = static_cast<progress_poll*>(data);
  s->caught = true;
  SET_VECTOR_ELT(s->out, s->slot, condition);
  return R_NilValue;
}

// Runs inside R_ToplevelExec: whatever R does in a poll, a jump ends there,
// never in the frames of the job.
void poll_in_r(void* data) {
  progress_poll* s = static_cast<progress_poll*>(data);
  R_tryCatch(poll_body, data, s->classes, poll_caught, data, nullptr, nullptr);
}

}  // namespace

progress_poll new_progress_poll(SEXP progress, SEXP env, SEXP classes, SEXP out, R_xlen_t slot) {
  return progress_poll{progress, env, classes, out, slot, 0, 0, -1, false, false};
}

SEXP poll_classes() {
  SEXP classes = Rf_allocVector(STRSXP, 2);
  PROTECT(classes);
  SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  UNPROTECT(1);
  return classes;
}

bool poll_progress(void* data, int done, int total) {
  progress_poll* s = static_cast<progress_poll*>(data);
  s->done = done;
  s->total = total;
  const bool finished = R_ToplevelExec(poll_in_r, data);
  return !finished || s->caught;
}

void check_progress_args(SEXP progress, SEXP env, const char* entry) {
  if (progress != R_NilValue && !Rf_isFunction(progress)) {
    Rf_error("%s: `progress` must be a function or NULL", entry);
  }
  if (!Rf_isEnvironment(env)) Rf_error("%s: `env` must be an environment", entry);
}

}  // namespace tolvar
