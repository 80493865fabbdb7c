// Counting reads in sliding windows and in large background bins, over plain
// numbers: no R, no htslib. The genome is read in chunks of a chromosome, a
// piece of work per chunk and BAM file; each read is kept as the range of
// windows it overlaps (8 bytes), and a chunk's windows are counted, filtered
// and compacted as soon as every read that can reach them has been read, so
// that what waits is a few chunks' reads and memory grows with the kept
// windows only.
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
  // Bases of a chunk as asked for (0: a chromosome is one chunk); see
  // chunk_windows() for what is used.
  int64_t chunk = 0;
  // Only the background bins and the totals: no window is counted or kept.
  bool bins_only = false;
  // The first pass of a filter: every chunk's reads are held, encoded (see
  // put_span), for a second call to filter without reading the files again,
  // as long as they take at most `hold` bytes; a chromosome whose reads would
  // take more is let go and read again then. Nothing is compacted.
  int64_t hold = 0;
  // That second call's reading of the chromosomes let go: their windows
  // only (the background bins and totals are the first pass's).
  bool spans_only = false;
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

// Windows per chunk: chunk c of a chromosome holds windows [c w, (c + 1) w)
// and reads whose BAM position lies in [c w spacing, (c + 1) w spacing). A
// read's windows can start before its position by `width` bases plus what its
// extension (of a reverse read) and shift move it; a chunk is made at least
// that long and one spacing more, so that the reads of chunk c reach no
// window before chunk c - 1, and chunk c's windows are complete once the
// reads of every chunk up to c + 1 are in. Centring on fragments (which can
// move a read by half its aligned length) and duplicates keyed on the 5' end
// (whose reads of one key may start in different chunks) take a chromosome
// as one chunk. Returns 0 for one chunk per chromosome.
int64_t chunk_windows(const window_settings& set, const options& opt);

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

// The windows one read overlaps, first to last.
struct read_span {
  uint32_t first, last;
};

// A chunk's reads held between the passes of a filter, file by file, as
// their first window less the previous read's (zigzag) and their number of
// windows less one, each a little-endian base-128 number: about 2 bytes a
// read instead of 8, as reads come in order of position.
inline void put_span(std::vector<uint8_t>& out, uint32_t& prev, const read_span& r) {
  int64_t d = int64_t(r.first) - int64_t(prev);
  uint64_t z = d < 0 ? (uint64_t(-d) << 1) - 1 : uint64_t(d) << 1;
  prev = r.first;
  do {
    uint8_t b = uint8_t(z & 0x7f);
    z >>= 7;
    out.push_back(uint8_t(b | (z ? 0x80 : 0)));
  } while (z);
  uint32_t n = r.last - r.first;
  do {
    uint8_t b = uint8_t(n & 0x7f);
    n >>= 7;
    out.push_back(uint8_t(b | (n ? 0x80 : 0)));
  } while (n);
}

