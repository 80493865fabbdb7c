// The G+C content of a genome at sampled positions, as deeptools'
// computeGCBias tabulates it: for each position p = k * step of a
// chromosome with p + fragment <= its length, the G and C bases of
// [p, p + fragment), or -1 when fewer than 95% of its bases are A, C, G or T
// (either case). No R.
#ifndef TOLVAR_QC_GC_H
#define TOLVAR_QC_GC_H

#include <cstdint>
#include <string>

namespace tolvar {
namespace qc {

// Positions k of a chromosome of `length` bases: 0 .. count - 1.
inline int64_t gc_positions(int64_t length, int64_t step, int64_t fragment) {
  return length < fragment ? 0 : (length - fragment) / step + 1;
}

// Codes of positions k0 .. k1 - 1 from the bases seq[0 ..) that start at
// position k0 * step of the chromosome (seq holds at least
// (k1 - 1 - k0) * step + fragment bases).
void gc_codes(const char* seq, int64_t k0, int64_t k1, int64_t step, int64_t fragment, int* out);

// Codes of every chromosome of `names` (the FASTA's, of these `lengths`)
// into out (chromosome after chromosome), on `threads` threads, each reading
// its own handle of the indexed FASTA (an index is made beside a plain file
// that has none), the calling thread polling `poll` (true to stop; may be
// null). Returns 0 when done, 1 on a failure (`error` says why), 2 when
// stopped.
int fasta_gc_codes(const char* fasta, const char* const* names, const int64_t* lengths, int n,
                   int64_t step, int64_t fragment, int threads, int* out,
                   bool (*poll)(void*, int64_t), void* poll_ctx, std::string& error) noexcept;

}  // namespace qc
}  // namespace tolvar

#endif
