// A pool of threads for work that never calls R. Like all of base/, below
// both the frame (host/) and the kernels, it has no R header: the threaded
// kernels use it without the frame, and tests/native builds them without R.
#ifndef TOLVAR_BASE_POOL_H
#define TOLVAR_BASE_POOL_H

#include <cstdint>

namespace tolvar {

// Runs work(ctx, worker, chunk) for every chunk in [0, chunks) on `threads`
// threads, the calling thread among them, each chunk exactly once, and returns
// when all are done: no thread outlives the call. `worker` is in
// [0, threads). The function must not throw and must not call R. Returns
// false when no thread could be started (the caller's thread then did all the
// work).
bool run_chunks(int threads, int64_t chunks, void (*work)(void* ctx, int worker, int64_t chunk),
                void* ctx);

// The work of a job whose calling thread must stay free while it runs: R's
// thread, which has to answer interrupts and draw progress.
struct task_job {
  // Runs piece `piece` on pool thread `worker` (in [0, threads)). Must not
  // throw and must not call R. A piece that fails records it in ctx; pieces
  // that should not start after it can look at ctx themselves.
  void (*work)(void* ctx, int worker, int64_t piece);
  void* ctx;
  // Called on the calling thread only, about every 100 ms while pieces run,
  // after every piece when they run on the calling thread, and once more when
  // all are done, with the number of pieces finished; returns true to cancel.
  // May be null. Must not throw, and must not let R jump out of it.
  bool (*poll)(void* poll_ctx, int64_t done);
  void* poll_ctx;
};

// Runs job.work for every piece in [0, pieces), each at most once, on up to
// `threads` threads of its own while the calling thread polls; with one
// thread, or when no thread can be started, the calling thread runs the
// pieces itself and polls between them. After a cancel no further piece is
// started; pieces already running finish (they may watch a flag of their
// own to stop early). Every thread is joined before it returns. Returns true
// when poll cancelled the job.
bool run_tasks(int threads, int64_t pieces, const task_job& job) noexcept;

}  // namespace tolvar

#endif
