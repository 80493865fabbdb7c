// The genome's G+C codes over htslib's indexed FASTA: each chromosome cut
// into pieces of positions, each piece's bases fetched and counted by prefix
// sums on the thread that codes it.
#include "qc/gc.h"

#include <htslib/faidx.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/pool.h"

namespace tolvar {
namespace qc {

// Each genome position is turned into one G+C count, or -1 where too many bases are unknown.
// fasta_gc_codes splits the positions into pieces, checks names and lengths against the FASTA on
// the calling thread, then hands the pieces to the pool, where run_piece fetches the bases and
// calls gc_codes. The pieces write to separate slices of the output and separate error slots, so
// the stop flag is what they change in common. Results are judged after the pool returns: errors
// first, then a stop, then pieces that did not finish.
void gc_codes(const char* seq, int64_t k0, int64_t k1, int64_t step, int64_t fragment, int* out) {
  if (k1 <= k0) return;
  // The last window starts (k1 - 1 - k0) * step bases in and needs fragment bases. With k0 = 3, k1
  // = 5, step 10 and fragment 100, n is 110, and k = 4 covers [10, 110).
  const int64_t n = (k1 - 1 - k0) * step + fragment;
  // Prefix counts of A/C/G/T and of G/C bases.
  std::vector<int32_t> acgt(size_t(n) + 1, 0), gc(size_t(n) + 1, 0);
  for (int64_t i = 0; i < n; ++i) {
    const char c = seq[i];
    const bool is_gc = c == 'G' || c == 'C' || c == 'g' || c == 'c';
    const bool is_base = is_gc || c == 'A' || c == 'T' || c == 'a' || c == 't';
    // Entry i + 1 counts the first i + 1 bases, so a window's count is one subtraction however
    // long the fragment is.
    acgt[size_t(i) + 1] = acgt[size_t(i)] + is_base;
    gc[size_t(i) + 1] = gc[size_t(i)] + is_gc;
  }
  for (int64_t k = k0; k < k1; ++k) {
    const int64_t a = (k - k0) * step, b = a + fragment;
    const int32_t bases = acgt[size_t(b)] - acgt[size_t(a)];
    // deeptools: fewer than 95% known bases and the position is not used.
    out[k - k0] = double(bases) < 0.95 * double(fragment) ? -1 : gc[size_t(b)] - gc[size_t(a)];
  }
}

namespace {

// Positions [k0, k1) of chromosome chr; out_at is where the code of k0 goes in the output.
struct piece {
  int chr;
  int64_t k0, k1;
  int64_t out_at;
};

struct gc_job {
  const char* fasta;
  const char* const* names;
  int64_t step, fragment;
  int* out;
  std::vector<piece> pieces;
  std::vector<faidx_t*> handles;
  std::vector<std::string> errors;
  // One char per piece: threads set neighbouring elements at the same time, which the packed bits
  // of a vector<bool> would not allow.
  std::vector<char> ran;
  std::atomic<bool> stop{false};
  bool (*poll)(void*, int64_t) = nullptr;
  void* poll_ctx = nullptr;
  ~gc_job() {
    for (faidx_t* f : handles)
      if (f) fai_destroy(f);
  }
};

void run_piece(void* ctx, int worker, int64_t i) {
  gc_job& j = *static_cast<gc_job*>(ctx);
  if (j.stop.load()) return;
  const piece& p = j.pieces[size_t(i)];
  try {
    faidx_t*& fai = j.handles[size_t(worker)];
    // The handle is kept in the worker's slot for its later pieces, and ~gc_job closes it.
    if (!fai) fai = fai_load3(j.fasta, nullptr, nullptr, FAI_CREATE);
    if (!fai) {
      j.errors[size_t(i)] = "cannot be opened as an indexed FASTA file";
      j.stop.store(true);
      return;
    }
    const int64_t beg = p.k0 * j.step;
    const int64_t end = (p.k1 - 1) * j.step + j.fragment;  // exclusive
    hts_pos_t len = 0;
    // htslib takes an inclusive last base, hence end - 1. It shortens a range that passes the
    // sequence's end, so the length is compared as well as the pointer.
    char* seq = faidx_fetch_seq64(fai, j.names[p.chr], beg, end - 1, &len);
    if (!seq || len != end - beg) {
      if (seq) std::free(seq);
      j.errors[size_t(i)] = std::string("has no ") + std::to_string(end) + " bases of \"" +
                            j.names[p.chr] + "\" (or cannot be read there)";
      j.stop.store(true);
      return;
    }
    gc_codes(seq, p.k0, p.k1, j.step, j.fragment, j.out + p.out_at);
    std::free(seq);
    // Set only once the codes are written, so a piece skipped by the stop flag keeps 0 here and an
    // empty error.
    j.ran[size_t(i)] = 1;
  } catch (...) {
    j.errors[size_t(i)] = "out of memory";
    j.stop.store(true);
  }
}

bool poll_pieces(void* ctx, int64_t done) {
  gc_job& j = *static_cast<gc_job*>(ctx);
  // Raising the flag makes pieces that start later return at once.
  if (j.poll && j.poll(j.poll_ctx, done)) {
    j.stop.store(true);
    return true;
  }
  return false;
}

}  // namespace

int fasta_gc_codes(const char* fasta, const char* const* names, const int64_t* lengths, int n,
                   int64_t step, int64_t fragment, int threads, int* out,
                   bool (*poll)(void*, int64_t), void* poll_ctx, std::string& error) noexcept {
  try {
    gc_job j;
    j.fasta = fasta;
    j.names = names;
    j.step = step;
    j.fragment = fragment;
    j.out = out;
    j.poll = poll;
    j.poll_ctx = poll_ctx;
    // Pieces of at most 2^18 positions: a few megabases of sequence each.
    const int64_t per_piece = int64_t(1) << 18;
    int64_t at = 0;
    for (int c = 0; c < n; ++c) {
      const int64_t count = gc_positions(lengths[c], step, fragment);
      // With 600000 positions the pieces are [0, 262144), [262144, 524288) and [524288, 600000). A
      // chromosome shorter than the fragment gives none.
      for (int64_t k = 0; k < count; k += per_piece) {
        j.pieces.push_back(piece{c, k, std::min(count, k + per_piece), at + k});
      }
      at += count;
    }
    if (threads < 1) threads = 1;
    j.handles.assign(size_t(threads), nullptr);
    j.errors.resize(j.pieces.size());
    j.ran.assign(j.pieces.size(), 0);
    // Every chromosome must be the FASTA's, of the same length.
    faidx_t* check = fai_load3(fasta, nullptr, nullptr, FAI_CREATE);
    // This open comes before the pool runs, so an index it has to build is ready when the workers
    // open their own handles.
    if (!check) {
      error = "cannot be opened as a FASTA file (plain, or bgzip-compressed with its index)";
      return 1;
    }
    for (int c = 0; c < n; ++c) {
      // The pieces were cut from the caller's lengths, so a mismatch must end the call before any
      // fetch. The error string has to be empty on entry, since any text in it counts as a
      // mismatch below.
      if (!faidx_has_seq(check, names[c])) {
        error = std::string("has no sequence \"") + names[c] + "\"";
      } else if (int64_t(faidx_seq_len(check, names[c])) != lengths[c]) {
        error = std::string("has \"") + names[c] + "\" of " +
                std::to_string(int64_t(faidx_seq_len(check, names[c]))) + " bases, not " +
                std::to_string(lengths[c]) + " as the reads' genome";
      }
      if (!error.empty()) break;
    }
    fai_destroy(check);
    if (!error.empty()) return 1;
    task_job tasks{run_piece, &j, poll_pieces, &j};
    const bool stopped = run_tasks(threads, int64_t(j.pieces.size()), tasks);
    // Read in piece order, so the lowest failing piece is reported, whichever failed first in
    // time.
    for (const std::string& e : j.errors) {
      if (!e.empty()) {
        error = e;
        return 1;
      }
    }
    if (stopped) return 2;
    // Without an error or a stop, a piece still at 0 never completed, and its slice of the output
    // was not filled.
    for (char r : j.ran) {
      if (!r) {
        error = "a thread failed (out of memory or resources)";
        return 1;
      }
    }
    return 0;
  } catch (...) {
    error = "out of memory";
    return 1;
  }
}

}  // namespace qc
}  // namespace tolvar
