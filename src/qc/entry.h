// The registered routines of the quality-control kernels over values already
// in R or in bigWig files: the orders deeptools' figures depend on, the
// chromosomes of a bigWig file, and the matrix of signal around regions.
#ifndef TOLVAR_QC_ENTRY_H
#define TOLVAR_QC_ENTRY_H

#include "host/host.h"

extern "C" SEXP qc_numpy_order(SEXP values);
extern "C" SEXP qc_bigwig_chroms(SEXP path);
extern "C" SEXP qc_matrix(SEXP sources, SEXP zones, SEXP settings, SEXP threads, SEXP env);
extern "C" SEXP qc_gc_codes(SEXP fasta, SEXP names, SEXP lengths, SEXP step, SEXP fragment,
                            SEXP threads, SEXP env);

#endif
