#include "reads/windows.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/pool.h"

namespace tolvar {
namespace reads {

window_job::window_job(const layout& l, const window_settings& s, int n, const int64_t* first,
                       const int64_t* start, const int64_t* end)
    : lay(l), set(s), n_files(n), bl_first_(first), bl_start_(start), bl_end_(end),
      slots_(size_t(l.n_chr) * size_t(n)), files_left_(new std::atomic<int>[size_t(l.n_chr)]),
      kept_(size_t(l.n_chr)) {
  for (int j = 0; j < lay.n_chr; ++j) files_left_[j].store(n_files);
}

bool window_job::blacklisted(int chr, int64_t start, int64_t end) const {
  const int64_t* lo = bl_end_ + bl_first_[chr];
  const int64_t* hi = bl_end_ + bl_first_[chr + 1];
  // The ranges are disjoint and sorted, so their ends increase too: the first
  // range ending after `start` is the only candidate.
  const int64_t* at = std::upper_bound(lo, hi, start);
  return at != hi && bl_start_[at - bl_end_] < end;
}

void window_sink::select(int chr) {
  chr_ = chr;
  slot_ = &job_.slot(chr, file_);
  length_ = job_.lay.lengths[chr];
  width_ = uint32_t(job_.set.width);
  by_spacing_ = divider(uint32_t(job_.set.spacing));
  by_bin_ = divider(uint32_t(job_.set.background));
  n_windows_ = uint32_t(window_count(double(length_), double(job_.set.spacing)));
  // A BED file may come back to a chromosome it has left: keep its counts.
  if (slot_->windows.empty()) {
    slot_->windows = job_.take_buffer(size_t(n_windows_) + 1);
    slot_->background.assign(size_t(window_count(double(length_), double(job_.set.background))), 0);
  }
  windows_ = slot_->windows.data();
  background_ = slot_->background.data();
  has_blacklist_ = job_.has_blacklist() && job_.blacklist_size(chr) > 0;
}

page_vector<int32_t> window_job::take_buffer(size_t n) {
  page_vector<int32_t> b;
  {
    std::lock_guard<std::mutex> lock(spare_mutex_);
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  b.assign(n, 0);
  return b;
}

void window_job::drop_buffers() {
  std::lock_guard<std::mutex> lock(spare_mutex_);
  std::vector<page_vector<int32_t>>().swap(spare_);
}

void window_job::file_done(int chr, int file) {
  settle(chr, file);
  if (files_left_[chr].fetch_sub(1) == 1) compact(chr);
}

void window_job::settle(int chr, int file) {
  window_slot& s = slot(chr, file);
  if (s.windows.empty()) return;
  const int64_t n = window_count(double(lay.lengths[chr]), double(set.spacing));
  s.settled.resize(size_t(n));
  uint8_t* out = s.settled.data();
  const int32_t* w = s.windows.data();
  int32_t run = 0;
  for (int64_t k = 0; k < n; ++k) {
    run += w[k];
    out[k] = uint8_t(run < 255 ? run : 255);
    if (run >= 255) s.large.emplace_back(k, run);
  }
  {
    std::lock_guard<std::mutex> lock(spare_mutex_);
    spare_.push_back(std::move(s.windows));
  }
  page_vector<int32_t>().swap(s.windows);
}

void window_job::compact(int chr) {
  const int64_t n = window_count(double(lay.lengths[chr]), double(set.spacing));
  const int64_t n_bg = window_count(double(lay.lengths[chr]), double(set.background));
  // A file that saw no read of the chromosome (a BED file) has no counts and
  // counts zero. The windows are walked in order, twice (to count the kept
  // ones, then to fill them): each file's large counts come in that order.
  std::vector<const uint8_t*> win(n_files, nullptr);
  for (int f = 0; f < n_files; ++f)
    if (!slot(chr, f).settled.empty()) win[f] = slot(chr, f).settled.data();
  std::vector<size_t> next_large(static_cast<size_t>(n_files));
  std::vector<int32_t> row(static_cast<size_t>(n_files));
  auto read_row = [&](int64_t k) {
    for (int f = 0; f < n_files; ++f) {
      if (!win[f]) {
        row[f] = 0;
        continue;
      }
      int32_t c = win[f][k];
      if (c == 255) c = slot(chr, f).large[next_large[f]++].second;
      row[f] = c;
    }
  };
  auto keep = [&]() {
    int64_t total = 0;
    for (int f = 0; f < n_files; ++f) total += row[f];
    if (total < set.min_count) return false;
    if (set.rule == 0) return true;
    int64_t chip = 0, control = 0;
    for (int f = 0; f < n_files; ++f) {
      if (set.chip[f]) chip += row[f];
      if (set.rule == 2 && set.control[f]) control += row[f];
    }
    if (set.rule == 1) return double(chip) >= set.threshold;
    return double(chip) >= set.fold * (double(control) + 1) * set.scale;
  };
  int64_t n_kept = 0;
  for (int64_t k = 0; k < n; ++k) {
    read_row(k);
    n_kept += keep();
  }
  std::fill(next_large.begin(), next_large.end(), size_t(0));
  kept_windows& out = kept_[chr];
  out.index.resize(size_t(n_kept));
  out.counts.resize(size_t(n_kept) * n_files);
  int64_t i = 0;
  for (int64_t k = 0; k < n && i < n_kept; ++k) {
    read_row(k);
    if (!keep()) continue;
    out.index[i] = int32_t(k);
    uint8_t* kept_row = out.counts.data() + i * n_files;
    for (int f = 0; f < n_files; ++f) {
      int32_t c = row[f];
      kept_row[f] = uint8_t(c < 255 ? c : 255);
      if (c >= 255) out.large.emplace_back(i * n_files + f, c);
    }
    ++i;
  }
  out.background.resize(n_files);
  for (int f = 0; f < n_files; ++f) {
    window_slot& s = slot(chr, f);
    if (s.background.empty())
      out.background[f].assign(size_t(n_bg), 0);
    else
      out.background[f].swap(s.background);
    page_vector<uint8_t>().swap(s.settled);
    std::vector<std::pair<int64_t, int32_t>>().swap(s.large);
    std::vector<int32_t>().swap(s.background);
  }
}

void window_job::write_kept(int chr, int64_t row, int64_t bg_row, int* start, int* width,
                            int* counts, int64_t n_kept, int* background, int64_t n_bg) {
  const kept_windows& k = kept_[chr];
  const int64_t m = int64_t(k.index.size());
  const int64_t length = lay.lengths[chr];
  for (int64_t i = 0; i < m; ++i) {
    int64_t first = int64_t(k.index[i]) * set.spacing;
    start[row + i] = int(first + 1);
    width[row + i] = int(std::min(set.width, length - first));
  }
  for (int f = 0; f < n_files; ++f) {
    int* col = counts + f * n_kept + row;
    const uint8_t* src = k.counts.data() + f;
    for (int64_t i = 0; i < m; ++i) col[i] = src[i * n_files];
    const std::vector<int32_t>& b = k.background[f];
    std::memcpy(background + f * n_bg + bg_row, b.data(), b.size() * sizeof(int32_t));
  }
  for (const auto& big : k.large) counts[(big.first % n_files) * n_kept + row + big.first / n_files] = big.second;
  release(chr);
}

int64_t window_job::n_kept() const {
  int64_t n = 0;
  for (const kept_windows& k : kept_) n += int64_t(k.index.size());
  return n;
}

int64_t window_job::n_background() const {
  int64_t n = 0;
  for (int j = 0; j < lay.n_chr; ++j) {
    n += window_count(double(lay.lengths[j]), double(set.background));
  }
  return n;
}

namespace {

struct piece {
  int file;
  int chr;  // -1: a whole BED file
};

struct window_run {
  window_job& job;
  const input_file* files;
  const options& opt;
  std::vector<piece> pieces;
  std::vector<piece_result> results;
  std::vector<std::vector<bam_handle*>> handles;  // per worker, per file
  std::vector<char> ran;  // one per piece: set once it has run to its end
  int bed_threads = 1;
  cancel_flag cancel;
  const progress_hook* hook = nullptr;

  window_run(window_job& j, const input_file* f, const options& o) : job(j), files(f), opt(o) {}

  void run_piece(int worker, int64_t i) {
    if (cancel.stop.load()) return;
    const piece& p = pieces[size_t(i)];
    piece_result& r = results[size_t(i)];
    const input_file& file = files[p.file];
    try {
      window_sink sink(job, p.file);
      if (p.chr < 0) {
        read_bed_file(file, job.lay, opt, bed_threads, sink, cancel, r);
        if (r.message.empty() && !cancel.stop.load())
          for (int j = 0; j < job.lay.n_chr; ++j) job.file_done(j, p.file);
      } else {
        read_bam_chromosome(handles[size_t(worker)][size_t(p.file)], file, job.lay, p.chr, opt,
                            sink, cancel, r);
        if (r.message.empty() && !cancel.stop.load()) job.file_done(p.chr, p.file);
      }
      ran[size_t(i)] = 1;
    } catch (const std::bad_alloc&) {
      r.message = std::string(file.path) + ": out of memory while counting windows";
    } catch (...) {
      r.message = std::string(file.path) + ": an unexpected failure while counting windows";
    }
    if (!r.message.empty()) cancel.stop.store(true);
  }
};

void work(void* ctx, int worker, int64_t piece) {
  static_cast<window_run*>(ctx)->run_piece(worker, piece);
}

bool poll_progress(void* ctx, int64_t done) {
  window_run& w = *static_cast<window_run*>(ctx);
  if (!w.hook->poll || !w.hook->poll(w.hook->data, int(done), int(w.pieces.size()))) return false;
  // Pieces running now see the flag between records.
  w.cancel.stop.store(true);
  return true;
}

outcome run(window_job& job, const input_file* files, int n_files, const options& opt, int threads,
            const progress_hook& hook, file_tally* tallies, char* message, size_t message_size) {
  window_run w(job, files, opt);
  w.hook = &hook;
  const layout& lay = job.lay;
  // BED files first: each is read whole and holds its every chromosome until
  // the end. Then chromosome by chromosome, largest first, every file of one
  // chromosome together, so that each chromosome is compacted soon after it
  // is started and few are held at full size at once.
  for (int f = 0; f < n_files; ++f)
    if (files[f].format == file_format::bed) w.pieces.push_back(piece{f, -1});
  std::vector<int> order(lay.n_chr);
  for (int j = 0; j < lay.n_chr; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return lay.lengths[a] > lay.lengths[b]; });
  for (int j : order)
    for (int f = 0; f < n_files; ++f)
      if (files[f].format == file_format::bam) w.pieces.push_back(piece{f, j});
  int64_t n = int64_t(w.pieces.size());
  w.results.resize(size_t(n));
  w.ran.assign(size_t(n), 0);
  int n_workers = int(std::max<int64_t>(1, std::min<int64_t>(threads, n)));
  if (n == 1 && w.pieces[0].chr < 0) w.bed_threads = std::max(1, threads);
  w.handles.assign(size_t(n_workers), std::vector<bam_handle*>(size_t(n_files), nullptr));
  task_job tasks{work, &w, poll_progress, &w};
  bool cancelled = run_tasks(n_workers, n, tasks);
  for (auto& per_worker : w.handles)
    for (bam_handle* h : per_worker) close_bam(h);
  job.drop_buffers();
  if (cancelled) {
    copy_message("interrupted", message, message_size);
    return outcome::interrupted;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (!w.results[size_t(i)].message.empty()) {
      copy_message(w.results[size_t(i)].message, message, message_size);
      return outcome::failed;
    }
  }
  // Nothing failed in words, yet a piece did not run: the pool ran out of
  // resources.
  for (int64_t i = 0; i < n; ++i) {
    if (!w.ran[size_t(i)]) {
      copy_message("a counting thread failed (out of memory or resources)", message, message_size);
      return outcome::failed;
    }
  }
  for (int f = 0; f < n_files; ++f) tallies[f] = file_tally();
  for (int64_t i = 0; i < n; ++i) {
    const piece_result& r = w.results[size_t(i)];
    file_tally& t = tallies[w.pieces[size_t(i)].file];
    t.counted += r.counted;
    t.span += r.span;
    t.pair_records += r.pair_records;
    for (int k = 0; k < n_pair_reasons; ++k) t.dropped[k] += r.dropped[k];
    t.chromosomes.add(r.chromosomes);
  }
  return outcome::done;
}

}  // namespace

outcome count_windows(window_job& job, const input_file* files, int n_files, const options& opt,
                      int threads, const progress_hook& hook, file_tally* tallies, char* message,
                      size_t message_size) noexcept {
  return guarded([&] {
    return run(job, files, n_files, opt, threads, hook, tallies, message, message_size);
  }, "an unexpected failure while counting windows", message, message_size);
}

}  // namespace reads
}  // namespace tolvar
