// The registered routine of the native statistics that R calls directly
// (not an exported symbol).
#ifndef TOLVAR_STATS_ENTRY_H
#define TOLVAR_STATS_ENTRY_H

#include "host/host.h"

extern "C" SEXP lowess_fit(SEXP x, SEXP y, SEXP f, SEXP iter, SEXP delta, SEXP threads);

#endif
