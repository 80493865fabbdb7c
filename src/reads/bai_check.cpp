/*
 * Walks the raw bytes of a BAM index field by field and reports the first thing that disagrees
 * with the BAM header, the BAM file's size or the index format. Bytes are read through a bounded
 * cursor whose failure flag sticks, so the checkers can read several fields and test the flag once
 * before using them. check_bai and check_csi share the helpers for counts, offsets and the tail,
 * and leave their reason in `why`. bai_summary walks the BAI layout again to collect figures per
 * chromosome, without the checks of bin numbers and offsets.
 */
#include "reads/bai_check.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

namespace tolvar {
namespace reads {

namespace {

// A little-endian reader that never reads past the end: a read that would go
// past it clears `ok`, and the checks name where the data ran out.
struct cursor {
  const unsigned char* p;
  size_t left;
  bool ok = true;

  // Once ok is false it stays false and nothing more is consumed, so a failed read is never
  // followed by one that picks up at the wrong place.
  bool take(size_t n) {
    if (!ok || left < n) {
      ok = false;
      return false;
    }
    return true;
  }
  // Gives 0 when the data run out, so a caller has to look at ok before taking a zero for a value.
  uint32_t u32() {
    if (!take(4)) return 0;
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    left -= 4;
    return v;
  }
  int32_t i32() { return int32_t(u32()); }
  uint64_t u64() {
    // Two statements, because the low word comes first in the data and the operands of a single
    // expression could be evaluated in either order.
    uint64_t lo = u32();
    uint64_t hi = u32();
    return lo | hi << 32;
  }
  // Skips n records of `width` bytes, refusing counts the data cannot hold
  // before any multiplication could overflow.
  bool skip(uint64_t n, size_t width) {
    // With 20 bytes left and a width of 8, left / width is 2, so n = 3 is refused. The width must
    // not be 0.
    if (!ok || n > left / width) {
      ok = false;
      return false;
    }
    p += n * width;
    left -= n * width;
    return true;
  }
};

// Reference ids count from 0 and messages from 1: ref 0 reads "chromosome 1".
std::string ref_text(int ref) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "chromosome %d", ref + 1);
  return buf;
}

// A negative ref stands for a part outside the chromosomes, such as the header, and leaves the
// chromosome out of the message.
std::string truncated_in(const char* part, int ref) {
  return std::string("is cut short (it ends inside ") + part +
         (ref >= 0 ? " of " + ref_text(ref) : std::string()) + ")";
}

// The upper 48 bits of a virtual offset are where its BGZF block starts in the file, the lower 16
// a place within the inflated block. A start equal to bam_size still passes.
bool check_offset(uint64_t voffset, const index_expectation& want, int ref, std::string& why) {
  // A block that starts beyond the BAM file's end belongs to another file.
  if ((voffset >> 16) > want.bam_size) {
    why = "points past the end of the BAM file in " + ref_text(ref);
    return false;
  }
  return true;
}

// Has to run before a count is cast to uint64_t, where -1 would become a huge number, or is used
// as a loop bound, where it would pass for an empty list.
bool check_count(int32_t n, const char* what, int ref, std::string& why) {
  if (n < 0) {
    why = std::string("is damaged (a negative number of ") + what + " in " + ref_text(ref) + ")";
    return false;
  }
  return true;
}

bool check_n_ref(cursor& c, const index_expectation& want, std::string& why) {
  int32_t n_ref = c.i32();
  if (!c.ok) {
    why = truncated_in("its header", -1);
    return false;
  }
  if (n_ref != want.n_targets) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "does not match it (it lists %" PRId32
                  " chromosomes, the BAM header %d): it is damaged or was made for another file",
                  n_ref, want.n_targets);
    why = buf;
    return false;
  }
  return true;
}

// After the chromosomes, an optional count of unplaced reads; anything shorter
// than it is a cut-short file.
bool check_tail(const cursor& c, std::string& why) {
  // Nothing left is accepted, as the count is optional, and bytes beyond its 8 are not looked at.
  if (c.left > 0 && c.left < 8) {
    why = truncated_in("its count of unplaced reads", -1);
    return false;
  }
  return true;
}

}  // namespace

