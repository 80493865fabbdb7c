// Spreading the work of one call over threads. A piece of work is one
// chromosome of one BAM file (read through the index, so pieces are
// independent) or a whole BED file. Each piece writes only its own chromosome's
// bins, so threads share no counter; the calling thread waits and polls for
// interrupts and progress in between.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "reads/reads.h"

namespace tolvar {
namespace reads {

namespace {

struct piece {
  int file;
  int chr;  // -1: the whole file
  int64_t size;
};

struct shared_work {
  const layout& lay;
  const options& opt;
  const input_file* files;
  int n_files;
  std::vector<piece> pieces;
  std::vector<piece_result> results;
  int bed_threads = 1;
  cancel_flag cancel;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::mutex mutex;
  std::condition_variable wake;
  int workers_running = 0;

  shared_work(const layout& l, const options& o, const input_file* f, int n)
      : lay(l), opt(o), files(f), n_files(n) {}

  void run_piece(std::vector<bam_handle*>& handles, int i) {
    const piece& p = pieces[i];
    piece_result& r = results[i];
    try {
      if (p.chr < 0)
        count_bed_file(files[p.file], lay, opt, bed_threads, cancel, r);
      else
        count_bam_chromosome(handles[p.file], files[p.file], lay, p.chr, opt, cancel, r);
    } catch (const std::bad_alloc&) {
      r.message = std::string(files[p.file].path) + ": out of memory while reading";
    }
    if (!r.message.empty()) cancel.stop.store(true);
  }

  // Takes pieces until none is left or the call is cancelled.
  void work() {
    std::vector<bam_handle*> handles(n_files, nullptr);
    for (;;) {
      if (cancel.stop.load()) break;
      int i = next.fetch_add(1);
      if (i >= int(pieces.size())) break;
      run_piece(handles, i);
      done.fetch_add(1);
      wake.notify_all();
    }
    for (bam_handle* h : handles) close_bam(h);
  }
};

void copy_message(const std::string& text, char* message, size_t size) {
  if (!size) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

outcome run(const layout& lay, const options& opt, const input_file* files, int n_files,
            int threads, const progress_hook& hook, double* counted, char* message,
            size_t message_size) {
  shared_work w(lay, opt, files, n_files);
  for (int f = 0; f < n_files; ++f) {
    if (files[f].format == file_format::bed) {
      w.pieces.push_back(piece{f, -1, INT64_MAX});
    } else {
      for (int j = 0; j < lay.n_chr; ++j) w.pieces.push_back(piece{f, j, lay.lengths[j]});
    }
  }
  // Largest first, so that the last pieces to finish are small ones.
  std::stable_sort(w.pieces.begin(), w.pieces.end(),
                   [](const piece& a, const piece& b) { return a.size > b.size; });
  int n = int(w.pieces.size());
  w.results.resize(n);
  int n_workers = std::max(1, std::min(threads, n));
  // A lone BED file can still use the threads for decompression.
  if (n == 1 && w.pieces[0].chr < 0) w.bed_threads = std::max(1, threads);

  bool interrupted = false;
  if (threads <= 1) {
    std::vector<bam_handle*> handles(n_files, nullptr);
    for (int i = 0; i < n && !w.cancel.stop.load(); ++i) {
      w.run_piece(handles, i);
      if (hook.poll && hook.poll(hook.data, i + 1, n)) {
        interrupted = true;
        break;
      }
    }
    for (bam_handle* h : handles) close_bam(h);
  } else {
    std::vector<std::thread> pool;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      w.workers_running = 0;
    }
    for (int t = 0; t < n_workers; ++t) {
      try {
        pool.emplace_back([&w] {
          try {
            w.work();
          } catch (...) {
            w.cancel.stop.store(true);
          }
          std::lock_guard<std::mutex> lock(w.mutex);
          --w.workers_running;
          w.wake.notify_all();
        });
        std::lock_guard<std::mutex> lock(w.mutex);
        ++w.workers_running;
      } catch (const std::system_error&) {
        break;
      }
    }
    if (pool.empty()) {
      w.work();
    } else {
      int shown = -1;
      for (;;) {
        std::unique_lock<std::mutex> lock(w.mutex);
        w.wake.wait_for(lock, std::chrono::milliseconds(100));
        bool finished = w.workers_running <= 0;
        lock.unlock();
        int d = w.done.load();
        if (hook.poll && !interrupted && (d != shown || !finished)) {
          shown = d;
          if (hook.poll(hook.data, d, n)) {
            interrupted = true;
            w.cancel.stop.store(true);
          }
        }
        if (finished) break;
      }
      for (std::thread& t : pool) t.join();
    }
  }
  if (interrupted) {
    copy_message("interrupted", message, message_size);
    return outcome::interrupted;
  }
  for (int i = 0; i < n; ++i) {
    if (!w.results[i].message.empty()) {
      copy_message(w.results[i].message, message, message_size);
      return outcome::failed;
    }
  }
  // A worker that died without a word (out of resources) left pieces undone.
  if (w.done.load() < n && threads > 1) {
    copy_message("a reading thread failed (out of memory or resources)", message, message_size);
    return outcome::failed;
  }
  for (int f = 0; f < n_files; ++f) counted[f] = 0;
  for (int i = 0; i < n; ++i) counted[w.pieces[i].file] += w.results[i].counted;
  return outcome::done;
}

}  // namespace

outcome count_all(const layout& lay, const options& opt, const input_file* files, int n_files,
                  int threads, const progress_hook& hook, double* counted, char* message,
                  size_t message_size) noexcept {
  try {
    return run(lay, opt, files, n_files, threads, hook, counted, message, message_size);
  } catch (const std::exception& e) {
    copy_message(std::string("out of memory or resources: ") + e.what(), message, message_size);
  } catch (...) {
    copy_message("an unexpected failure while reading", message, message_size);
  }
  return outcome::failed;
}

}  // namespace reads
}  // namespace tolvar
