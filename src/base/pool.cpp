#include "base/pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

namespace {

struct task_state {
  const task_job* job;
  int64_t pieces;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;  // threads still taking pieces; under `mutex`
};

void take_pieces(task_state* s, int worker) {
  while (!s->cancelled.load(std::memory_order_relaxed)) {
    const int64_t p = s->next.fetch_add(1, std::memory_order_relaxed);
    if (p >= s->pieces) break;
    s->job->work(s->job->ctx, worker, p);
    s->done.fetch_add(1, std::memory_order_release);
  }
  std::lock_guard<std::mutex> lock(s->mutex);
  if (--s->running == 0) s->finished.notify_all();
}

bool poll_job(const task_job& job, int64_t done) {
  return job.poll != nullptr && job.poll(job.poll_ctx, done);
}

// The pieces on the calling thread, polled between them.
bool run_here(task_state& s) {
  for (;;) {
    const int64_t p = s.next.fetch_add(1, std::memory_order_relaxed);
    if (p >= s.pieces) break;
    s.job->work(s.job->ctx, 0, p);
    const int64_t d = s.done.fetch_add(1, std::memory_order_relaxed) + 1;
    if (poll_job(*s.job, d)) return true;
  }
  // Nothing was run: the one poll at the end still sees an interrupt.
  return s.pieces == 0 && poll_job(*s.job, 0);
}

// Joins every thread, whatever happens: a joinable std::thread destroyed
// unjoined ends the process.
struct joined_threads {
  std::vector<std::thread> threads;
  ~joined_threads() {
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
};

bool run_threads(task_state& s, int threads) {
  joined_threads pool;
  try {
    pool.threads.reserve((size_t)threads);
  } catch (...) {
    return run_here(s);
  }
  for (int t = 0; t < threads; ++t) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      ++s.running;
    }
    try {
      pool.threads.emplace_back(take_pieces, &s, t);
    } catch (...) {
      std::lock_guard<std::mutex> lock(s.mutex);
      --s.running;
      break;
    }
  }
  if (pool.threads.empty()) return run_here(s);
  bool cancelled = false;
  std::unique_lock<std::mutex> lock(s.mutex);
  while (s.running > 0) {
    s.finished.wait_for(lock, std::chrono::milliseconds(100));
    if (s.running == 0) break;
    lock.unlock();
    if (!cancelled && poll_job(*s.job, s.done.load(std::memory_order_acquire))) {
      cancelled = true;
      s.cancelled.store(true, std::memory_order_relaxed);
    }
    lock.lock();
  }
  lock.unlock();
  for (std::thread& t : pool.threads) t.join();
  if (cancelled) return true;
  return poll_job(*s.job, s.done.load(std::memory_order_acquire));
}

}  // namespace

bool run_tasks(int threads, int64_t pieces, const task_job& job) noexcept {
  task_state s;
  s.job = &job;
  s.pieces = pieces < 0 ? 0 : pieces;
  try {
    // One piece on a thread of its own still leaves the calling thread free
    // to poll.
    if (threads <= 1 || s.pieces == 0) return run_here(s);
    return run_threads(s, s.pieces < threads ? (int)s.pieces : threads);
  } catch (...) {
    // Only locking can throw here, and only when the system is out of
    // resources; the threads are joined by then. What was not run stays undone
    // and the job's own records show it.
    return false;
  }
}

}  // namespace tolvar
