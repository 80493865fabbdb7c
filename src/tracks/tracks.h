// Writers of browser tracks, bedGraph text (plain or bgzip) and bigWig, over
// plain arrays: the bins of a genome set or a list of intervals. No R header;
// the shim (entry.cpp) reads the arguments and raises the errors.
#ifndef TOLVAR_TRACKS_TRACKS_H
#define TOLVAR_TRACKS_TRACKS_H

#include <cstddef>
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
};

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
