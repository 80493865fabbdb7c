// Structural checks of BAM indexes (BAI and CSI) over their bytes, before
// htslib sees them: htslib 1.16 frees stale pointers when it meets a damaged
// or cut-short index, so what it would fail on must be found here first.
// No htslib, no R: the caller reads the file (and inflates a CSI).
#ifndef TOLVAR_READS_BAI_CHECK_H
#define TOLVAR_READS_BAI_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace reads
}  // namespace tolvar

#endif
