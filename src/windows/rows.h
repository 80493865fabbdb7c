// The walk over the rows of a profile: native rows on a pool of threads, in
// blocks, and R's thread going through each block in row order for the
// console text, the rows that need R, and the interrupt checks.
#ifndef TOLVAR_WINDOWS_ROWS_H
#define TOLVAR_WINDOWS_ROWS_H

#include "windows/statistics.h"

namespace tolvar {

struct row_walk {
  int64_t nrow;
  const void* ctx;
  // The console text printed before row r is filled (its progress line) and
  // after it (the newlines that end chromosomes), written at `out`; each at
  // most `max_before` and `max_after` bytes. Pure: they run on any thread.
  size_t (*before)(const void* ctx, int64_t r, char* out);
  size_t (*after)(const void* ctx, int64_t r, char* out);
  size_t max_before;
  size_t max_after;
  // Fills row r without R and returns true, or returns false when the row
  // needs R's thread. Pure. Used only when `all_native`.
  bool (*native)(const void* ctx, int64_t r, native::scratch* s);
  // Fills row r on R's thread: closures, warnings and errors as they come.
  void (*in_r)(const void* ctx, int64_t r);
  bool all_native;
  int64_t max_bins;  // most bins of a row, which sizes each thread's rank tables; 0 for none
  // Progress, or null: called on R's thread between blocks, with no thread
  // running, at most a few times a second and once after the last row, with
  // the rows done and all rows; true stops the walk. Must not let R jump out
  // of it (host/progress.h's poll_progress does not). Without it, the walk
  // checks for interrupts with R_CheckUserInterrupt, which may jump: every
  // frame below holds plain memory only.
  bool (*poll)(void* poll_ctx, int done, int total);
  void* poll_ctx;
};

// Fills every row, in row order as far as R and the console can tell: the
// console receives the text of each row, and R code runs for a row, exactly
// as if the rows were filled one after another on R's thread. `threads` is
// the number of threads to use at most. Returns false when the poll stopped
// the walk: rows from the one it stopped before are not filled.
bool walk_rows(const row_walk& w, int threads);

}  // namespace tolvar

namespace tolvar {

// Makes the walk call `progress` (an R function of the rows done and all
// rows, or R_NilValue for none) in `env` through host/progress.h's poll.
// Returns the list a call gives back in place of its result when the poll
// stops the walk, protected (counted in *protected_count), or R_NilValue.
SEXP watch_progress(row_walk* w, SEXP progress, SEXP env, int* protected_count);

// That list, complete, with everything the call protected released: the
// condition that stopped the poll and whether the progress function was
// running then.
SEXP stopped_call(SEXP stopped, const row_walk& w, int protected_count);

}  // namespace tolvar

#endif
