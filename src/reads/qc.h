// The quality-control pass over reads: one read of every file gives the
// summaries that need the same reads, each per file and chromosome, over plain
// numbers (no R, no htslib):
// - counts in bins of `bin_size` (a read in every bin it overlaps), for the
//   libraries' correlation and PCA;
// - fingerprint bins: `fp_bin` bases every `fp_step` bases from each
//   chromosome's start (whole bins only), each holding the bases of reads
//   inside it;
// - the strand cross-correlation's sums over shifts 0..max_shift between the
//   forward reads' starts and the reverse reads' ends (5' ends);
// - the lengths of the reads (or fragments) as aligned;
// - bins of the reads split into random halves and tenths of the depth, for
//   the saturation curve: each read's share from a hash of the seed, its
//   chromosome and its place among that chromosome's reads, so that the split
//   is the same on every run and any number of threads;
// - the reads covering each motif site;
// - the forward reads starting at positions sampled for the G+C bias.
#ifndef TOLVAR_READS_QC_H
#define TOLVAR_READS_QC_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "reads/reads.h"

namespace tolvar {
namespace reads {

struct qc_settings {
  int64_t extend = 0;  // single reads: this many bases from the 5' end; 0 as aligned
  int64_t fp_bin = 500;
  int64_t fp_step = 500;
  const int64_t* fp_first = nullptr;  // n_chr + 1: each chromosome's first fingerprint bin
  int max_shift = 0;
  bool saturation = false;
  uint64_t seed = 0;
  // Motif sites: per chromosome, 0-based positions (sorted) from
  // sites[site_first[chr]] to sites[site_first[chr + 1]]; null for none.
  const int64_t* site_first = nullptr;
  const int32_t* sites = nullptr;
  int max_coverage = 0;  // site coverage histogram: 0..max_coverage, the last "at least"
  int max_length = 0;    // length histogram: 0..max_length, the last "at least"
  // G+C codes of the positions k * gc_step of each chromosome, from
  // gc_codes[gc_first[chr]] (-1: not used); null for none. The forward reads
  // starting at such a position are tallied by its code.
  const int* gc_codes = nullptr;
  const int64_t* gc_first = nullptr;
  int64_t gc_step = 1;
};

// Halves and tenths of the depth of the saturation curve: column
// level * 2 + half of a file's saturation matrix.
constexpr int saturation_levels = 10;
constexpr int saturation_columns = 2 * saturation_levels;

// The per-file arrays R allocated, zeroed: bins (one per layout bin),
// fingerprint bins, the saturation matrix (bins by saturation_columns,
// column-major; null when not wanted).
struct qc_output {
  double* bins;
  double* fingerprint;
  double* saturation;
};

// The cross-correlation's sums of a file, shift by shift (d = 0..max_shift):
// over the positions x = 0..L - d of every chromosome of length L, pairing
// f(x), the forward reads starting at x, with r(x + d), the reverse reads
// ending (0-based, exclusive) at x + d.
struct cross_sums {
  std::vector<double> n, sf, sff, sr, srr, sfr;
  void resize(int max_shift);
  void add(const cross_sums& other);
};

// What a file's pieces add up besides the arrays above.
struct qc_tally {
  double counted = 0;
  cross_sums cross;
  std::vector<double> lengths;   // 0..max_length
  double length_sum = 0;
  std::vector<double> coverage;  // 0..max_coverage
  // (code, forward reads) of every sampled position with a read, pair
  // after pair.
  std::vector<int32_t> gc_hits;
  void init(const qc_settings& set);
  void add(const qc_tally& other);
};

// The cross sums of one chromosome of `length` bases from its forward 5'
// positions (starts) and reverse 5' positions (ends), each sorted ascending.
void chromosome_cross_sums(const int32_t* fwd, size_t n_fwd, const int32_t* rev, size_t n_rev,
                           int64_t length, int max_shift, cross_sums& out);

// The sink of one file (one piece of work: a chromosome of a BAM file, or a
// whole BED file). Reads arrive unextended: the sink extends them.
class qc_sink {
 public:
  qc_sink(const layout& lay, const qc_settings& set, const qc_output& out, qc_tally& tally);

  void select(int chr);
  // The CIGAR of the single read taken next (BAM files): its aligned blocks
  // (M, =, X; split by D and N) are what it covers, as deeptools' counts
  // take them. Fragments, extended reads and BED reads cover their span.
  void blocks(const uint32_t* cigar, uint32_t n_cigar, bool fragment);
  bool take(int64_t start, int64_t end, bool reverse);
  // Ends the piece: the summaries of every chromosome met are computed and
  // the reads held for them freed.
  void finish();

 private:
  struct chrom {
    std::vector<int32_t> fwd, rev;  // 5' positions
    std::vector<uint32_t> site_hits;
    uint64_t ordinal = 0;
    bool seen = false;
  };
  void finish_chromosome(int chr, chrom& c);
  void cover(int64_t start, int64_t end, int64_t& next_bin, double* sat);

  const layout& lay_;
  const qc_settings& set_;
  const qc_output& out_;
  qc_tally& tally_;
  std::vector<chrom> chroms_;
  chrom* cur_ = nullptr;
  int chr_ = -1;
  int64_t length_ = 0;
  double* bins_ = nullptr;
  double* fp_ = nullptr;
  int64_t n_fp_ = 0;
  const int32_t* sites_ = nullptr;
  size_t n_sites_ = 0;
  int64_t first_bin_ = 0;
  int64_t n_bins_ = 0;
  int64_t total_bins_ = 0;
  std::vector<std::pair<int32_t, int32_t>> blocks_;  // from the read's start
  bool have_blocks_ = false;
};

// Reads every file through its sink on `threads` threads of the pool, the
// calling thread polling through `hook`; fills out[f] and tallies[f]. Never
// throws; on failure `message` says why.
outcome qc_all(const layout& lay, const qc_settings& set, const options& opt,
               const input_file* files, const qc_output* out, int n_files, int threads,
               const progress_hook& hook, qc_tally* tallies, char* message,
               size_t message_size) noexcept;

}  // namespace reads
}  // namespace tolvar

#endif
