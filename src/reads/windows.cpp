#include "reads/windows.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/pool.h"

namespace tolvar {
namespace reads {

int64_t chunk_windows(const window_settings& set, const options& opt) {
  if (set.chunk <= 0 || set.bins_only) return 0;
  if (opt.centre_reads || (opt.uniq > 0 && opt.uniq_five_prime)) return 0;
  const int64_t shift = opt.shift < 0 ? -opt.shift : opt.shift;
  const int64_t reach = (opt.extend > 0 ? opt.extend : 0) + shift + set.width + set.spacing;
  int64_t bases = std::max(set.chunk, reach);
  int64_t w = (bases + set.spacing - 1) / set.spacing;
  // Window numbers and positions of a chunk fit 32 bits.
  return std::min<int64_t>(w, int64_t(1) << 30);
}

window_job::window_job(const layout& l, const window_settings& s, int64_t c, int n,
                       const int64_t* first, const int64_t* start, const int64_t* end)
    : lay(l), set(s), chunk(c), n_files(n), bl_first_(first), bl_start_(start), bl_end_(end),
      chrs_(new chromosome_state[size_t(l.n_chr)]) {
  for (int j = 0; j < lay.n_chr; ++j) {
    chromosome_state& cs = chrs_[size_t(j)];
    cs.n_windows = window_count(double(lay.lengths[j]), double(set.spacing));
    cs.n_bins = window_count(double(lay.lengths[j]), double(set.background));
    cs.n_chunks = chunk > 0 ? int(std::max<int64_t>(1, (cs.n_windows + chunk - 1) / chunk)) : 1;
    cs.chunks.reset(new chunk_state[size_t(cs.n_chunks)]);
    for (int c = 0; c < cs.n_chunks; ++c) cs.chunks[size_t(c)].pieces_left = n_files;
    cs.background.resize(size_t(n_files));
    cs.records.assign(size_t(n_files), 0);
    cs.chunks_read.assign(size_t(n_files), 0);
  }
}

void window_job::chunk_bases(int chr, int c, int64_t& from, int64_t& to) const {
  const chromosome_state& cs = chrs_[size_t(chr)];
  from = c == 0 ? INT64_MIN : int64_t(c) * chunk * set.spacing;
  to = c == cs.n_chunks - 1 ? INT64_MAX : int64_t(c + 1) * chunk * set.spacing;
}

// Works on half-open ranges and needs a blacklist, since bl_first_ is read unchecked. With ranges
// [10, 20) and [30, 40), a read [19, 25) finds the end 20 and overlaps, while [20, 30) finds the
// end 40, whose start 30 is not below 30, and does not.
bool window_job::blacklisted(int chr, int64_t start, int64_t end) const {
  const int64_t* lo = bl_end_ + bl_first_[chr];
  const int64_t* hi = bl_end_ + bl_first_[chr + 1];
  // The ranges are disjoint and sorted, so their ends increase too: the first
  // range ending after `start` is the only candidate.
  const int64_t* at = std::upper_bound(lo, hi, start);
  return at != hi && bl_start_[at - bl_end_] < end;
}

namespace {

void append(std::vector<read_span>& to, std::vector<read_span>& from) {
  if (to.empty()) {
    to.swap(from);
  } else {
    to.insert(to.end(), from.begin(), from.end());
  }
  std::vector<read_span>().swap(from);
}

}  // namespace

void window_job::let_go(int chr) {
  chromosome_state& cs = chrs_[size_t(chr)];
  cs.holding.store(false);
  for (int c = 0; c < cs.n_chunks; ++c) {
    chunk_state& ch = cs.chunks[size_t(c)];
    std::lock_guard<std::mutex> lock(ch.mutex);
    int64_t bytes = 0;
    for (const std::vector<uint8_t>& h : ch.held) bytes += int64_t(h.capacity());
    for (const std::vector<uint8_t>& h : ch.held_extra) bytes += int64_t(h.capacity());
    std::vector<std::vector<uint8_t>>().swap(ch.held);
    std::vector<std::vector<uint8_t>>().swap(ch.held_extra);
    held_bytes_ -= bytes;
  }
}

bool window_job::deposit(int chr, int file, int home, int min_chunk, std::vector<read_span>& reads,
                         std::vector<int32_t>& bins, int64_t bin0,
                         const std::vector<uint32_t>& stray_bins) {
  chromosome_state& cs = chrs_[size_t(chr)];
  // A first pass's reads go to the chunks' held bytes while the budget
  // lasts; a chromosome that would pass it is let go whole.
  const bool hold = set.hold > 0;
  if (hold && !cs.holding.load()) reads.clear();
  auto put = [&](chunk_state& ch, const read_span* r, size_t n) {
    if (!hold) {
      if (ch.reads.empty()) ch.reads.resize(size_t(n_files));
      std::vector<read_span>& to = ch.reads[size_t(file)];
      to.insert(to.end(), r, r + n);
      return;
    }
    if (!cs.holding.load()) return;
    if (ch.held.empty()) {
      ch.held.resize(size_t(n_files));
      ch.held_extra.resize(size_t(n_files));
      ch.prev.assign(size_t(n_files), 0);
    }
    // A piece's reads of its own chunk come once, in a block of their own
    // size; the few from other pieces go aside.
    std::vector<uint8_t>& h = ch.held[size_t(file)];
    if (h.empty() && n > 16) {
      std::vector<uint8_t> block;
      block.reserve(2 * n + 16);
      uint32_t prev = 0;
      for (size_t i = 0; i < n; ++i) put_span(block, prev, r[i]);
      block.shrink_to_fit();
      h.swap(block);
      held_bytes_ += int64_t(h.capacity());
      return;
    }
    std::vector<uint8_t>& x = ch.held_extra[size_t(file)];
    int64_t before = int64_t(x.capacity());
    for (size_t i = 0; i < n; ++i) put_span(x, ch.prev[size_t(file)], r[i]);
    held_bytes_ += int64_t(x.capacity()) - before;
  };
  if (!set.bins_only && !reads.empty()) {
    if (chunk == 0) {
      chunk_state& ch = cs.chunks[0];
      std::lock_guard<std::mutex> lock(ch.mutex);
      if (!hold && ch.reads.empty()) {
        ch.reads.resize(size_t(n_files));
        append(ch.reads[size_t(file)], reads);
      } else {
        put(ch, reads.data(), reads.size());
      }
    } else {
      // Most reads lie in the piece's own chunk; those reaching others (and
      // every read of a BED file) are sorted by the chunks they reach.
      std::vector<std::pair<uint32_t, read_span>> other;
      size_t kept = 0;
      const uint32_t w = uint32_t(chunk);
      for (const read_span& r : reads) {
        uint32_t a = r.first / w, b = r.last / w;
        if (int64_t(a) < min_chunk) return false;
        if (a == b && int64_t(a) == home) {
          reads[kept++] = r;
          continue;
        }
        bool here = false;
        for (uint32_t c = a; c <= b; ++c) {
          if (int64_t(c) == home) here = true;
          else other.emplace_back(c, r);
        }
        if (here) reads[kept++] = r;
      }
      reads.resize(kept);
      if (home >= 0 && kept) {
        chunk_state& ch = cs.chunks[size_t(home)];
        std::lock_guard<std::mutex> lock(ch.mutex);
        if (!hold && ch.reads.empty()) {
          ch.reads.resize(size_t(n_files));
          append(ch.reads[size_t(file)], reads);
        } else if (!hold && ch.reads[size_t(file)].empty()) {
          append(ch.reads[size_t(file)], reads);
        } else {
          put(ch, reads.data(), reads.size());
        }
      }
      std::stable_sort(other.begin(), other.end(),
                       [](const std::pair<uint32_t, read_span>& x,
                          const std::pair<uint32_t, read_span>& y) { return x.first < y.first; });
      for (size_t i = 0; i < other.size();) {
        size_t j = i;
        while (j < other.size() && other[j].first == other[i].first) ++j;
        chunk_state& ch = cs.chunks[size_t(other[i].first)];
        std::lock_guard<std::mutex> lock(ch.mutex);
        for (size_t k = i; k < j; ++k) put(ch, &other[k].second, 1);
        i = j;
      }
    }
  }
  if (hold && held_bytes_.load() > set.hold && cs.holding.load()) let_go(chr);
  // A second pass's reading of a chromosome let go adds no bins: the first
  // pass counted them.
  if (set.spans_only) return true;
  std::lock_guard<std::mutex> lock(cs.mutex);
  std::vector<int32_t>& bg = cs.background[size_t(file)];
  if (bg.empty() && bin0 == 0 && int64_t(bins.size()) == cs.n_bins) {
    bg.swap(bins);
  } else {
    if (bg.empty()) bg.assign(size_t(cs.n_bins), 0);
    for (size_t i = 0; i < bins.size(); ++i) bg[size_t(bin0) + i] += bins[i];
  }
  for (uint32_t b : stray_bins) ++bg[b];
  return true;
}

bool window_job::add_records(int chr, int file, uint64_t records, uint64_t& total) {
  chromosome_state& cs = chrs_[size_t(chr)];
  std::lock_guard<std::mutex> lock(cs.mutex);
  cs.records[size_t(file)] += records;
  total = cs.records[size_t(file)];
  return ++cs.chunks_read[size_t(file)] == cs.n_chunks;
}

void window_job::piece_done(int chr, int c) {
  chromosome_state& cs = chrs_[size_t(chr)];
  std::unique_lock<std::mutex> lock(cs.mutex);
  if (c < 0) {
    for (int k = 0; k < cs.n_chunks; ++k) --cs.chunks[size_t(k)].pieces_left;
  } else {
    --cs.chunks[size_t(c)].pieces_left;
  }
  while (cs.done_prefix < cs.n_chunks && cs.chunks[size_t(cs.done_prefix)].pieces_left == 0)
    ++cs.done_prefix;
  if (set.bins_only || set.hold > 0 || cs.compacting) return;
  // One thread at a time compacts a chromosome's chunks, in order; a chunk's
  // windows are complete once every chunk up to the next one is read.
  cs.compacting = true;
  while (cs.cursor < cs.n_chunks && cs.done_prefix > std::min(cs.cursor + 1, cs.n_chunks - 1)) {
    int k = cs.cursor++;
    lock.unlock();
    compact(chr, k);
    lock.lock();
  }
  cs.compacting = false;
}

namespace {

// Which of a chunk's n windows, k0 on, are kept: row_of[k] is a kept
// window's row among the chunk's kept ones, -1 for the others. Returns how
// many are kept. Every window's totals over all files, the chip files and the
// control files come from difference arrays over the chunk: a read adds 1 to
// the windows it overlaps, clipped to the chunk.
template <class T>
int64_t keep_rows(const window_settings& set, int n_files, int64_t k0, int64_t n,
                  const std::vector<std::vector<read_span>>& reads, std::vector<int32_t>& row_of) {
  const bool need_all = set.min_count > 0;
  const bool need_chip = set.rule >= 1;
  const bool need_control = set.rule == 2;
  std::vector<T> all, chip, control;
  if (need_all) all.assign(size_t(n) + 1, 0);
  if (need_chip) chip.assign(size_t(n) + 1, 0);
  if (need_control) control.assign(size_t(n) + 1, 0);
  const uint32_t lo = uint32_t(k0), hi = uint32_t(k0 + n - 1);
  auto add = [&](std::vector<T>& d, const std::vector<read_span>& rs) {
    T* p = d.data();
    for (const read_span& r : rs) {
      uint32_t a = std::max(r.first, lo), b = std::min(r.last, hi);
      ++p[a - lo];
      --p[b - lo + 1];
    }
  };
  for (int f = 0; f < n_files; ++f) {
    if (need_all) add(all, reads[size_t(f)]);
    if (need_chip && set.chip[f]) add(chip, reads[size_t(f)]);
    if (need_control && set.control[f]) add(control, reads[size_t(f)]);
  }
  int64_t n_kept = 0;
  int64_t t_all = 0, t_chip = 0, t_control = 0;
  for (int64_t k = 0; k < n; ++k) {
    bool keep = true;
    if (need_all) {
      t_all += all[size_t(k)];
      keep = t_all >= set.min_count;
    }
    if (need_chip) t_chip += chip[size_t(k)];
    if (need_control) t_control += control[size_t(k)];
    if (keep && set.rule == 1) keep = double(t_chip) >= set.threshold;
    if (keep && set.rule == 2) keep = double(t_chip) >= set.fold * (double(t_control) + 1) * set.scale;
    row_of[size_t(k)] = keep ? int32_t(n_kept++) : -1;
  }
  return n_kept;
}

}  // namespace

void window_job::compact(int chr, int c) {
  chromosome_state& cs = chrs_[size_t(chr)];
  chunk_state& ch = cs.chunks[size_t(c)];
  const int64_t k0 = chunk > 0 ? int64_t(c) * chunk : 0;
  const int64_t k1 = chunk > 0 ? std::min(cs.n_windows, k0 + chunk) : cs.n_windows;
  const int64_t n = k1 - k0;
  std::vector<std::vector<read_span>> reads;
  std::vector<std::vector<uint8_t>> held, extra;
  {
    std::lock_guard<std::mutex> lock(ch.mutex);
    reads.swap(ch.reads);
    held.swap(ch.held);
    extra.swap(ch.held_extra);
    std::vector<uint32_t>().swap(ch.prev);
  }
  if (n <= 0) return;
  reads.resize(size_t(n_files));
  for (size_t f = 0; f < held.size(); ++f) {
    get_spans(held[f], reads[f]);
    std::vector<uint8_t>().swap(held[f]);
    get_spans(extra[f], reads[f]);
    std::vector<uint8_t>().swap(extra[f]);
  }
  std::vector<int32_t> row_of(static_cast<size_t>(n), 0);
  size_t n_reads = 0;
  for (const std::vector<read_span>& rs : reads) n_reads += rs.size();
  // A difference array's entry is at most the chunk's reads in size: 32
  // bits hold it, in half the memory, unless the chunk has 2^31 reads.
  const int64_t n_kept = n_reads <= size_t(INT32_MAX)
                             ? keep_rows<int32_t>(set, n_files, k0, n, reads, row_of)
                             : keep_rows<int64_t>(set, n_files, k0, n, reads, row_of);
  const uint32_t lo = uint32_t(k0), hi = uint32_t(k1 - 1);
  kept_windows& out = ch.kept;
  out.index.resize(size_t(n_kept));
  for (int64_t k = 0; k < n; ++k)
    if (row_of[size_t(k)] >= 0) out.index[size_t(row_of[size_t(k)])] = int32_t(k0 + k);
  // The kept windows' counts, file by file over its reads, a file's after
  // the other's: a byte each, a count past 255 tallied aside.
  out.counts.assign(size_t(n_kept) * size_t(n_files), 0);
  std::unordered_map<int64_t, int32_t> beyond;
  for (int f = 0; f < n_files; ++f) {
    uint8_t* cells = out.counts.data() + int64_t(f) * n_kept;
    for (const read_span& r : reads[size_t(f)]) {
      uint32_t a = std::max(r.first, lo), b = std::min(r.last, hi);
      for (uint32_t k = a; k <= b; ++k) {
        int32_t row = row_of[k - lo];
        if (row < 0) continue;
        if (cells[row] < 255) ++cells[row];
        else ++beyond[int64_t(f) * n_kept + row];
      }
    }
    std::vector<read_span>().swap(reads[size_t(f)]);
  }
  out.large.reserve(beyond.size());
  for (const auto& b : beyond) out.large.emplace_back(b.first, 255 + b.second);
  std::sort(out.large.begin(), out.large.end());
}

void window_job::hand_over(window_hold& to) {
  to.n_chr = lay.n_chr;
  to.n_files = n_files;
  to.chunk = chunk;
  to.width = set.width;
  to.spacing = set.spacing;
  to.background = set.background;
  to.strand = int(set.strand);
  for (int j = 0; j < lay.n_chr; ++j) chrs_[size_t(j)].held = chrs_[size_t(j)].holding.load();
  to.chrs = std::move(chrs_);
  chrs_.reset(new chromosome_state[size_t(lay.n_chr)]);
}

bool window_job::take_over(window_hold& from) {
  if (from.n_chr != lay.n_chr || from.n_files != n_files || from.chunk != chunk ||
      from.width != set.width || from.spacing != set.spacing ||
      from.background != set.background || from.strand != int(set.strand) || !from.chrs)
    return false;
  for (int j = 0; j < lay.n_chr; ++j) {
    chromosome_state& cs = chrs_[size_t(j)];
    chromosome_state& old = from.chrs[size_t(j)];
    if (old.n_chunks != cs.n_chunks || old.n_bins != cs.n_bins) return false;
    cs.background.swap(old.background);
    if (old.held) {
      cs.chunks.swap(old.chunks);
      cs.held = true;
    }
  }
  from.chrs.reset();
  return true;
}

void window_job::write_kept(int chr, int64_t row, int64_t bg_row, int* start, int* width,
                            int* counts, int64_t n_kept, int* background, int64_t n_bg) {
  chromosome_state& cs = chrs_[size_t(chr)];
  const int64_t length = lay.lengths[chr];
  for (int c = 0; c < cs.n_chunks; ++c) {
    kept_windows& k = cs.chunks[size_t(c)].kept;
    const int64_t m = int64_t(k.index.size());
    for (int64_t i = 0; i < m; ++i) {
      int64_t first = int64_t(k.index[size_t(i)]) * set.spacing;
      start[row + i] = int(first + 1);
      width[row + i] = int(std::min(set.width, length - first));
    }
    for (int f = 0; f < n_files; ++f) {
      int* col = counts + f * n_kept + row;
      const uint8_t* src = k.counts.data() + f * m;
      for (int64_t i = 0; i < m; ++i) col[i] = src[i];
    }
    for (const auto& big : k.large) counts[(big.first / m) * n_kept + row + big.first % m] = big.second;
    row += m;
    k = kept_windows();
  }
  for (int f = 0; f < n_files; ++f) {
    std::vector<int32_t>& b = cs.background[size_t(f)];
    if (b.empty()) {
      std::memset(background + f * n_bg + bg_row, 0, size_t(cs.n_bins) * sizeof(int32_t));
    } else {
      std::memcpy(background + f * n_bg + bg_row, b.data(), b.size() * sizeof(int32_t));
    }
    std::vector<int32_t>().swap(b);
  }
}

int64_t window_job::n_kept(int chr) const {
  const chromosome_state& cs = chrs_[size_t(chr)];
  int64_t n = 0;
  for (int c = 0; c < cs.n_chunks; ++c) n += int64_t(cs.chunks[size_t(c)].kept.index.size());
  return n;
}

int64_t window_job::n_kept() const {
  int64_t n = 0;
  for (int j = 0; j < lay.n_chr; ++j) n += n_kept(j);
  return n;
}

int64_t window_job::n_background() const {
  int64_t n = 0;
  for (int j = 0; j < lay.n_chr; ++j) n += chrs_[size_t(j)].n_bins;
  return n;
}

void window_sink::select_range(int chr, int64_t from, int64_t to) {
  chr_ = chr;
  length_ = job_.lay.lengths[chr];
  width_ = uint32_t(job_.set.width);
  by_spacing_ = divider(uint32_t(job_.set.spacing));
  by_bin_ = divider(uint32_t(job_.set.background));
  n_windows_ = uint32_t(job_.chromosome(chr).n_windows);
  bins_only_ = job_.set.bins_only;
  spans_only_ = job_.set.spans_only;
  has_blacklist_ = job_.has_blacklist() && job_.blacklist_size(chr) > 0;
  cur_ = nullptr;
  for (auto& h : held_)
    if (h->chr == chr) cur_ = h.get();
  if (!cur_) {
    held_.emplace_back(new held_reads());
    cur_ = held_.back().get();
    cur_->chr = chr;
    // The bins the reads of [from, to) can reach, but for rare long ones.
    const int64_t n_bins = job_.chromosome(chr).n_bins;
    int64_t b0 = 0, b1 = n_bins;
    if (from > 0 || to < length_) {
      const int64_t m = job_.bin_margin;
      b0 = std::max<int64_t>(0, (from > m ? from - m : 0) / job_.set.background);
      b1 = std::min<int64_t>(n_bins, (to < length_ - m ? to + m : length_) / job_.set.background + 1);
    }
    cur_->bin0 = uint32_t(b0);
    cur_->bins.assign(size_t(b1 - b0), 0);
  }
  bins_ = cur_->bins.data();
  n_bins_ = uint32_t(cur_->bins.size());
}

bool window_sink::deposit(int home, int min_chunk) {
  for (auto& h : held_) {
    if (!job_.deposit(h->chr, file_, home, min_chunk, h->reads, h->bins, h->bin0, h->stray))
      return false;
  }
  held_.clear();
  cur_ = nullptr;
  chr_ = -1;
  return true;
}

namespace {

struct piece {
  int file;
  int chr;    // -1: a whole BED file
  int chunk;  // of the chromosome
};

struct piece_counts {
  double counted = 0, span = 0;
};

struct window_run {
  window_job& job;
  const input_file* files;
  const options& opt;
  std::vector<piece> pieces;
  std::vector<piece_result> results;
  std::vector<piece_counts> counts;
  std::vector<std::vector<bam_handle*>> handles;  // per worker, per file
  // Elements are char because vector<bool> packs neighbours into one word, which threads could not
  // set independently.
  std::vector<char> ran;  // one per piece: set once it has run to its end
  int bed_threads = 1;
  cancel_flag cancel;
  const progress_hook* hook = nullptr;

