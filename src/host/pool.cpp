#include "host/pool.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvar {

namespace {

struct shared_work {
  std::atomic<int64_t> next{0};
  int64_t chunks;
  void (*work)(void*, int, int64_t);
  void* ctx;
};

void drain(shared_work* w, int worker) {
  for (;;) {
    const int64_t c = w->next.fetch_add(1, std::memory_order_relaxed);
    if (c >= w->chunks) return;
    w->work(w->ctx, worker, c);
  }
}

}  // namespace

// Called only from functions that make no R call while it runs, so no R
// longjmp can cross the threads and vectors held here.
bool run_chunks(int threads, int64_t chunks, void (*work)(void* ctx, int worker, int64_t chunk),
                void* ctx) {
  shared_work w;
  w.chunks = chunks;
  w.work = work;
  w.ctx = ctx;
  bool started = true;
  try {
    std::vector<std::thread> pool;
    pool.reserve((size_t)(threads > 1 ? threads - 1 : 0));
    for (int t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(drain, &w, t);
      } catch (const std::system_error&) {
        started = pool.size() > 0;
        break;
      }
    }
    drain(&w, 0);
    for (std::thread& t : pool) t.join();
  } catch (...) {
    // reserve() failed for want of memory: everything on this thread.
    drain(&w, 0);
    started = false;
  }
  return started;
}

}  // namespace tolvar
