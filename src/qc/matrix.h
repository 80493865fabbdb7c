// The matrix of signal around regions, as deeptools' computeMatrix bins it:
// each region's zones (upstream, unscaled 5', body, unscaled 3', downstream)
// read base by base from each source, the bases off the chromosome or
// without a value missing (NaN, or 0 when missing data count as zero), each
// zone cut into its bins where numpy's linspace(start, end, bins,
// endpoint = False) cuts it, each bin summarised over its bases with a value,
// and the row reversed for a region on the minus strand. No R.
#ifndef TOLVAR_QC_MATRIX_H
#define TOLVAR_QC_MATRIX_H

#include <cstdint>
#include <string>
#include <vector>

#include "qc/bigwig_read.h"

namespace tolvar {
namespace qc {

constexpr int n_zones = 5;

enum class bin_summary : int { mean = 0, median = 1, min = 2, max = 3, sum = 4, std = 5 };

// A source of values: a bigWig file, or a genome set's per-bin series (each
// base of a bin has the bin's value).
struct matrix_source {
  const bw_index* bigwig = nullptr;
  const double* bins = nullptr;       // the set's series
  const int64_t* first_bin = nullptr;  // per set chromosome, its first bin
  int64_t bin_size = 1;
  const int64_t* lengths = nullptr;   // chromosome lengths (of the set, or of the bigWig)
  // Per region, the source's chromosome (a bigWig id, or a set chromosome
  // from 0), or -1 when the source has none of that name.
  const int* chrom = nullptr;
};

struct matrix_job {
  int64_t n_regions = 0;
  // Per region (n_zones each, region-major): the zones' 0-based half-open
  // ranges, which may reach past the chromosome's ends, and their bins.
  const int64_t* zone_start = nullptr;
  const int64_t* zone_end = nullptr;
  const int* zone_bins = nullptr;
  const unsigned char* reverse = nullptr;  // per region: minus strand
  const unsigned char* skip = nullptr;     // per region: a row of missing values
  bool missing_as_zero = false;
  bin_summary summary = bin_summary::mean;
  int n_cols = 0;  // bins per source
  std::vector<matrix_source> sources;
  double* out = nullptr;  // n_regions rows, n_cols * sources columns, column-major
};

// Fills the matrix on `threads` threads of the pool, the calling thread
// polling `poll` (which returns true to stop; may be null). Returns 0 when
// done, 1 on a failure (`error` says which source and why), 2 when stopped.
int fill_matrix(const matrix_job& job, int threads, bool (*poll)(void*, int64_t),
                void* poll_ctx, std::string& error) noexcept;

// The bins of one region from its per-base values (NaN where missing), as
// computeMatrix summarises them; `values` is reordered by the median.
void bin_values(double* values, int64_t n_values, const int64_t* zone_width, const int* zone_bins,
                bin_summary summary, double* out);

}  // namespace qc
}  // namespace tolvar

#endif