  window_run(window_job& j, const input_file* f, const options& o) : job(j), files(f), opt(o) {}

  void run_piece(int worker, int64_t i) {
    if (cancel.stop.load()) return;
    const piece& p = pieces[size_t(i)];
    piece_result& r = results[size_t(i)];
    if (p.file < 0) {
      try {
        job.compact(p.chr, p.chunk);
        ran[size_t(i)] = 1;
      } catch (const std::bad_alloc&) {
        r.message = "out of memory while filtering windows";
        cancel.stop.store(true);
      }
      return;
    }
    const input_file& file = files[p.file];
    try {
      window_sink sink(job, p.file);
      if (p.chr < 0) {
        read_bed_file(file, job.lay, opt, bed_threads, sink, cancel, r);
        if (r.message.empty() && !cancel.stop.load()) {
          if (!sink.deposit(-1, 0)) r.message = std::string(file.path) + ": a read reaches outside its windows";
        }
        if (r.message.empty() && !cancel.stop.load())
          for (int j = 0; j < job.lay.n_chr; ++j) job.piece_done(j, -1);
      } else {
        bam_range range;
        job.chunk_bases(p.chr, p.chunk, range.from, range.to);
        uint64_t records = 0;
        // A second pass's reading of a chromosome let go: the first checked
        // its records against the index.
        const bool whole = job.n_chunks(p.chr) == 1 && !job.set.spans_only;
        if (!whole) range.records = &records;
        sink.select_range(p.chr, range.from < 0 ? 0 : range.from, range.to);
        bam_handle*& h = handles[size_t(worker)][size_t(p.file)];
        read_bam_range(h, file, job.lay, p.chr, range, opt, sink, cancel, r);
        if (r.message.empty() && !cancel.stop.load()) {
          // The chunking keeps every read within the windows of its own
          // chunk and the ones around it; anything else is a fault here.
          if (!sink.deposit(p.chunk, p.chunk - 1))
            r.message = std::string(file.path) + ": a read reaches before the windows of its chunk";
        }
        uint64_t total = 0;
        if (r.message.empty() && !cancel.stop.load() && !whole && !job.set.spans_only &&
            job.add_records(p.chr, p.file, records, total)) {
          r.message = record_total_fault(h, file, job.lay, p.chr, total);
        }
        if (r.message.empty() && !cancel.stop.load()) job.piece_done(p.chr, p.chunk);
      }
      counts[size_t(i)] = piece_counts{sink.counted(), sink.span()};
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
  // the end. Then chromosome by chromosome, largest first, and chunk by
  // chunk, every file of one chunk together, so that each chunk is compacted
  // soon after it is started and few wait at once.
  for (int f = 0; f < n_files; ++f)
    if (files[f].format == file_format::bed) w.pieces.push_back(piece{f, -1, 0});
  std::vector<int> order(lay.n_chr);
  for (int j = 0; j < lay.n_chr; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return lay.lengths[a] > lay.lengths[b]; });
  // A second pass filters the chromosomes whose reads are held as they are,
  // and reads the others again.
  for (int j : order) {
    for (int c = 0; c < job.n_chunks(j); ++c) {
      if (job.chromosome(j).held) {
        w.pieces.push_back(piece{-1, j, c});
        continue;
      }
      for (int f = 0; f < n_files; ++f)
        if (files[f].format == file_format::bam) w.pieces.push_back(piece{f, j, c});
    }
  }
  int64_t n = int64_t(w.pieces.size());
  w.results.resize(size_t(n));
  w.counts.resize(size_t(n));
  w.ran.assign(size_t(n), 0);
  int n_workers = int(std::max<int64_t>(1, std::min<int64_t>(threads, n)));
  if (n == 1 && w.pieces[0].chr < 0) w.bed_threads = std::max(1, threads);
  w.handles.assign(size_t(n_workers), std::vector<bam_handle*>(size_t(n_files), nullptr));
  task_job tasks{work, &w, poll_progress, &w};
  bool cancelled = run_tasks(n_workers, n, tasks);
  for (auto& per_worker : w.handles)
    for (bam_handle* h : per_worker) close_bam(h);
#ifdef __GLIBC__
  // The pieces' reads, their held bytes and the filter's arrays were
  // allocated and freed on many threads: glibc keeps what they freed in each
  // thread's arena, where R's result, allocated next, cannot use it.
  malloc_trim(0);
#endif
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
    if (w.pieces[size_t(i)].file < 0) continue;
    file_tally& t = tallies[w.pieces[size_t(i)].file];
    t.counted += w.counts[size_t(i)].counted;
    t.span += w.counts[size_t(i)].span;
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
