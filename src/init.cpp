// Routine registration. R checks the number of arguments of every .Call and
// the count and types of the .C call against these tables, so a short or long
// call is R's own error instead of a read of garbage. Dynamic lookup is off:
// only what is listed here can be called from R, which keeps `calculate`
// (plain integers among its arguments) out of reach of .Call while it stays an
// exported symbol. The package's R code calls the routines through the
// symbols useDynLib makes of this table (C_profile, ...); calls by name, left
// allowed (R_forceSymbols FALSE), are checked against the same table.
#include <R_ext/Rdynload.h>

#include "cohort/entry.h"
#include "coupling/entry.h"
#include "motif/motif.h"
#include "tolvar.h"
#include "reads/entry.h"
#include "reads/qc_entry.h"
#include "qc/entry.h"
#include "stats/entry.h"
#include "regions/entry.h"
#include "tracks/entry.h"
#include "windows/profile.h"

namespace {

// .C cannot pass "any" type (it coerces every argument to its declared type),
// so the third argument, which calibration never reads, is declared integer:
// the package's callers pass integer(1).
R_NativePrimitiveArgType calibration_types[] = {INTSXP, INTSXP, INTSXP, INTSXP,
                                                INTSXP, REALSXP, INTSXP};

const R_CMethodDef c_methods[] = {
    {"calibration", (DL_FUNC)&calibration, 7, calibration_types},
    {nullptr, nullptr, 0, nullptr},
};

const R_CallMethodDef call_methods[] = {
    {"profile", (DL_FUNC)&profile, 14},
    {"roiprofile", (DL_FUNC)&roiprofile, 15},
    {"profile_run", (DL_FUNC)&profile_run, 18},
    {"roiprofile_run", (DL_FUNC)&roiprofile_run, 17},
    {"annotate", (DL_FUNC)&annotate, 2},
    {"coupling", (DL_FUNC)&coupling, 7},
    {"coupling_scan", (DL_FUNC)&coupling_scan, 4},
    {"coupling_genome", (DL_FUNC)&coupling_genome, 9},
    {"motif_fasta", (DL_FUNC)&motif_fasta, 4},
    {"motif_sequence", (DL_FUNC)&motif_sequence, 2},
    {"reads_header", (DL_FUNC)&reads_header, 2},
    {"reads_count", (DL_FUNC)&reads_count, 8},
    {"reads_windows", (DL_FUNC)&reads_windows, 13},
    {"reads_qc", (DL_FUNC)&reads_qc, 9},
    {"qc_numpy_order", (DL_FUNC)&qc_numpy_order, 1},
    {"qc_bigwig_chroms", (DL_FUNC)&qc_bigwig_chroms, 1},
    {"qc_matrix", (DL_FUNC)&qc_matrix, 5},
    {"qc_gc_codes", (DL_FUNC)&qc_gc_codes, 7},
    {"regions_read", (DL_FUNC)&regions_read, 3},
    {"track_export", (DL_FUNC)&track_export, 11},
    {"track_scan", (DL_FUNC)&track_scan, 3},
    {"track_export_table", (DL_FUNC)&track_export_table, 11},
    {"lowess_fit", (DL_FUNC)&lowess_fit, 6},
    {"window_row_sums", (DL_FUNC)&window_row_sums, 2},
    {nullptr, nullptr, 0},
};

}  // namespace

TOLVAR_EXPORT void R_init_TOLVAR(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