// Reads back what put_span wrote, appending to `out`.
inline void get_spans(const std::vector<uint8_t>& in, std::vector<read_span>& out) {
  const uint8_t* p = in.data();
  const uint8_t* end = p + in.size();
  uint32_t prev = 0;
  while (p < end) {
    uint64_t z = 0;
    for (int shift = 0; p < end; shift += 7) {
      uint8_t b = *p++;
      z |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    uint64_t n = 0;
    for (int shift = 0; p < end; shift += 7) {
      uint8_t b = *p++;
      n |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    int64_t d = (z & 1) ? -int64_t((z + 1) >> 1) : int64_t(z >> 1);
    uint32_t first = uint32_t(int64_t(prev) + d);
    out.push_back(read_span{first, uint32_t(first + n)});
    prev = first;
  }
}

// The kept windows of one chunk, held until R's result is made from them.
// Counts are held in a byte each (most are small), so that the kept windows
// and R's copy of them together take a quarter more than the copy alone; a
// count of 255 or more is 255 there and its value is in `large`.
struct kept_windows {
  page_vector<int32_t> index;    // window numbers k, increasing
  page_vector<uint8_t> counts;   // a kept window's count in every file, file by file
  std::vector<std::pair<int64_t, int32_t>> large;  // (offset in counts, count), increasing
};

// One chunk of a chromosome: the reads of every file that reach its windows.
struct chunk_state {
  std::mutex mutex;  // guards `reads`, `held` and `prev`
  std::vector<std::vector<read_span>> reads;  // per file
  // Per file, put_span's, when held: the reads of the chunk's own piece in
  // one block of their size, and those that reach it from other chunks'.
  std::vector<std::vector<uint8_t>> held, held_extra;
  std::vector<uint32_t> prev;                 // per file, the last put in held_extra
  int pieces_left = 0;  // guarded by the chromosome's mutex
  kept_windows kept;
};

struct chromosome_state {
  std::mutex mutex;
  int64_t n_windows = 0, n_bins = 0;
  int n_chunks = 1;
  std::unique_ptr<chunk_state[]> chunks;
  int done_prefix = 0;  // chunks 0 .. done_prefix - 1 have every piece read
  int cursor = 0;       // the next chunk to compact
  bool compacting = false;
  std::vector<std::vector<int32_t>> background;  // per file, every bin (empty: none yet)
  std::vector<uint64_t> records;      // per file, BAM records of the chunks read so far
  std::vector<int> chunks_read;       // per file
  // While a first pass holds reads: whether this chromosome's still are.
  std::atomic<bool> holding{true};
  // In a second pass: its chunks' reads are held (complete), to be compacted
  // as they are.
  bool held = false;
};

// What the first pass of a filter leaves for the second: every chromosome's
// background bins and held reads, and the files' tallies.
struct window_hold {
  int n_chr = 0, n_files = 0;
  int64_t chunk = 0, width = 0, spacing = 0, background = 0;
  int strand = 0;
  std::unique_ptr<chromosome_state[]> chrs;
  std::vector<file_tally> tallies;
};

class window_job {
 public:
  // `blacklist_start`/`blacklist_end` hold, per chromosome from
  // `blacklist_first[chr]` to `blacklist_first[chr + 1]`, disjoint sorted
  // ranges in 0-based half-open coordinates; `blacklist_first` may be null.
  // `chunk` is chunk_windows() of the settings and reading options.
  window_job(const layout& lay, const window_settings& set, int64_t chunk, int n_files,
             const int64_t* blacklist_first, const int64_t* blacklist_start,
             const int64_t* blacklist_end);

  const layout& lay;
  const window_settings set;
  const int64_t chunk;  // windows per chunk, 0 for whole chromosomes
  const int n_files;
  // Bases beyond a piece's positions that its reads' background bins are
  // counted in on the piece's own (the others are set aside).
  int64_t bin_margin = 0;

  chromosome_state& chromosome(int chr) { return chrs_[size_t(chr)]; }
  const chromosome_state& chromosome(int chr) const { return chrs_[size_t(chr)]; }
  int n_chunks(int chr) const { return chrs_[size_t(chr)].n_chunks; }
  // The BAM positions of chunk c's reads: [from, to), open at the
  // chromosome's ends.
  void chunk_bases(int chr, int c, int64_t& from, int64_t& to) const;

  bool has_blacklist() const { return bl_first_ != nullptr; }
  int64_t blacklist_size(int chr) const { return bl_first_[chr + 1] - bl_first_[chr]; }
  bool blacklisted(int chr, int64_t start, int64_t end) const;

  // Hands the reads and background bins one piece has read of `chr` to the
  // chunks they reach and the file's bins. `bins` counts bins from `bin0` on,
  // with the bins outside it in `stray_bins`; `home` is the piece's chunk
  // (-1: none), whose reads are moved there whole. A read must not reach a
  // window before chunk `min_chunk` (false otherwise: the chunking's promise
  // broken).
  bool deposit(int chr, int file, int home, int min_chunk, std::vector<read_span>& reads,
               std::vector<int32_t>& bins, int64_t bin0, const std::vector<uint32_t>& stray_bins);
  // Called once per piece when it is done on chunk `c` of `chr` (c = -1: every
  // chunk, a BED file): the last piece that completes what a chunk's windows
  // wait for counts, filters and compacts them.
  void piece_done(int chr, int c);
  // Adds a BAM file's records of one chunk; true when every chunk of the
  // file on `chr` has been read, with `total` the file's records on it.
  bool add_records(int chr, int file, uint64_t records, uint64_t& total);

  const kept_windows& kept(int chr, int c) const { return chrs_[size_t(chr)].chunks[size_t(c)].kept; }

  // Counts, filters and compacts chunk `c` of `chr` (a second pass's held
  // chromosome: every read is in).
  void compact(int chr, int c);
  // The first pass's end: its chromosomes and tallies, for the second.
  void hand_over(window_hold& to);
  // The second pass's start: the first's background bins, and the held
  // chromosomes' reads, of a job with these settings (false otherwise).
  bool take_over(window_hold& from);
  // Bytes of reads held now.
  int64_t held_bytes() const { return held_bytes_.load(); }

  // Writes the kept windows of `chr` into the result, from `row` of the
  // windows and `bg_row` of the background bins on (column-major matrices
  // of n_kept and n_bg rows, a column per file), then releases them. Writes
  // nothing else: the chromosomes can be written at once on several threads.
  void write_kept(int chr, int64_t row, int64_t bg_row, int* start, int* width, int* counts,
                  int64_t n_kept, int* background, int64_t n_bg);
  int64_t n_kept(int chr) const;
  int64_t n_kept() const;
  int64_t n_background() const;

 private:
  // Lets the held reads of `chr` go (the first pass's budget is spent).
  void let_go(int chr);

  std::atomic<int64_t> held_bytes_{0};
  const int64_t* bl_first_;
  const int64_t* bl_start_;
  const int64_t* bl_end_;
  std::unique_ptr<chromosome_state[]> chrs_;
};

// The sink of one piece of work: the readers call select() and take(). It
// keeps the piece's reads as window spans and counts its background bins
// over the range its reads can reach, the bins outside it aside.
class window_sink {
 public:
  window_sink(window_job& job, int file) : job_(job), file_(file) {}

  // A whole chromosome (a BED file's reads, which may come back to it); the
  // chromosome a range was selected on stays as selected.
  void select(int chr) {
    if (chr != chr_) select_range(chr, 0, INT64_MAX);
  }
  // The reads of BAM positions [from, to) of `chr`.
  void select_range(int chr, int64_t from, int64_t to);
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
    if (!bins_only_) {
      uint32_t first = s < width_ ? 0 : by_spacing_(s - width_) + 1;
      uint32_t last = by_spacing_(e - 1);
      if (last >= n_windows_) last = n_windows_ - 1;
      if (first <= last) cur_->reads.push_back(read_span{first, last});
      if (spans_only_) return true;
    }
    for (uint32_t b = by_bin_(s), to = by_bin_(e - 1); b <= to; ++b) {
      uint32_t at = b - cur_->bin0;
      if (at < n_bins_) ++bins_[at];
      else cur_->stray.push_back(b);
    }
    counted_ += 1;
    span_ += double(span);
    return true;
  }
  // Hands what the piece has read to the job (see window_job::deposit):
  // `home` is the piece's chunk (-1: none) and `min_chunk` the first chunk
  // its reads may reach. False when a read reaches before it.
  bool deposit(int home, int min_chunk);
  double counted() const { return counted_; }
  double span() const { return span_; }

 private:
  struct held_reads {
    int chr = -1;
    std::vector<read_span> reads;
    std::vector<int32_t> bins;
    uint32_t bin0 = 0;
    std::vector<uint32_t> stray;
  };
  window_job& job_;
  int file_;
  int chr_ = -1;
  int64_t length_ = 0;
  uint32_t width_ = 1, n_windows_ = 0;
  divider by_spacing_, by_bin_;
  bool has_blacklist_ = false;
  bool bins_only_ = false;
  bool spans_only_ = false;
  std::vector<std::unique_ptr<held_reads>> held_;  // by chromosome met
  held_reads* cur_ = nullptr;
  int32_t* bins_ = nullptr;
  uint32_t n_bins_ = 0;
  double counted_ = 0, span_ = 0;
};

// Reads every file into the job's windows on `threads` threads of the pool,
// the calling thread polling through `hook`: one piece of work per BAM file
// and chunk, one per BED file. On failure `message` says why. Never throws.
// On success tallies[f] holds what file f's reads gave: the reads counted and
// their summed spans (after extension and shift, before clipping), the pairs
// seen and dropped, and (BED files) what its chromosome names matched.
outcome count_windows(window_job& job, const input_file* files, int n_files, const options& opt,
                      int threads, const progress_hook& hook, file_tally* tallies, char* message,
                      size_t message_size) noexcept;

}  // namespace reads
}  // namespace tolvar

#endif
