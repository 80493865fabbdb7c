// Counting reads in sliding windows and in large background bins, over plain
// numbers: no R, no htslib. The readers hand every accepted read to a
// window_sink; a chromosome's windows are filtered and compacted as soon as
// every file has been read on it, so that memory grows with the kept windows
// only.
#ifndef TOLVAR_READS_WINDOWS_H
#define TOLVAR_READS_WINDOWS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/tiling.h"
#include "reads/pages.h"
#include "reads/reads.h"

namespace tolvar {
namespace reads {

enum class strand_rule : int { both = 0, forward = 1, reverse = 2 };

struct window_settings {
  int64_t width;       // bases of a window
  int64_t spacing;     // between window starts
  int64_t background;  // bases of a background bin
  int64_t min_count;   // a window is kept when its total over the files reaches this
  strand_rule strand = strand_rule::both;
  // And, with rule 1, when its count summed over the files flagged in `chip`
  // reaches `threshold`; with rule 2, when that sum reaches
  // fold * (its count summed over the `control` files + 1) * scale. These are
  // filter_windows' global and control rules, evaluated as R evaluates them,
  // so that counting with a rule keeps exactly the windows that counting
  // everything and filtering after keeps. `chip` and `control` hold a flag
  // per file, in memory that outlives the job.
  int rule = 0;
  const int* chip = nullptr;
  const int* control = nullptr;
  double threshold = 0, fold = 0, scale = 0;
};

// Window k of a chromosome covers [k * spacing, min(k * spacing + width, length)):
// there is one window for every start before the chromosome's end (the count
// is window_count() of base/tiling.h).

// The windows a read [start, end) within its chromosome overlaps: those with
// k * spacing < end and k * spacing + width > start. Empty when first > last
// (a read in a gap between windows when spacing exceeds width).
inline void overlapped_windows(int64_t start, int64_t end, int64_t width, int64_t spacing,
                               int64_t n_windows, int64_t& first, int64_t& last) {
  first = start < width ? 0 : (start - width) / spacing + 1;
  last = (end - 1) / spacing;
  if (last >= n_windows) last = n_windows - 1;
}

// Division of 32-bit numbers by a divisor fixed for a chromosome, by one
// multiplication: with c = ceil(2^64 / d), floor(x / d) = floor(c x / 2^64)
// for every x below 2^32 (Lemire, Kaser and Kurz, 2019). A hardware division
// costs several times as much, and a read takes four.
class divider {
 public:
  explicit divider(uint32_t d = 1) : c_(d > 1 ? ~uint64_t(0) / d + 1 : 0) {}
  uint32_t operator()(uint32_t x) const {
    if (!c_) return x;
    __extension__ typedef unsigned __int128 wide;
    return uint32_t((wide(c_) * x) >> 64);
  }

 private:
  uint64_t c_;  // 0 for a divisor of 1
};

// The counts of one file on one chromosome while it is read.
// Once the file is done on the chromosome, its difference array becomes a
// count a byte per window (255 standing for 255 or more, whose values are in
// `large`, by window): a chromosome waits for its last file with a quarter
// of the memory per file that the difference arrays would hold.
struct window_slot {
  page_vector<int32_t> windows;     // a difference array over window starts, n + 1 entries
  page_vector<uint8_t> settled;     // the counts, once the file is done
  std::vector<std::pair<int64_t, int32_t>> large;  // (window, count) of counts of 255 or more
  std::vector<int32_t> background;  // one per background bin
  double counted = 0;
  double span = 0;  // summed lengths of the counted reads, before clipping
};

// The kept windows of one chromosome, held until R's result is made from
// them. Counts are held in a byte each (most are small), so that the kept
// windows and R's copy of them together take a quarter more than the copy
// alone; a count of 255 or more is 255 there and its value is in `large`.
struct kept_windows {
  page_vector<int32_t> index;    // window numbers k, increasing
  page_vector<uint8_t> counts;   // n_files per kept window, window by window
  std::vector<std::pair<int64_t, int32_t>> large;  // (offset in counts, count), increasing
  std::vector<std::vector<int32_t>> background;  // per file, every bin
};

class window_job {
 public:
  // `blacklist_start`/`blacklist_end` hold, per chromosome from
  // `blacklist_first[chr]` to `blacklist_first[chr + 1]`, disjoint sorted
  // ranges in 0-based half-open coordinates; `blacklist_first` may be null.
  window_job(const layout& lay, const window_settings& set, int n_files,
             const int64_t* blacklist_first, const int64_t* blacklist_start,
             const int64_t* blacklist_end);

