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

struct options {
  int64_t extend = 0;           // fragment length, 0 keeps the aligned span
  int64_t shift = 0;            // along the strand: 3'-ward when positive
  bool paired = false;          // count properly paired fragments
  int64_t uniq = 0;             // keep at most this many per key; 0: no filter
  bool uniq_five_prime = false;  // key on the 5' end instead of the leftmost base
  int min_mapq = 0;
  bool drop_duplicates = false;  // drop records flagged as duplicates
  count_rule rule = count_rule::overlap;
};

// The bins of one chromosome as a reader writes them.
struct chrom_bins {
  double* counts;              // this chromosome's first bin
  const unsigned char* mask;   // nonzero: a blacklisted bin; null when none is
  int64_t length;              // bases, at most 2^31 - 1
  int64_t bin_size;            // at most 2^31 - 1
};

// Moves a read or fragment [start, end) by the extension and shift of `opt`
// (extension only for single reads: a fragment already spans its mates). The
// readers apply it to every read they accept before handing it to their sink.
inline void adjust(const options& opt, int64_t& start, int64_t& end, bool reverse, bool fragment) {
  if (opt.extend > 0 && !fragment) {
    if (reverse)
      start = end - opt.extend;
    else
      end = start + opt.extend;
  }
  if (opt.shift != 0) {
    int64_t d = reverse ? -opt.shift : opt.shift;
    start += d;
    end += d;
  }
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
  adjust(opt, start, end, reverse, fragment);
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
