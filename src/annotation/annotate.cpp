#include "tolvar.h"

TOLVAR_EXPORT SEXP annotate(SEXP features, SEXP regions) { Rf_error("annotate: not built yet"); }
