// Spreading the work of one call over the pool. A piece of work is one
// chromosome of one BAM file (read through the index, so pieces are
// independent) or a whole BED file. Each piece writes only its own chromosome's
// bins, so threads share no counter; the calling thread polls for interrupts
// and progress meanwhile.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/pool.h"
#include "reads/reads.h"

namespace tolvar {
namespace reads {

namespace {

struct piece {
  int file;
  int chr;  // -1: the whole file
  int64_t size;
};

struct job {
  const layout& lay;
  const options& opt;
  const input_file* files;
  int n_files;
  std::vector<piece> pieces;
  std::vector<piece_result> results;
  std::vector<char> ran;  // one per piece: set once it has run to its end
  // One cache of open BAM files per pool thread, so that a thread opens each
  // file once however many of its chromosomes it reads.
  std::vector<std::vector<bam_handle*>> handles;
  int bed_threads = 1;
  cancel_flag cancel;
  const progress_hook* hook;

  job(const layout& l, const options& o, const input_file* f, int n)
      : lay(l), opt(o), files(f), n_files(n) {}

  ~job() {
    for (auto& per_thread : handles)
      for (bam_handle* h : per_thread) close_bam(h);
  }
};

void run_piece(void* ctx, int worker, int64_t i) {
  job& w = *static_cast<job*>(ctx);
  // A failed piece or a cancel ends the call: later pieces need not start.
  if (w.cancel.stop.load()) return;
  const piece& p = w.pieces[i];
  piece_result& r = w.results[i];
  try {
    if (p.chr < 0)
      count_bed_file(w.files[p.file], w.lay, w.opt, w.bed_threads, w.cancel, r);
    else
      count_bam_chromosome(w.handles[worker][p.file], w.files[p.file], w.lay, p.chr, w.opt,
                           w.cancel, r);
    w.ran[i] = 1;
  } catch (const std::bad_alloc&) {
    r.message = std::string(w.files[p.file].path) + ": out of memory while reading";
  } catch (...) {
    r.message = std::string(w.files[p.file].path) + ": an unexpected failure while reading";
  }
  if (!r.message.empty()) w.cancel.stop.store(true);
}

bool poll_progress(void* ctx, int64_t done) {
  job& w = *static_cast<job*>(ctx);
  if (!w.hook->poll || !w.hook->poll(w.hook->data, int(done), int(w.pieces.size()))) return false;
  // Pieces running now see the flag between records.
  w.cancel.stop.store(true);
  return true;
}

outcome run(const layout& lay, const options& opt, const input_file* files, int n_files,
            int threads, const progress_hook& hook, file_tally* tallies, char* message,
            size_t message_size) {
  job w(lay, opt, files, n_files);
  w.hook = &hook;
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
  const int n = int(w.pieces.size());
  if (threads < 1) threads = 1;
  w.results.resize(n);
  w.ran.assign(n, 0);
  w.handles.assign(size_t(std::min(threads, std::max(n, 1))),
                   std::vector<bam_handle*>(n_files, nullptr));
  // A lone BED file can still use the threads for decompression.
  if (n == 1 && w.pieces[0].chr < 0) w.bed_threads = threads;

  task_job tasks{run_piece, &w, poll_progress, &w};
  if (run_tasks(threads, n, tasks)) {
    copy_message("interrupted", message, message_size);
    return outcome::interrupted;
  }
  for (int i = 0; i < n; ++i) {
    if (!w.results[i].message.empty()) {
      copy_message(w.results[i].message, message, message_size);
      return outcome::failed;
    }
  }
  // Nothing failed in words, yet a piece did not run: the pool ran out of
  // resources.
  for (int i = 0; i < n; ++i) {
    if (!w.ran[i]) {
      copy_message("a reading thread failed (out of memory or resources)", message, message_size);
      return outcome::failed;
    }
  }
  for (int f = 0; f < n_files; ++f) tallies[f] = file_tally();
  for (int i = 0; i < n; ++i) {
    file_tally& t = tallies[w.pieces[i].file];
    const piece_result& r = w.results[i];
    t.counted += r.counted;
    t.span += r.span;
    t.pair_records += r.pair_records;
    for (int k = 0; k < n_pair_reasons; ++k) t.dropped[k] += r.dropped[k];
    t.chromosomes.add(r.chromosomes);
  }
  return outcome::done;
}

}  // namespace

void copy_message(const std::string& text, char* message, size_t size) noexcept {
  if (!size) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

outcome count_all(const layout& lay, const options& opt, const input_file* files, int n_files,
                  int threads, const progress_hook& hook, file_tally* tallies, char* message,
                  size_t message_size) noexcept {
  return guarded([&] {
    return run(lay, opt, files, n_files, threads, hook, tallies, message, message_size);
  }, "an unexpected failure while reading", message, message_size);
}

}  // namespace reads
}  // namespace tolvar
