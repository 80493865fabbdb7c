#include "tolvar.h"
#include "coupling/accumulate.h"

using namespace tolvar;

namespace {

// About this many bins are scanned between two interrupt checks.
constexpr int64_t bins_per_check = 1 << 20;

}  // namespace

// Every argument is checked before the first addition, so a refused call leaves
// `cf_values` as it was.
TOLVAR_EXPORT SEXP coupling(SEXP positions, SEXP bin_size, SEXP bin_positions, SEXP cf_values,
                            SEXP reach, SEXP max_distance, SEXP weights) {
  coupling_input in;
  in.bin_size = integer_scalar(bin_size, "coupling", "bin_size");
  if (in.bin_size < 1) {
    Rf_error("coupling: `bin_size` must be at least 1 (it is %d)", in.bin_size);
  }
  in.reach = integer_scalar(reach, "coupling", "reach");
  in.positions = integer_arg(positions, "coupling", "positions");
  in.bin_positions = integer_arg(bin_positions, "coupling", "bin_positions");
  in.n_bins = XLENGTH(bin_positions);
  in.max_distance = Rf_asInteger(max_distance);  // NA or below 1: nothing is added
  const R_xlen_t n_weights = in.max_distance > 0 ? in.max_distance : 0;
  in.weights = real_arg(weights, "coupling", "weights", n_weights);
  double* cf = real_arg_mut(cf_values, "coupling", "cf_values", in.n_bins);

  const R_xlen_t n_positions = XLENGTH(positions);
  if (n_positions > 0 && in.n_bins == 0) {
    Rf_error("coupling: `bin_positions` is empty, so the %.0f values of `positions` have no bins",
             (double)n_positions);
  }
  for (R_xlen_t i = 0; i < n_positions; ++i) {
    if (in.positions[i] == NA_INTEGER) {
      Rf_error("coupling: `positions` must not be NA (element %.0f is)", (double)i + 1);
    }
  }
  if (in.max_distance <= 0) return cf_values;

  // No C++ object lives in this frame, so an interrupt may jump out of it.
  const int64_t chunk = bins_per_check / window_span(in) + 1;
  for (int64_t first = 0; first < n_positions; first += chunk) {
    const int64_t last = first + chunk < n_positions ? first + chunk : n_positions;
    accumulate(in, first, last, cf);
    if (last < n_positions) R_CheckUserInterrupt();
  }
  return cf_values;
}
