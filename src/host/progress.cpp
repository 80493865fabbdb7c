#include "host/progress.h"

#include <csetjmp>

namespace tolvar {

namespace {

// The token R_UnwindProtect keeps a stopped jump in, one for the process:
// only R's thread polls, and a jump is resumed before any other poll can
// stop another (a poll nested in a progress function resumes its own before
// the outer one sees it, which then keeps it in turn).
SEXP unwind_token() {
  static SEXP token = nullptr;
  if (!token) {
    token = R_MakeUnwindCont();
    R_PreserveObject(token);
  }
  return token;
}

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

struct guarded_poll {
  progress_poll* s;
  std::jmp_buf back;  // where a stopped jump lands, in poll_progress
};

SEXP poll_in_r(void* data) {
  progress_poll* s = static_cast<guarded_poll*>(data)->s;
  return R_tryCatch(poll_body, s, s->classes, poll_caught, s, nullptr, nullptr);
}

// Called by R_UnwindProtect; on a jump, lands back in poll_progress instead
// of unwinding the job's frames. Between the setjmp there and this longjmp
// lie only R's frames and poll_in_r's, which hold plain values.
void poll_cleanup(void* data, Rboolean jump) {
  if (jump) std::longjmp(static_cast<guarded_poll*>(data)->back, 1);
}

}  // namespace

progress_poll new_progress_poll(SEXP progress, SEXP env, SEXP classes, SEXP out, R_xlen_t slot) {
  return progress_poll{progress, env, classes, out, slot, 0, 0, -1, false, false, false};
}

SEXP poll_classes() {
  SEXP classes = Rf_allocVector(STRSXP, 2);
  PROTECT(classes);
  SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  unwind_token();
  UNPROTECT(1);
  return classes;
}

bool poll_progress(void* data, int done, int total) {
  progress_poll* s = static_cast<progress_poll*>(data);
  s->done = done;
  s->total = total;
  if (s->jumped || s->caught) return true;
  guarded_poll g{s, {}};
  if (setjmp(g.back)) {
    s->jumped = true;
    s->in_progress = false;
    return true;
  }
  R_UnwindProtect(poll_in_r, &g, poll_cleanup, &g, unwind_token());
  return s->caught;
}

void continue_jump(const progress_poll& s) {
  if (s.jumped) R_ContinueUnwind(unwind_token());
}

void check_progress_args(SEXP progress, SEXP env, const char* entry) {
  if (progress != R_NilValue && !Rf_isFunction(progress)) {
    Rf_error("%s: `progress` must be a function or NULL", entry);
  }
  if (!Rf_isEnvironment(env)) Rf_error("%s: `env` must be an environment", entry);
}

}  // namespace tolvar
