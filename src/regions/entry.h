// The registered routine that reads region files for read_regions().
#ifndef TOLVAR_REGIONS_ENTRY_H
#define TOLVAR_REGIONS_ENTRY_H

#include "host/host.h"

extern "C" SEXP regions_read(SEXP path, SEXP format, SEXP keys);

#endif
