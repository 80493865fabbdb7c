// Coupling-factor accumulation over plain numbers. No R header: the shim in
// coupling.cpp checks the arguments and hands over their data.
#ifndef TOLVAR_COUPLING_ACCUMULATE_H
#define TOLVAR_COUPLING_ACCUMULATE_H

#include <cstdint>

namespace tolvar {

// Everything one call of `coupling` reads besides the accumulator. The window
// arithmetic is done in 64 bits, so that every 32-bit `reach` and position
// yields the window its formulas describe instead of an overflow.
struct coupling_input {
  const int* positions;
  int bin_size;  // at least 1
  const int* bin_positions;
  int64_t n_bins;  // at least 1 whenever a position is processed
  int64_t reach;
  int max_distance;  // weights holds at least this many values
  const double* weights;
};

// First and last (inclusive, 0-based) bin scanned for position p; none when
// last < first. reach + 1 bins below the home bin and reach above it, clipped
// to the bins that exist.
struct bin_window {
  int64_t first;
  int64_t last;
};
bin_window scanned_bins(const coupling_input& in, int p);

// Bins one position scans at most; used to pace interrupt checks.
int64_t window_span(const coupling_input& in);

// Adds the weights of positions[first .. last - 1] into cf_values, in position
// order. A bin whose recorded position is R's integer NA has no position to
// measure from and gets nothing.
void accumulate(const coupling_input& in, int64_t first, int64_t last, double* cf_values);

// The sites of a whole genome at once: site i lies on chromosome k = chr[i]
// (1-based, as R numbers them), whose bins are first_bin[k - 1] to
// first_bin[k] - 1 of bin_positions and of the accumulator. Each site sees
// its own chromosome's bins only, as if the chromosomes were summed one by
// one; the bins of two chromosomes never meet, so the sums come out the same
// whatever the order of the chromosomes among the sites. The bin positions
// are whole numbers within 32 bits (checked by the caller) held as doubles,
// as a genome set keeps them.
struct genome_coupling_input {
  const int* positions;
  const int* chr;  // 1 to n_chr
  int n_chr;
  const int64_t* first_bin;  // n_chr + 1 entries
  int bin_size;              // at least 1
  const double* bin_positions;
  int64_t reach;
  int max_distance;  // weights holds at least this many values
  const double* weights;
};

// Sites positions[first .. last - 1], in their order.
void accumulate_genome(const genome_coupling_input& in, int64_t first, int64_t last,
                       double* cf_values);

// What the caller needs to check sites against a genome's bins before any is
// added, per chromosome: how many sites it has, the lowest and highest of
// their positions, the lowest and highest position of its bins, and the
// first of its bins (1-based within the chromosome, 0 for none) whose
// position is not a whole number within 32 bits. Bins of a chromosome
// without sites are not read. `summary` holds 6 columns of n_chr rows, in
// that order.
// chr as for accumulate_genome.
void scan_genome(const int* positions, const int* chr, int64_t n_positions, int n_chr,
                 const int64_t* first_bin, const double* bin_positions, double* summary);

}  // namespace tolvar

#endif
