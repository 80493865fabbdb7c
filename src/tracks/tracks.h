// Writers of browser tracks, bedGraph text (plain or bgzip) and bigWig, over
// plain arrays: the bins of a genome set or a list of intervals. No R header;
// the shim (entry.cpp) reads the arguments and raises the errors.
#ifndef TOLVAR_TRACKS_TRACKS_H
#define TOLVAR_TRACKS_TRACKS_H

#include <cstddef>
#include <cmath>
#include <cstdint>

#include "tracks/track_file.h"

namespace tolvar {
namespace tracks {

// The rows of a track, in the order they are written. Rows whose value is NA
// or NaN are left out.
struct track_rows {
  int n_chr;
  const char* const* chr_names;
  const size_t* name_len;
  const int64_t* chr_lengths;  // needed by bigWig only
  int64_t n;                   // rows: bins, or intervals
  // The bins of a genome set when bin_size > 0: bin b of chromosome j is row
  // first_bin[j] + b, from base b * bin_size + 1 to the chromosome's end at
  // most.
  int64_t bin_size;
  const int64_t* first_bin;  // n_chr + 1 entries
  // Otherwise intervals: chromosome (0-based), first and last base (1-based).
  const int* chr;
  const double* start;
  const double* end;
  const double* value;
  // Or intervals read in place from the columns of a table of doubles (a
  // profile matrix) when table_chr is set: chromosome (1-based), first and
  // last base, all whole numbers the caller has checked. With piece_step
  // above 0, each row is a window written on its central piece (see
  // interval_of).
  const double* table_chr;
  const double* table_start;
  const double* table_end;
  int64_t piece_step;
  int64_t piece_offset;
};

// Whether x is a whole number from low to high.
inline bool whole_in(double x, double low, double high) {
  return x >= low && x <= high && x == std::floor(x);
}

// Interval row i as (chromosome 0-based, start - 1, end); false for a window
// whose central piece lies past its chromosome's end, which is not written.
// A central piece starts piece_offset bases into its window and holds
// piece_step bases, except that the window at base 1 reaches back to base 1
// and the last window of a chromosome (the one whose next piece would start
// past its end) forward to the chromosome's end; no piece goes past it.
inline bool interval_of(const track_rows& r, int64_t i, int* chr, int64_t* start0, int64_t* end) {
  if (!r.table_chr) {
    *chr = r.chr[i];
    *start0 = int64_t(r.start[i]) - 1;
    *end = int64_t(r.end[i]);
    return true;
  }
  const int c = int(r.table_chr[i]) - 1;
  const int64_t s = int64_t(r.table_start[i]);
  *chr = c;
  if (r.piece_step <= 0) {
    *start0 = s - 1;
    *end = int64_t(r.table_end[i]);
    return true;
  }
  const int64_t chr_end = r.chr_lengths[c];
  const int64_t first = s == 1 ? 1 : s + r.piece_offset;
  if (first > chr_end) return false;
  int64_t last = s + r.piece_offset + r.piece_step - 1;
  if (s + r.piece_step + r.piece_offset > chr_end || last > chr_end) last = chr_end;
  *start0 = first - 1;
  *end = last;
  return true;
}

// What export_track needs to know of a table's intervals before it decides
// how to write them, read from the columns in place: n rows of chromosome
// (1-based, as doubles), start and stop, chromosome lengths for n_chr
// chromosomes. out[0] is 1 when every row is sound (a whole chromosome number
// of the list, start and stop whole with 1 <= start <= stop + 1 and stop
// within the chromosome and 32 bits), else 0 and nothing more is filled in.
// Then, over the genome-wide coordinates in which each chromosome starts
// past the farthest end of the ones before it: out[1] 1 when the starts
// never fall, out[2] 1 when an interval overlaps an earlier one. out[3] is
// the step of a window grid (the smallest difference of starts between
// neighbours on one chromosome, NaN when there is none or one is not
// positive), out[4] the widest interval, and out[5] 1 when, with that step,
// every start is 1 plus a multiple of it and every interval has the widest
// width or ends at its chromosome's end. `shift` is room for n_chr + 1
// numbers.
void scan_table(const double* chr, const double* start, const double* stop, int64_t n,
                const double* chr_lengths, int n_chr, double* shift, double* out);

// Asked between batches on the calling thread; true stops the writing.
struct stop_check {
  bool (*stop)(void* ctx);
  void* ctx;
};

// bedGraph text, each line as R's write.table writes it for rtracklayer:
// chromosome, start - 1, end and the value, tab-separated. With `gzip`, the
// text is written as bgzip (BGZF) blocks, which any gzip reader reads. The
// text is made, and compressed, on `threads` threads of the pool.
// False on a failure, the reason in f->message.
bool write_bedgraph(const track_rows& rows, track_file* f, bool gzip, int threads,
                    stop_check stop);

// bigWig (version 4): bedGraph-like items, 1024 to a zlib-compressed block,
// an R-tree of 256 entries a node, and up to `zoom_levels` levels of
// summaries; the chromosome list holds the chromosomes that have a value, in
// their order, as rtracklayer's writer lists them. Blocks are compressed on
// `threads` threads.
bool write_bigwig(const track_rows& rows, track_file* f, int zoom_levels, int threads,
                  stop_check stop);

}  // namespace tracks
}  // namespace tolvar

#endif
