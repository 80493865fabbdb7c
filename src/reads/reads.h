// Counting reads into bins: the driver that spreads files and chromosomes over
// threads, and the two readers. Nothing here includes R: the R-facing shim
// hands in plain arrays allocated beforehand and raises any error itself once
// every thread has finished and every file is closed.
#ifndef TOLVAR_READS_READS_H
#define TOLVAR_READS_READS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "reads/place.h"

namespace tolvar {
namespace reads {

enum class file_format : int { bam = 0, bed = 1 };

// The chromosomes to count, in layout order, and where their bins start in
// every per-bin vector.
struct layout {
  int n_chr;
  const char* const* names;
  const int64_t* lengths;
  const int64_t* first_bin;  // n_chr + 1 entries; the last is the number of bins
  int64_t bin_size;
  const unsigned char* mask;  // one per bin, nonzero when blacklisted; or null
  // Other spellings of chromosome names that files may use: alias_names[a]
  // stands for layout chromosome alias_chr[a], or for none counted when that
  // is -1 (a chromosome of the genome left out of the count). A BAM header
  // holds at most one spelling of a chromosome, as R has checked.
  int n_alias = 0;
  const char* const* alias_names = nullptr;
  const int* alias_chr = nullptr;
};

// The reads of a BED file by whether their chromosome is one of the genome's
// (counted or not, under any spelling of the layout) or one it does not know,
// with the first few of the unknown names, tab-separated, so that R can tell
// a file whose names share nothing with the layout's from a partial one.
struct name_tally {
  static constexpr int max_names = 5;
  double known = 0;
  double unknown = 0;
  int n_names = 0;
  char names[320] = {0};

  void add_unknown_name(const char* name, size_t len);
  void add(const name_tally& other);
};

struct input_file {
  const char* path;
  file_format format;
  double* counts;  // one per bin of the layout, zero on entry
  const char* reference = nullptr;  // FASTA file a CRAM file is decoded with
  double* chr_counted = nullptr;  // reads counted per layout chromosome, or null
};

// Called on the calling thread only, between pieces of work, with the number of
// pieces done. It returns true to stop the whole count (an interrupt).
struct progress_hook {
  bool (*poll)(void* data, int done, int total);
  void* data;
};

// Shared by the pieces of work of one call.
struct cancel_flag {
  std::atomic<bool> stop{false};
};

// One piece of work's outcome. An empty message means success.
struct piece_result {
  double counted = 0;
  double span = 0;          // summed lengths of the counted reads after extension
  double pair_records = 0;  // records flagged as paired that passed the filters
  double dropped[n_pair_reasons] = {0, 0, 0, 0, 0};  // pairs giving no fragment, by reason
  name_tally chromosomes;   // of a BED file
  std::string message;
};

// What a counting call tallies per file besides its counts.
struct file_tally {
  double counted = 0;
  double span = 0;
  double pair_records = 0;
  double dropped[n_pair_reasons] = {0, 0, 0, 0, 0};
  name_tally chromosomes;
};

// Where a reader puts the reads it accepts. A sink has
//   void select(int chr);  // the reads that follow lie on layout chromosome chr
//   bool take(int64_t start, int64_t end, bool reverse);
// take() gets every read or fragment that passed the filters and the duplicate
// test, after its extension and shift, in 0-based half-open coordinates that
// may reach past the chromosome's ends; it returns whether the read counted.
// The readers are templates over their sink, instantiated in their own files
// for each sink below, so that the call per read is inlined.

// The bins of read_bins: one vector per file, laid out by `first_bin`.
struct bin_sink {
  const input_file& file;
  const layout& lay;
  count_rule rule;
  chrom_bins bins{nullptr, nullptr, 0, 1};
  double* chr_counted = nullptr;