bool check_bai(const unsigned char* data, size_t size, const index_expectation& want,
               std::string& why) {
  cursor c{data, size};
  // Data shorter than the magic are called cut short when they are a prefix of it: "BA" is one,
  // "XY" is not. Size 0 is settled first, so memcmp is not handed a pointer that may be null.
  if (size < 4 && (size == 0 || std::memcmp(data, "BAI\1", size) == 0)) {
    why = truncated_in("its header", -1);
    return false;
  }
  if (size < 4 || std::memcmp(data, "BAI\1", 4) != 0) {
    why = "is not a BAI file";
    return false;
  }
  c.skip(4, 1);
  if (!check_n_ref(c, want, why)) return false;
  // Bin numbers of a BAI run from 0 to 37449; 37450 holds the chromosome's
  // read counts. htslib refuses a bin listed twice.
  constexpr uint32_t max_bin = 37450;
  // One flag per bin number, allocated once and cleared for each chromosome, since the same bin
  // numbers come back in the next one.
  std::vector<unsigned char> seen(max_bin + 1);
  for (int ref = 0; ref < want.n_targets; ++ref) {
    int32_t n_bin = c.i32();
    // The comma expression sets `why` first and then yields false as the result.
    if (!c.ok) return why = truncated_in("the bins", ref), false;
    if (!check_count(n_bin, "bins", ref, why)) return false;
    std::fill(seen.begin(), seen.end(), 0);
    for (int32_t b = 0; b < n_bin; ++b) {
      uint32_t bin = c.u32();
      int32_t n_chunk = c.i32();
      if (!c.ok) return why = truncated_in("the bins", ref), false;
      // Must come before seen[bin], whose last valid index is max_bin.
      if (bin > max_bin) {
        why = "is damaged (a bin number out of range in " + ref_text(ref) + ")";
        return false;
      }
      if (seen[bin]) {
        why = "is damaged (a bin listed twice in " + ref_text(ref) + ")";
        return false;
      }
      seen[bin] = 1;
      if (!check_count(n_chunk, "chunks", ref, why)) return false;
      if (bin == max_bin && n_chunk != 2) {
        why = "is damaged (the read counts of " + ref_text(ref) + " are malformed)";
        return false;
      }
      for (int32_t k = 0; k < n_chunk; ++k) {
        uint64_t beg = c.u64();
        uint64_t end = c.u64();
        if (!c.ok) return why = truncated_in("the chunks", ref), false;
        // The pseudo-bin holds counts, not offsets, in its second pair.
        if (bin == max_bin && k == 1) continue;
        if (!check_offset(beg, want, ref, why) || !check_offset(end, want, ref, why)) return false;
      }
    }
    int32_t n_intv = c.i32();
    if (!c.ok) return why = truncated_in("the linear index", ref), false;
    if (!check_count(n_intv, "intervals", ref, why)) return false;
    const unsigned char* intervals = c.p;
    // Steps over all entries at once, so a count too large for the data fails before the loop, and
    // each 8-byte cursor below is known to lie within the data.
    if (!c.skip(uint64_t(n_intv), 8)) return why = truncated_in("the linear index", ref), false;
    for (int32_t k = 0; k < n_intv; ++k) {
      cursor one{intervals + 8 * size_t(k), 8};
      if (!check_offset(one.u64(), want, ref, why)) return false;
    }
  }
  return check_tail(c, why);
}

// Gives no reason for a false. Once the chromosome count has matched, `out` may already hold some
// of the chromosomes, so use it only after a true.
bool bai_summary(const unsigned char* data, size_t size, int n_targets, int step_shift,
                 std::vector<bai_reference>& out) {
  cursor c{data, size};
  // A window of the linear index is 2^14 bases, so a step below 14 would make the shift for
  // `every` negative.
  if (step_shift < 14 || step_shift > 29 || size < 8 || std::memcmp(data, "BAI\1", 4) != 0)
    return false;
  c.skip(4, 1);
  if (c.i32() != n_targets) return false;
  out.assign(size_t(n_targets > 0 ? n_targets : 0), bai_reference());
  // A step_shift of 18 gives 16: of 40 entries, those at k = 0, 16 and 32 are kept, which is the
  // 40 / 16 + 1 = 3 reserved below.
  const int every = 1 << (step_shift - 14);
  constexpr uint32_t meta_bin = 37450;
  for (int ref = 0; ref < n_targets && c.ok; ++ref) {
    bai_reference& r = out[size_t(ref)];
    int32_t n_bin = c.i32();
    for (int32_t b = 0; b < n_bin && c.ok; ++b) {
      uint32_t bin = c.u32();
      int32_t n_chunk = c.i32();
      if (n_chunk < 0) return false;
      // The four values take 32 bytes, just what two chunks of 16 do, so the cursor ends up at the
      // next bin either way.
      if (bin == meta_bin && n_chunk == 2) {
        r.meta = true;
        r.first = c.u64();
        r.last = c.u64();
        r.mapped = c.u64();
        r.unmapped = c.u64();
      } else {
        // The pseudo-bin does not set `any`, so a chromosome that has only read counts still shows
        // as having no chunks of records.
        r.any = r.any || n_chunk > 0;
        if (!c.skip(uint64_t(n_chunk), 16)) return false;
      }
    }
    int32_t n_intv = c.i32();
    if (!c.ok || n_intv < 0) return false;
    r.steps.reserve(size_t(n_intv / every + 1));
    for (int32_t k = 0; k < n_intv && c.ok; ++k) {
      uint64_t v = c.u64();
      if (k % every == 0) r.steps.push_back(v);
    }
  }
  return c.ok;
}

