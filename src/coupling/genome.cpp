// R-facing shims of the genome-wide coupling. R resolves the sites'
// chromosomes and checks every value it decides on from the scan's summary;
// the shims check again what would otherwise be read out of bounds.
#include "coupling/entry.h"

#include "coupling/accumulate.h"

using namespace tolvar;

namespace {

const char* entry = "add_coupling";

// About this many bins are scanned between two interrupt checks.
constexpr int64_t bins_per_check = 1 << 20;

// The bin offsets of the chromosomes: n_chr + 1 whole, non-decreasing numbers
// from 0, the last one the number of bins.
const int64_t* chromosome_offsets(SEXP first_bin, R_xlen_t n_bins, int* n_chr) {
  const R_xlen_t n = XLENGTH(first_bin);
  if (n < 1 || n - 1 > 2147483647) Rf_error("%s: `first_bin` must hold one offset per chromosome and the number of bins", entry);
  const double* f = real_arg(first_bin, entry, "first_bin", n);
  int64_t* out = reinterpret_cast<int64_t*>(R_alloc(n, sizeof(int64_t)));
  for (R_xlen_t k = 0; k < n; ++k) {
    const double x = f[k];
    if (!(x >= 0 && x <= (double)n_bins) || x != (double)(int64_t)x || (k > 0 && x < f[k - 1]) ||
        (k == 0 && x != 0)) {
      Rf_error("%s: `first_bin` must rise from 0 to the number of bins, %.0f", entry,
               (double)n_bins);
    }
    out[k] = (int64_t)x;
  }
  if (out[n - 1] != n_bins) {
    Rf_error("%s: `first_bin` must end with the number of bins, %.0f", entry, (double)n_bins);
  }
  *n_chr = (int)(n - 1);
  return out;
}

// Checks the sites' chromosomes, 1-based as R numbers them: each must be a
// chromosome that has bins. They are read in place, not copied: a genome has
// tens of millions of sites.
const int* site_chromosomes(SEXP chr, R_xlen_t n_positions, const int64_t* first, int n_chr) {
  if (XLENGTH(chr) != n_positions) {
    Rf_error("%s: `chr` must hold one chromosome per position, %.0f", entry,
             (double)n_positions);
  }
  const int* c = integer_arg(chr, entry, "chr", n_positions);
  for (R_xlen_t i = 0; i < n_positions; ++i) {
    const int k = c[i];
    if (k == NA_INTEGER || k < 1 || k > n_chr) {
      Rf_error("%s: `chr` must hold chromosome numbers from 1 to %d (element %.0f is not)", entry,
               n_chr, (double)i + 1);
    }
    if (first[k] == first[k - 1]) {
      Rf_error("%s: chromosome %d has no bins for the position at element %.0f", entry, k,
               (double)i + 1);
    }
  }
  return c;
}

}  // namespace

// A double matrix of one row per chromosome: sites, their lowest and highest
// position, the lowest and highest bin position, and the first bin whose
// position is not a 32-bit whole number (0 for none).
extern "C" SEXP coupling_scan(SEXP positions, SEXP chr, SEXP first_bin, SEXP bin_positions) {
  if (TYPEOF(bin_positions) != REALSXP) Rf_error("%s: `bin_positions` must be a double vector", entry);
  const R_xlen_t n_bins = XLENGTH(bin_positions);
  int n_chr = 0;
  const int64_t* first = chromosome_offsets(first_bin, n_bins, &n_chr);
  const int* pos = integer_arg(positions, entry, "positions");
  const R_xlen_t n_positions = XLENGTH(positions);
  const int* k = site_chromosomes(chr, n_positions, first, n_chr);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n_chr, 6));
  scan_genome(pos, k, n_positions, n_chr, first, REAL(bin_positions), REAL(out));
  UNPROTECT(1);
  return out;
}

// A new vector of coupling factors: `base` (one value, or one per bin) plus
// the weights of the sites. The positions and bin positions are the ones the
// scan found sound.
extern "C" SEXP coupling_genome(SEXP positions, SEXP chr, SEXP first_bin, SEXP bin_size,
                                SEXP bin_positions, SEXP base, SEXP reach, SEXP max_distance,
                                SEXP weights) {
  genome_coupling_input in;
  in.bin_size = integer_scalar(bin_size, entry, "bin_size");
  if (in.bin_size < 1) Rf_error("%s: `bin_size` must be at least 1 (it is %d)", entry, in.bin_size);
  in.reach = integer_scalar(reach, entry, "reach");
  if (in.reach < 0) Rf_error("%s: `reach` must be at least 0 (it is %d)", entry, (int)in.reach);
  if (TYPEOF(bin_positions) != REALSXP) Rf_error("%s: `bin_positions` must be a double vector", entry);
  const R_xlen_t n_bins = XLENGTH(bin_positions);
  in.bin_positions = REAL(bin_positions);
  in.first_bin = chromosome_offsets(first_bin, n_bins, &in.n_chr);
  in.positions = integer_arg(positions, entry, "positions");
  const R_xlen_t n_positions = XLENGTH(positions);
  in.chr = site_chromosomes(chr, n_positions, in.first_bin, in.n_chr);
  in.max_distance = integer_scalar(max_distance, entry, "max_distance");
  const R_xlen_t n_weights = in.max_distance > 0 ? in.max_distance : 0;
  in.weights = real_arg(weights, entry, "weights", n_weights);
  const double* from = real_arg(base, entry, "base");
  const R_xlen_t n_base = XLENGTH(base);
  if (n_base != 1 && n_base != n_bins) {
    Rf_error("%s: `base` must hold one value or one per bin, %.0f", entry, (double)n_bins);
  }
  for (R_xlen_t i = 0; i < n_positions; ++i) {
    if (in.positions[i] == NA_INTEGER) {
      Rf_error("%s: `positions` must not be NA (element %.0f is)", entry, (double)i + 1);
    }
  }
  SEXP cf_values = PROTECT(Rf_allocVector(REALSXP, n_bins));
  double* cf = REAL(cf_values);
  for (R_xlen_t j = 0; j < n_bins; ++j) cf[j] = from[n_base == 1 ? 0 : j];
  if (in.max_distance <= 0 || n_positions == 0) {
    UNPROTECT(1);
    return cf_values;
  }

  // No C++ object lives in this frame, so an interrupt may jump out of it.
  int64_t span = 2 * in.reach + 2;
  const int64_t chunk = bins_per_check / span + 1;
  for (int64_t first = 0; first < n_positions; first += chunk) {
    const int64_t last = first + chunk < n_positions ? first + chunk : n_positions;
    accumulate_genome(in, first, last, cf);
    if (last < n_positions) R_CheckUserInterrupt();
  }
  UNPROTECT(1);
  return cf_values;
}
