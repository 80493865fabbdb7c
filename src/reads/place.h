// Read placement over plain numbers: where a read (or fragment) lands in the
// bins of its chromosome, and the duplicate filter. No R, no htslib: both the
// BAM and the BED readers feed these with 0-based half-open coordinates.
#ifndef TOLVAR_READS_PLACE_H
#define TOLVAR_READS_PLACE_H

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace tolvar {
namespace reads {

enum class count_rule : int { overlap = 0, five_prime = 1, centre = 2 };

enum class strand_filter : int { both = 0, forward = 1, reverse = 2 };

// Why a record of paired-end data gives no fragment, in the order of the
// tallies a reader keeps (each pair tallied once).
enum pair_reason : int {
  not_paired = 0,      // a single-end record
  mate_unmapped = 1,   // tallied at the mapped mate
  other_chromosome = 2,  // tallied at read 1
  improper = 3,        // not properly paired or TLEN 0; tallied at the leftmost mate
  fragment_length = 4,  // outside the limits; tallied at the leftmost mate
  n_pair_reasons = 5
};

// SAM flags a record is always dropped for, whatever `flags_exclude` says:
// unmapped records have no alignment to place.
constexpr unsigned flag_unmapped = 0x4;
constexpr unsigned default_flags_exclude = 0x4 | 0x100 | 0x200 | 0x800;

struct options {
  int64_t extend = 0;           // fragment length, 0 keeps the aligned span
  int64_t shift = 0;            // along the strand: 3'-ward when positive
  bool paired = false;          // count properly paired fragments
  int64_t uniq = 0;             // keep at most this many per key; 0: no filter
  bool uniq_five_prime = false;  // key on the 5' end instead of the leftmost base
  int min_mapq = 0;
  bool drop_duplicates = false;  // drop records flagged as duplicates
  count_rule rule = count_rule::overlap;
  unsigned flags_include = 0;   // every one of these flags must be set
  unsigned flags_exclude = default_flags_exclude;  // none of these may be
  strand_filter strand = strand_filter::both;
  int64_t min_fragment = 0;     // TLEN limits of fragments, inclusive
  int64_t max_fragment = INT64_MAX;
  bool unpaired_single = false;  // records of pairs giving no fragment count as single reads
  bool centre_reads = false;    // a read's length of bases centred on its fragment
  int64_t offset_from = 0;      // bases offset_from..offset_to from the 5' end; 0: whole
  int64_t offset_to = 0;
};

// The bins of one chromosome as a reader writes them.
struct chrom_bins {
  double* counts;              // this chromosome's first bin
  const unsigned char* mask;   // nonzero: a blacklisted bin; null when none is
  int64_t length;              // bases, at most 2^31 - 1
  int64_t bin_size;            // at most 2^31 - 1
};

// Moves a read or fragment [start, end) as `opt` says, in this order: the
// extension (single reads only: a fragment already spans its mates), the
// centring on `read_length` bases (the aligned length of the read, or of the
// fragment's leftmost mate), the offset range counted from the 5' end, the
// shift. Returns false when the offset range leaves no base. The readers
// apply it to every read they accept before handing it to their sink.
inline bool adjust(const options& opt, int64_t& start, int64_t& end, bool reverse, bool fragment,
                   int64_t read_length) {
  if (opt.extend > 0 && !fragment) {
    if (reverse)
      start = end - opt.extend;
    else
      end = start + opt.extend;
  }
  if (opt.centre_reads) {
    // deeptools' --centerReads: int(centre - length / 2), truncated toward 0
    // as C++ divides, also for a fragment extended past the chromosome's start.
    start = (start + end - read_length) / 2;
    end = start + read_length;
  }
  if (opt.offset_from != 0) {
    // 1 is the 5' base, -1 the 3' base; the range is cut to the read as
    // Python slices are, which deeptools' --Offset uses.
    const int64_t n = end - start;
    int64_t lo = opt.offset_from > 0 ? opt.offset_from - 1 : n + opt.offset_from;
    int64_t hi = opt.offset_to > 0 ? opt.offset_to : n + opt.offset_to + 1;
    lo = lo < 0 ? 0 : (lo > n ? n : lo);
    hi = hi < 0 ? 0 : (hi > n ? n : hi);
    if (lo >= hi) return false;
    if (reverse) {
      start = end - hi;
      end = end - lo;
    } else {
      end = start + hi;
      start = start + lo;
    }
  }
  if (opt.shift != 0) {
    int64_t d = reverse ? -opt.shift : opt.shift;
    start += d;
    end += d;
  }
  return true;
}

// Whether a read or fragment on `reverse` passes the strand filter.
inline bool strand_kept(const options& opt, bool reverse) {
  return opt.strand == strand_filter::both || reverse == (opt.strand == strand_filter::reverse);
}

// Adds one read or fragment [start, end), already adjusted, on its strand to
// the bins by `rule`. Returns whether any bin received it; a read that falls
// wholly off the chromosome or only onto blacklisted bins is not counted.
inline bool place_adjusted(const chrom_bins& c, count_rule rule, int64_t start, int64_t end,
                           bool reverse) {
  int64_t first, last;
  if (rule == count_rule::overlap) {
    if (start < 0) start = 0;
    if (end > c.length) end = c.length;
    if (start >= end) return false;
    // Positions within a chromosome fit 32 bits, and a 32-bit division is
    // several times faster than a 64-bit one: it is most of the cost here.
    first = uint32_t(start) / uint32_t(c.bin_size);
    last = uint32_t(end - 1) / uint32_t(c.bin_size);
  } else {
    if (start >= end) return false;
    // The centre of an even-length fragment is the right one of its two
    // middle bases.
    int64_t at = rule == count_rule::five_prime ? (reverse ? end - 1 : start)
                                                 : start + (end - start) / 2;
    if (at < 0 || at >= c.length) return false;
    first = last = uint32_t(at) / uint32_t(c.bin_size);
  }
  if (!c.mask) {
    for (int64_t b = first; b <= last; ++b) c.counts[b] += 1.0;
    return true;
  }
  bool counted = false;
  for (int64_t b = first; b <= last; ++b) {
    if (!c.mask[b]) {
      c.counts[b] += 1.0;
      counted = true;
    }
  }
  return counted;
}

inline bool place(const chrom_bins& c, const options& opt, int64_t start, int64_t end,
                  bool reverse, bool fragment) {
  if (!adjust(opt, start, end, reverse, fragment, end - start)) return false;
  return place_adjusted(c, opt.rule, start, end, reverse);
}

// Keeps at most `limit` reads per key over a coordinate-sorted stream of one
// chromosome. The key is the read's position, its strand and, for fragments,
// the other end. By the leftmost base every read of a key arrives at the same
// sorted position, so only the keys of the current position are held. By the
// 5' end a reverse read's key lies at its right end, which later reads can
// still reach: those keys wait in an ordered map until the sorted position has
// passed them, so the map holds no more than a read length of positions.
class dup_filter {
 public:
  dup_filter(int64_t limit, bool five_prime) : limit_(limit), five_prime_(five_prime) {}

  // `leftmost` must never decrease between calls; `other` is the fragment's
  // other end, or -1 for single reads.
  __attribute__((always_inline)) bool keep(int64_t leftmost, int64_t five_prime_end,
                                           int64_t other, bool reverse) {
    if (leftmost == current_ && other < 0 && !(five_prime_ && reverse)) {
      int64_t& n = single_[reverse ? 1 : 0];
      if (n >= limit_) return false;
      ++n;
      return true;
    }
    return keep_slow(leftmost, five_prime_end, other, reverse);
  }

 private:
  bool keep_slow(int64_t leftmost, int64_t five_prime_end, int64_t other, bool reverse) {
    if (leftmost != current_) {
      current_ = leftmost;
      single_[0] = single_[1] = 0;
      if (!here_.empty()) here_.clear();
      if (five_prime_) {
        while (!ahead_.empty() && ahead_.begin()->first.first < leftmost) ahead_.erase(ahead_.begin());
      }
    }
    if (other < 0 && !(five_prime_ && reverse)) {
      // Single reads keyed at the current position: one tally per strand.
      int64_t& n = single_[reverse ? 1 : 0];
      if (n >= limit_) return false;
      ++n;
      return true;
    }
    if (five_prime_ && reverse) {
      int64_t& n = ahead_[std::make_pair(five_prime_end, other)];
      if (n >= limit_) return false;
      ++n;
      return true;
    }
    for (entry& e : here_) {
      if (e.other == other && e.reverse == reverse) {
        if (e.count >= limit_) return false;
        ++e.count;
        return true;
      }
    }
    here_.push_back(entry{other, reverse, 1});
    return true;
  }

  struct entry {
    int64_t other;
    bool reverse;
    int64_t count;
  };
  int64_t limit_;
  bool five_prime_;
  int64_t current_ = -1;
  int64_t single_[2] = {0, 0};
  std::vector<entry> here_;
  std::map<std::pair<int64_t, int64_t>, int64_t> ahead_;
};

}  // namespace reads
}  // namespace tolvar

#endif