// Goes the way of check_bai, except that the header sets the bin layout, each bin carries an
// offset of its own and there is no linear index to walk.
bool check_csi(const unsigned char* data, size_t size, const index_expectation& want,
               std::string& why) {
  cursor c{data, size};
  if (size < 4 && (size == 0 || std::memcmp(data, "CSI\1", size) == 0)) {
    why = truncated_in("its header", -1);
    return false;
  }
  if (size < 4 || std::memcmp(data, "CSI\1", 4) != 0) {
    why = "is not a CSI file";
    return false;
  }
  c.skip(4, 1);
  int32_t min_shift = c.i32();
  int32_t depth = c.i32();
  int32_t l_aux = c.i32();
  if (!c.ok) return why = truncated_in("its header", -1), false;
  // htslib keeps positions below 2^63 and bin numbers within 32 bits.
  if (min_shift < 0 || depth < 0 || depth > 10 || min_shift + 3 * depth > 62 || l_aux < 0) {
    why = "is damaged (its bin layout is impossible)";
    return false;
  }
  if (!c.skip(uint64_t(l_aux), 1)) return why = truncated_in("its header", -1), false;
  if (!check_n_ref(c, want, why)) return false;
  // Level i has 8^i bins, which sum to (8^(depth + 1) - 1) / 7 over all levels. Depth 5 gives
  // 262143 / 7 = 37449, hence the pseudo-bin 37450 as in a BAI; depth 10 gives about 1.2 billion,
  // still within the 32 bits of a bin number.
  uint64_t n_bins = ((uint64_t(1) << (3 * (depth + 1))) - 1) / 7;
  uint64_t meta_bin = n_bins + 1;
  std::vector<uint32_t> bins;
  for (int ref = 0; ref < want.n_targets; ++ref) {
    int32_t n_bin = c.i32();
    if (!c.ok) return why = truncated_in("the bins", ref), false;
    if (!check_count(n_bin, "bins", ref, why)) return false;
    bins.clear();
    for (int32_t b = 0; b < n_bin; ++b) {
      uint32_t bin = c.u32();
      uint64_t loffset = c.u64();
      int32_t n_chunk = c.i32();
      if (!c.ok) return why = truncated_in("the bins", ref), false;
      if (bin > meta_bin) {
        why = "is damaged (a bin number out of range in " + ref_text(ref) + ")";
        return false;
      }
      // Collected here and sorted after the loop to find repeats, as a table of flags like
      // check_bai's would need over a billion entries at depth 10.
      bins.push_back(bin);
      if (!check_count(n_chunk, "chunks", ref, why)) return false;
      if (bin == meta_bin && n_chunk != 2) {
        why = "is damaged (the read counts of " + ref_text(ref) + " are malformed)";
        return false;
      }
      // The pseudo-bin's own offset is exempt from the comparison with the BAM file's size.
      if (bin != meta_bin && !check_offset(loffset, want, ref, why)) return false;
      for (int32_t k = 0; k < n_chunk; ++k) {
        uint64_t beg = c.u64();
        uint64_t end = c.u64();
        if (!c.ok) return why = truncated_in("the chunks", ref), false;
        if (bin == meta_bin && k == 1) continue;
        if (!check_offset(beg, want, ref, why) || !check_offset(end, want, ref, why)) return false;
      }
    }
    std::sort(bins.begin(), bins.end());
    if (std::adjacent_find(bins.begin(), bins.end()) != bins.end()) {
      why = "is damaged (a bin listed twice in " + ref_text(ref) + ")";
      return false;
    }
  }
  return check_tail(c, why);
}

}  // namespace reads
}  // namespace tolvar