  void select(int chr) {
    chr_counted = file.chr_counted ? file.chr_counted + chr : nullptr;
    bins = chrom_bins{file.counts + lay.first_bin[chr], lay.mask ? lay.mask + lay.first_bin[chr] : nullptr,
                      lay.lengths[chr], lay.bin_size};
  }
  bool take(int64_t start, int64_t end, bool reverse) {
    if (!place_adjusted(bins, rule, start, end, reverse)) return false;
    if (chr_counted) *chr_counted += 1;
    return true;
  }
};

// The records of one chromosome a reader reads: those at BAM positions
// [from, to). With `records` set, it counts them there and leaves the check
// of the chromosome's total against the index to the caller
// (record_total_fault), once every range of the chromosome is read.
struct bam_range {
  int64_t from = INT64_MIN;
  int64_t to = INT64_MAX;
  uint64_t* records = nullptr;
};

// Reads the records of `range` of chromosome `chr` of an indexed BAM or CRAM
// file into `sink`, after selecting it there. A BAM file is read from the
// last point of its index's linear index at or before `from`.
struct bam_handle;
template <class Sink>
void read_bam_range(bam_handle*& handle, const input_file& file, const layout& lay, int chr,
                    const bam_range& range, const options& opt, Sink& sink,
                    const cancel_flag& cancel, piece_result& result);
// What is wrong when a BAM file's index counts other than `records` records
// on `chr` (empty when nothing is, or the file has no counts: a CRAM file).
// `handle` is open on the file.
std::string record_total_fault(bam_handle* handle, const input_file& file, const layout& lay,
                               int chr, uint64_t records);

// Reads chromosome `chr` of an indexed BAM or CRAM file into `sink`, after
// selecting it there. `handle` caches the open file between calls on one
// thread; release it with close_bam. result.counted is the number of reads
// the sink took. Of `file`, only the path and the reference are used.
template <class Sink>
void read_bam_chromosome(bam_handle*& handle, const input_file& file, const layout& lay, int chr,
                         const options& opt, Sink& sink, const cancel_flag& cancel,
                         piece_result& result);
// Reads a whole BED file into `sink` (reads of chromosomes outside the layout
// are skipped); only `names`, `lengths` and `n_chr` of the layout are used.
template <class Sink>
void read_bed_file(const input_file& file, const layout& lay, const options& opt, int threads,
                   Sink& sink, const cancel_flag& cancel, piece_result& result);

// Counts chromosome `chr` of an indexed BAM or CRAM file. `handle` caches the open
// file between calls on one thread; release it with close_bam.
void count_bam_chromosome(bam_handle*& handle, const input_file& file, const layout& lay,
                          int chr, const options& opt, const cancel_flag& cancel,
                          piece_result& result);
void close_bam(bam_handle* handle);

// Counts a whole BED file into the chromosomes of the layout (reads of other
// chromosomes are skipped). `threads` decompression threads for BGZF input.
void count_bed_file(const input_file& file, const layout& lay, const options& opt, int threads,
                    const cancel_flag& cancel, piece_result& result);

// A BAM header's chromosomes, in plain malloc'd storage so that an R-facing
// caller can hand it to a finalizer. Free with free_bam_header.
struct bam_header {
  int n;
  char** names;
  int64_t* lengths;
  bool eof_missing;  // the file lacks its end-of-file marker
};
// Opens the file, checks that it is an indexed, coordinate-sorted BAM (or
// CRAM, with its `reference`; null for none) file whose index fits it and
// reads its chromosomes; null with `message` set otherwise. Never throws.
bam_header* load_bam_header(const char* path, const char* reference, char* message,
                            size_t message_size) noexcept;
void free_bam_header(bam_header* h) noexcept;

enum class outcome : int { done = 0, failed = 1, interrupted = 2 };

// Copies `text` into the caller's buffer of `size` bytes, cut to fit and
// zero-terminated.
void copy_message(const std::string& text, char* message, size_t size) noexcept;

// Runs a driver at the boundary of the R-facing shim, where no exception may
// pass: out of memory (or of threads) and anything unforeseen become a failed
// outcome whose message says so, `unexpected` naming what was being done.
template <class Driver>
outcome guarded(Driver&& driver, const char* unexpected, char* message,
                size_t message_size) noexcept {
  try {
    return driver();
  } catch (const std::exception& e) {
    try {
      copy_message(std::string("out of memory or resources: ") + e.what(), message, message_size);
    } catch (...) {
      copy_message("out of memory or resources", message, message_size);
    }
  } catch (...) {
    copy_message(unexpected, message, message_size);
  }
  return outcome::failed;
}

// Counts every file. On failure `message` (a zero-terminated text of at most
// `message_size` bytes) says what went wrong; on success counted[i] is the
// number of reads or fragments file i put into bins, with the other tallies
// of that file. Never throws.
outcome count_all(const layout& lay, const options& opt, const input_file* files, int n_files,
                  int threads, const progress_hook& hook, file_tally* tallies, char* message,
                  size_t message_size) noexcept;

}  // namespace reads
}  // namespace tolvar

#endif
