// Structural checks of BAM indexes (BAI and CSI) over their bytes, before
// htslib sees them: htslib 1.16 frees stale pointers when it meets a damaged
// or cut-short index, so what it would fail on must be found here first.
// No htslib, no R: the caller reads the file (and inflates a CSI).
#ifndef TOLVAR_READS_BAI_CHECK_H
#define TOLVAR_READS_BAI_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvar {
namespace reads {

// What the index must agree with: the BAM header's number of chromosomes and
// the size of the BAM file, which every virtual offset's block must lie in.
struct index_expectation {
  int n_targets;
  uint64_t bam_size;
};

// True when `data` is a sound BAI (magic "BAI\1") for the expectation; false
// with `why` saying what is wrong, in words that follow "the index ": either
// "does not match it ..." when it disagrees with the BAM header, "points past
// the end of the BAM file ..." (a BAM file cut short, or another file's index),
// or words on the index alone ("is cut short ...", "is damaged ...").
bool check_bai(const unsigned char* data, size_t size, const index_expectation& want,
               std::string& why);

// The same for the inflated bytes of a CSI (magic "CSI\1").
bool check_csi(const unsigned char* data, size_t size, const index_expectation& want,
               std::string& why);

// What a sound BAI says of one chromosome: whether it lists bins, its
// pseudo-bin (the virtual offsets of the first and last records, and the
// mapped and unmapped records) when it has one, and its linear index every
// 2^(step_shift - 14)-th entry: steps[i] is the smallest virtual offset of
// the records overlapping the 16 kb window at base i * 2^step_shift, a point
// no record at that base or after it precedes (the entries never decrease
// along a chromosome; one past its end takes the last).
struct bai_reference {
  bool any = false;
  bool meta = false;
  uint64_t first = 0, last = 0, mapped = 0, unmapped = 0;
  std::vector<uint64_t> steps;
};
// False when the data do not parse (unchecked data).
bool bai_summary(const unsigned char* data, size_t size, int n_targets, int step_shift,
                 std::vector<bai_reference>& out);

}  // namespace reads
}  // namespace tolvar

#endif
