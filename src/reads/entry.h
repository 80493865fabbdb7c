// The registered routines of read counting. They are reached only through
// R's registration table, never as exported symbols.
#ifndef TOLVAR_READS_ENTRY_H
#define TOLVAR_READS_ENTRY_H

#include "host/host.h"
#include "host/progress.h"
#include "reads/place.h"
#include "reads/reads.h"

// The reading options of both counting routines, from their named
// `settings` list; raises an R error naming `entry` when they are malformed.
tolvar::reads::options read_options_arg(SEXP settings, const char* entry);

namespace tolvar {
namespace reads_entry {

// Slot of a counting call's result list that keeps what stopped its poll
// (see host/progress.h).
constexpr int condition_slot = 2;

}  // namespace reads_entry
}  // namespace tolvar

extern "C" SEXP reads_header(SEXP path, SEXP reference);
extern "C" SEXP reads_count(SEXP paths, SEXP formats, SEXP layout, SEXP settings, SEXP threads,
                            SEXP progress, SEXP env, SEXP reference);

extern "C" SEXP reads_windows(SEXP paths, SEXP formats, SEXP chr_names, SEXP chr_lengths,
                              SEXP settings, SEXP windows, SEXP blacklist, SEXP threads,
                              SEXP progress, SEXP env, SEXP reference, SEXP aliases,
                              SEXP held);

// A file name (a CHARSXP) with a leading ~ expanded, as R's file functions
// take it; a copy R frees.
const char* expanded_path(SEXP name);

// The FASTA file CRAM files are decoded with, or null; a copy R frees.
const char* reference_arg(SEXP reference, const char* entry);

// The files of a counting call: `paths` (no NA; a leading ~ expanded) and
// their `formats` (0 BAM, 1 BED), each with the CRAM `reference`; an array
// of `*n_files` R frees, the per-file outputs left null for the caller.
tolvar::reads::input_file* file_list_arg(SEXP paths, SEXP formats, SEXP reference,
                                         const char* entry, int* n_files);

// Other spellings of the layout's chromosomes: NULL, or a list of `names`
// (character) and `chr` (integer, the 0-based layout chromosome each stands
// for, or -1 for one not counted), put into `lay`. Storage is R's.
void alias_arg(SEXP aliases, tolvar::reads::layout& lay, const char* entry);

// What the chromosome names of each file matched: the reads on known and on
// unknown chromosomes into columns `col` and `col` + 1 of the n_files-row
// matrix `counts`, and the unknown names, tab-separated, into `names`.
void put_name_tallies(const tolvar::reads::name_tally* tallies, int n_files, double* counts,
                      int col, SEXP names);

#endif
