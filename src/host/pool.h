// A pool of threads for work that never calls R. No R header: what runs here
// is checked to be free of R by building it without R (tests/native).
#ifndef TOLVAR_HOST_POOL_H
#define TOLVAR_HOST_POOL_H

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

}  // namespace tolvar

#endif