  const layout& lay;
  const window_settings set;
  const int n_files;

  window_slot& slot(int chr, int file) { return slots_[size_t(chr) * n_files + file]; }
  bool has_blacklist() const { return bl_first_ != nullptr; }
  int64_t blacklist_size(int chr) const { return bl_first_[chr + 1] - bl_first_[chr]; }
  bool blacklisted(int chr, int64_t start, int64_t end) const;

  // Called once per file and chromosome when that file is done on it (a BED
  // file, for every chromosome): settles the file's counts; the last call of
  // a chromosome filters and compacts its windows and frees its slots.
  void file_done(int chr, int file);

  // A zeroed difference array of n entries, from the spares when one is left.
  page_vector<int32_t> take_buffer(size_t n);
  // Frees the spare difference arrays; called once every file is read.
  void drop_buffers();

  const kept_windows& kept(int chr) const { return kept_[chr]; }
  void release(int chr) { kept_[chr] = kept_windows(); }

  // Writes the kept windows of `chr` into the result, from `row` of the
  // windows and `bg_row` of the background bins on (column-major matrices
  // of n_kept and n_bg rows, a column per file), then releases them. Writes
  // nothing else: the chromosomes can be written at once on several threads.
  void write_kept(int chr, int64_t row, int64_t bg_row, int* start, int* width, int* counts,
                  int64_t n_kept, int* background, int64_t n_bg);
  int64_t n_kept() const;
  int64_t n_background() const;

 private:
  void settle(int chr, int file);
  void compact(int chr);

  const int64_t* bl_first_;
  const int64_t* bl_start_;
  const int64_t* bl_end_;
  std::vector<window_slot> slots_;
  std::unique_ptr<std::atomic<int>[]> files_left_;
  std::vector<kept_windows> kept_;
  // The difference arrays of compacted chromosomes, for the next ones: fresh
  // pages cost a fault each, and giving pages back makes every thread of
  // the process flush its address cache.
  std::mutex spare_mutex_;
  std::vector<page_vector<int32_t>> spare_;
};

// The sink of one file: the readers call select() and take().
class window_sink {
 public:
  window_sink(window_job& job, int file) : job_(job), file_(file) {}

  void select(int chr);
  bool take(int64_t start, int64_t end, bool reverse) {
    if (job_.set.strand != strand_rule::both &&
        reverse != (job_.set.strand == strand_rule::reverse))
      return false;
    int64_t span = end - start;
    if (start < 0) start = 0;
    if (end > length_) end = length_;
    if (start >= end) return false;
    if (has_blacklist_ && job_.blacklisted(chr_, start, end)) return false;
    // Positions fit 32 bits: chromosomes are below 2^31 bases.
    uint32_t s = uint32_t(start), e = uint32_t(end);
    uint32_t first = s < width_ ? 0 : by_spacing_(s - width_) + 1;
    uint32_t last = by_spacing_(e - 1);
    if (last >= n_windows_) last = n_windows_ - 1;
    if (first <= last) {
      ++windows_[first];
      --windows_[last + 1];
    }
    for (uint32_t b = by_bin_(s), to = by_bin_(e - 1); b <= to; ++b) ++background_[b];
    slot_->counted += 1;
    slot_->span += double(span);
    return true;
  }

 private:
  window_job& job_;
  int file_;
  int chr_ = -1;
  window_slot* slot_ = nullptr;
  int32_t* windows_ = nullptr;
  int32_t* background_ = nullptr;
  int64_t length_ = 0;
  uint32_t width_ = 1, n_windows_ = 0;
  divider by_spacing_, by_bin_;
  bool has_blacklist_ = false;
};

// Reads every file into the job's windows on `threads` threads of the pool,
// the calling thread polling through `hook`: one piece of work per BAM file
// and chromosome, one per BED file. On failure `message` says why. Never
// throws. On success tallies[f] holds what file f's reads gave besides the
// windows: the pairs seen and dropped, and (BED files) what its chromosome
// names matched.
outcome count_windows(window_job& job, const input_file* files, int n_files, const options& opt,
                      int threads, const progress_hook& hook, file_tally* tallies, char* message,
                      size_t message_size) noexcept;

}  // namespace reads
}  // namespace tolvar

#endif
