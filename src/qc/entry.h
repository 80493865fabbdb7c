// The registered routines of the quality-control kernels over values already
// in R: the orders deeptools' figures depend on, the matrix of signal around
// regions from bigWig files.
#ifndef TOLVAR_QC_ENTRY_H
#define TOLVAR_QC_ENTRY_H

#include "host/host.h"

extern "C" SEXP qc_numpy_order(SEXP values);

#endif
