// Registered routines of motif scanning (not exported symbols).
#ifndef TOLVAR_MOTIF_MOTIF_H
#define TOLVAR_MOTIF_MOTIF_H

#include "host/host.h"

extern "C" SEXP motif_fasta(SEXP path, SEXP motif, SEXP wanted, SEXP chunk);
extern "C" SEXP motif_sequence(SEXP sequence, SEXP motif);

#endif
