// The window counts' chunks under ThreadSanitizer, without htslib: stand-in
// readers give each file's reads as a function of their position, so that a
// chunk of a chromosome reads exactly the reads a whole chromosome has there.
// The job is run whole-chromosome on one thread and in chunks on 1 to 8
// threads; every result must be the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reads/windows.h"

namespace tolvar {
namespace reads {

void copy_message(const std::string& text, char* message, size_t size) noexcept {
  if (!size) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}
void name_tally::add(const name_tally&) {}
void close_bam(bam_handle*) {}
std::string record_total_fault(bam_handle*, const input_file&, const layout&, int, uint64_t) {
  return std::string();
}

namespace {
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}
}  // namespace

// Reads start at every seventh base with a chance of one in three (a few
// very long), in position order as a BAM file holds them.
template <>
void read_bam_range<window_sink>(bam_handle*&, const input_file& file, const layout& lay, int chr,
                                 const bam_range& range, const options& opt, window_sink& sink,
                                 const cancel_flag&, piece_result& result) {
  sink.select(chr);
  const uint64_t f = uint64_t(file.path[0]);
  int64_t from = range.from < 0 ? 0 : range.from;
  from = (from + 6) / 7 * 7;
  const int64_t to = range.to < lay.lengths[chr] ? range.to : lay.lengths[chr];
  uint64_t records = 0;
  for (int64_t pos = from; pos < to; pos += 7) {
    uint64_t h = mix(f * 1000003u + uint64_t(chr) * 7919u + uint64_t(pos));
    if (h % 3) continue;
    ++records;
    bool reverse = (h >> 8) & 1;
    int64_t len = 30 + int64_t((h >> 12) % 60);
    if ((h >> 20) % 200 == 0) len = 3000;
    int64_t start = pos, end = pos + len;
    if (!adjust(opt, start, end, reverse, false, len)) continue;
    if (sink.take(start, end, reverse)) result.counted += 1;
  }
  if (range.records) *range.records = records;
}

template <>
void read_bed_file<window_sink>(const input_file&, const layout&, const options&, int,
                                window_sink&, const cancel_flag&, piece_result&) {}

}  // namespace reads
}  // namespace tolvar

using namespace tolvar::reads;

namespace {

struct window_result {
  std::vector<int> start, width, counts, background;
  std::vector<double> totals;
  bool operator==(const window_result& o) const {
    return start == o.start && width == o.width && counts == o.counts &&
           background == o.background && totals == o.totals;
  }
};

// One count; with `hold`, a first pass holding the reads of at most that
// many bytes, then the second, filtering them.
bool count_once(const layout& lay, const window_settings& set, const options& opt, int threads,
                window_result& out, int64_t hold = 0) {
  const int n_files = 5;
  const char* paths[n_files] = {"a", "b", "c", "d", "e"};
  std::vector<input_file> files(n_files);
  for (int f = 0; f < n_files; ++f) files[size_t(f)] = input_file{paths[f], file_format::bam, nullptr};
  std::vector<file_tally> tallies(n_files);
  char message[256] = {0};
  progress_hook hook{nullptr, nullptr};
  window_hold held;
  if (hold > 0) {
    window_settings first = set;
    first.rule = 0;
    first.min_count = 0;
    first.hold = hold;
    window_job job(lay, first, chunk_windows(first, opt), n_files, nullptr, nullptr, nullptr);
    job.bin_margin = 500;
    if (count_windows(job, files.data(), n_files, opt, threads, hook, tallies.data(), message,
                      sizeof message) != outcome::done) {
      std::printf("window counts' first pass failed: %s\n", message);
      return false;
    }
    job.hand_over(held);
  }
  window_settings second = set;
  second.spans_only = hold > 0;
  window_job job(lay, second, chunk_windows(second, opt), n_files, nullptr, nullptr, nullptr);
  job.bin_margin = 500;
  if (hold > 0 && !job.take_over(held)) {
    std::printf("window counts: the held reads were refused\n");
    return false;
  }
  std::vector<file_tally> second_tallies(n_files);
  if (count_windows(job, files.data(), n_files, opt, threads, hook, second_tallies.data(), message,
                    sizeof message) != outcome::done) {
    std::printf("window counts failed: %s\n", message);
    return false;
  }
  if (hold == 0) tallies = second_tallies;
  int64_t n_kept = job.n_kept(), n_bg = job.n_background();
  out.start.assign(size_t(n_kept), 0);
  out.width.assign(size_t(n_kept), 0);
  out.counts.assign(size_t(n_kept * n_files), 0);
  out.background.assign(size_t(n_bg * n_files), 0);
  int64_t row = 0, bg_row = 0;
  for (int j = 0; j < lay.n_chr; ++j) {
    int64_t m = job.n_kept(j);
    job.write_kept(j, row, bg_row, out.start.data(), out.width.data(), out.counts.data(), n_kept,
                   out.background.data(), n_bg);
    row += m;
    bg_row += job.chromosome(j).n_bins;
  }
  for (const file_tally& t : tallies) out.totals.push_back(t.counted);
  return true;
}

}  // namespace

int check_windows(int& passes) {
  const char* names[] = {"c1", "c2", "c3"};
  const int64_t lengths[] = {400000, 123457, 999};
  layout lay{3, names, lengths, nullptr, 0, nullptr};
  options opt;
  opt.extend = 120;
  opt.shift = -30;
  int failures = 0;
  static const int chip[5] = {1, 1, 1, 0, 0}, control[5] = {0, 0, 0, 1, 1};
  for (int rule = 0; rule <= 2; ++rule) {
    window_settings set;
    set.width = 150;
    set.spacing = 50;
    set.background = 2000;
    set.min_count = rule == 1 ? 60 : 0;
    set.rule = rule;
    set.chip = chip;
    set.control = control;
    set.threshold = 40;
    set.fold = 1.5;
    set.scale = 1;
    window_result whole;
    if (!count_once(lay, set, opt, 1, whole)) return failures + 1;
    set.chunk = 3000;
    for (int threads : {1, 2, 4, 8}) {
      // Counted as read, and filtered after a first pass that holds every
      // chromosome's reads, or lets the first it meets go.
      for (int64_t hold : {int64_t(0), int64_t(1) << 40, int64_t(60000)}) {
        if (rule == 0 && hold > 0) continue;
        window_result chunked;
        if (!count_once(lay, set, opt, threads, chunked, hold)) return failures + 1;
        if (!(chunked == whole)) {
          std::printf("window counts, rule %d, hold %lld: chunks on %d threads differ from whole "
                      "chromosomes\n", rule, (long long)hold, threads);
          ++failures;
        } else {
          ++passes;
        }
      }
    }
    std::printf("window counts, rule %d: %zu windows kept\n", rule, whole.start.size());
  }
  return failures;
}
