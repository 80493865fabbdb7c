#include "tolvar.h"

TOLVAR_EXPORT SEXP coupling(SEXP positions, SEXP bin_size, SEXP bin_positions, SEXP cf_values,
                            SEXP reach, SEXP max_distance, SEXP weights) {
  Rf_error("coupling: not built yet");
}
