// The registered routine of the quality-control pass over reads.
#ifndef TOLVAR_READS_QC_ENTRY_H
#define TOLVAR_READS_QC_ENTRY_H

#include "host/host.h"

extern "C" SEXP reads_qc(SEXP paths, SEXP formats, SEXP layout, SEXP settings, SEXP qc,
                         SEXP threads, SEXP progress, SEXP env, SEXP reference);

#endif
