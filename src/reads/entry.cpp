// R-facing shims of read counting. They check what could corrupt memory,
// allocate every result vector on R's thread before any reading starts, and
// raise errors only after the readers have finished and closed their files:
// frames below here hold nothing with a destructor while R can jump.
#include "reads/entry.h"

#include <htslib/hts_log.h>

#include <cstdint>
#include <cstring>

#include "reads/reads.h"

namespace {

using tolvar::reads::bam_header;
using tolvar::reads_entry::condition_slot;

// Runs twice for a header that loaded: called directly at the end of reads_header, and later by
// R's collector. Clearing the pointer makes the second run see null instead of memory already
// freed.
void header_finalizer(SEXP holder) {
  tolvar::reads::free_bam_header(static_cast<bam_header*>(R_ExternalPtrAddr(holder)));
  R_ClearExternalPtr(holder);
}

// Tests the type before the length and the element, since STRING_ELT is valid only on a character
// vector that has an element 0. The result is an R_alloc copy, good until the .Call returns.
const char* path_arg(SEXP path, const char* entry) {
  if (!Rf_isString(path) || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
    Rf_error("%s: `path` must be a single file name", entry);
  }
  return expanded_path(STRING_ELT(path, 0));
}

// A layout element of the given type and length.
SEXP layout_part(SEXP part, SEXPTYPE type, R_xlen_t n, const char* entry, const char* name) {
  // The type must match exactly, with no coercion: callers apply REAL() to what comes back, so an
  // integer vector has to be refused here. The length is printed as a double because R_xlen_t can
  // exceed an int.
  if (TYPEOF(part) != type || XLENGTH(part) != n) {
    Rf_error("%s: `layout$%s` must be a %s vector of length %.0f", entry, name,
             Rf_type2char(type), double(n));
  }
  return part;
}

}  // namespace

// A file name as R's own file functions take it (a leading ~ expanded), in
// R_alloc storage: R_ExpandFileName returns its own static buffer, which the
// next call reuses.
const char* expanded_path(SEXP name) {
  const char* expanded = R_ExpandFileName(Rf_translateChar(name));
  // One byte more than the length, for the terminator that strcpy writes.
  char* copy = R_alloc(std::strlen(expanded) + 1, 1);
  std::strcpy(copy, expanded);
  return copy;
}

// NULL is a valid answer and becomes a null pointer, which file_list_arg stores in every file's
// entry.
const char* reference_arg(SEXP reference, const char* entry) {
  if (reference == R_NilValue) return nullptr;
  if (!Rf_isString(reference) || XLENGTH(reference) != 1 || STRING_ELT(reference, 0) == NA_STRING) {
    Rf_error("%s: `reference` must be NULL or a single file name", entry);
  }
  return expanded_path(STRING_ELT(reference, 0));
}

// Builds the array by position, so entry f belongs to element f of `paths`, and reads_count later
// uses the same f as the column of its outputs. The entries share one `reference` string.
tolvar::reads::input_file* file_list_arg(SEXP paths, SEXP formats, SEXP reference,
                                         const char* entry, int* n_files) {
  if (!Rf_isString(paths)) Rf_error("%s: `paths` must be a character vector", entry);
  const int n = LENGTH(paths);
  const int* format = tolvar::integer_arg(formats, entry, "formats", n);
  const char* ref = reference_arg(reference, entry);
  // Asks for at least one element, since R_alloc gives a null pointer for a size of zero.
  auto* files = reinterpret_cast<tolvar::reads::input_file*>(
      R_alloc(n > 0 ? n : 1, sizeof(tolvar::reads::input_file)));
  for (int f = 0; f < n; ++f) {
    // Checked before the cast below: the number becomes a file_format directly, and any value
    // other than the BED one would make the reading code take the file as BAM.
    if (format[f] != 0 && format[f] != 1) Rf_error("%s: `formats` must be 0 (BAM) or 1 (BED)", entry);
    SEXP p = STRING_ELT(paths, f);
    if (p == NA_STRING) Rf_error("%s: `paths` must not hold NA", entry);
    files[f] = tolvar::reads::input_file{expanded_path(p),
                                         static_cast<tolvar::reads::file_format>(format[f]),
                                         nullptr, ref, nullptr};
  }
  *n_files = n;
  return files;
}

// Needs `lay.n_chr` to be set already, because the chromosome numbers are checked against it. With
// NULL it leaves `lay` untouched, and otherwise the alias fields are filled in only once every
// name and number has passed.
void alias_arg(SEXP aliases, tolvar::reads::layout& lay, const char* entry) {
  if (aliases == R_NilValue) return;
  static const char* const parts[] = {"names", "chr"};
  SEXP part[2];
  tolvar::named_settings(aliases, parts, 2, part, entry, "aliases");
  if (!Rf_isString(part[0])) Rf_error("%s: `aliases$names` must be a character vector", entry);
  const R_xlen_t n = XLENGTH(part[0]);
  // The cap also keeps the count well inside the int that `lay.n_alias` holds.
  if (n > 1000000) Rf_error("%s: `aliases` has too many names", entry);
  const int* chr = tolvar::integer_arg(part[1], entry, "aliases$chr", n);
  if (XLENGTH(part[1]) != n) Rf_error("%s: `aliases$chr` must have one value per name", entry);
  const char** names = reinterpret_cast<const char**>(R_alloc(n > 0 ? n : 1, sizeof(char*)));
  for (R_xlen_t a = 0; a < n; ++a) {
    SEXP nm = STRING_ELT(part[0], a);
    if (nm == NA_STRING) Rf_error("%s: `aliases$names` must not hold NA", entry);
    // These numbers are used as chromosome indices, so the upper end is exclusive: with 25
    // chromosomes 24 passes and 25 does not. An integer NA is R's smallest int and fails the lower
    // test.
    if (chr[a] < -1 || chr[a] >= lay.n_chr) {
      Rf_error("%s: `aliases$chr` must be -1 or a chromosome of the layout (0-based)", entry);
    }
    names[a] = Rf_translateCharUTF8(nm);
  }
  lay.n_alias = int(n);
  lay.alias_names = names;
  lay.alias_chr = chr;
}

// R matrices are stored by column, so the cell for file f in column c is at n_files * c + f. With
// 3 files, `col` 2 and f 1, the known count goes to 7 and the unknown one to 10. The caller keeps
// `names` protected, as Rf_mkCharCE can allocate.
void put_name_tallies(const tolvar::reads::name_tally* tallies, int n_files, double* counts,
                      int col, SEXP names) {
  for (int f = 0; f < n_files; ++f) {
    counts[size_t(n_files) * col + f] = tallies[f].known;
    counts[size_t(n_files) * (col + 1) + f] = tallies[f].unknown;
    SET_STRING_ELT(names, f, Rf_mkCharCE(tallies[f].names, CE_UTF8));
  }
}

// What counts and how, by name: more settings are added by name too.
tolvar::reads::options read_options_arg(SEXP settings, const char* entry) {
  // The order here fixes the indices into `set` below, so a new setting goes at the end, or every
  // later index has to move with it.
  static const char* const setting_names[] = {
      "extend",        "shift",        "paired",       "uniq",         "uniq_five_prime",
      "min_mapq",      "drop_duplicates", "count_at",  "flags_include", "flags_exclude",
      "strand",        "min_fragment", "max_fragment", "unpaired",     "centre_reads",
      "offset_from",   "offset_to"};
  constexpr int n = sizeof setting_names / sizeof setting_names[0];
  // The position of a word is cast to count_rule, so this order must stay that of the enum:
  // "centre" is at 2, as count_rule::centre is. The same holds for `strands` and strand_filter.
  static const char* const rules[] = {"overlap", "five_prime", "centre"};
  static const char* const strands[] = {"both", "forward", "reverse"};
  static const char* const unpaired[] = {"drop", "single"};
  SEXP set[n];
  tolvar::named_settings(settings, setting_names, n, set, entry, "settings");
  tolvar::reads::options opt;
  opt.extend = tolvar::whole_setting(set[0], 0, 2147483647, entry, "extend");
  opt.shift = tolvar::whole_setting(set[1], -2147483647, 2147483647, entry, "shift");
  opt.paired = tolvar::flag_setting(set[2], entry, "paired");
  opt.uniq = tolvar::whole_setting(set[3], 0, 2147483647, entry, "uniq");
  opt.uniq_five_prime = tolvar::flag_setting(set[4], entry, "uniq_five_prime");
  opt.min_mapq = int(tolvar::whole_setting(set[5], 0, 255, entry, "min_mapq"));
  opt.drop_duplicates = tolvar::flag_setting(set[6], entry, "drop_duplicates");
  opt.rule = static_cast<tolvar::reads::count_rule>(tolvar::choice_setting(set[7], rules, 3, entry, "count_at"));
  // 4095 covers the twelve low bits, up to 0x800, the highest flag in default_flags_exclude.
  opt.flags_include = unsigned(tolvar::whole_setting(set[8], 0, 4095, entry, "flags_include"));
  opt.flags_exclude = unsigned(tolvar::whole_setting(set[9], 0, 4095, entry, "flags_exclude"));
  opt.strand = static_cast<tolvar::reads::strand_filter>(tolvar::choice_setting(set[10], strands, 3, entry, "strand"));
  opt.min_fragment = tolvar::whole_setting(set[11], 0, 2147483647, entry, "min_fragment");
  opt.max_fragment = tolvar::whole_setting(set[12], 0, 2147483647, entry, "max_fragment");
  // Position 1 in `unpaired` is "single", so reordering those words would reverse this setting.
  opt.unpaired_single = tolvar::choice_setting(set[13], unpaired, 2, entry, "unpaired") == 1;
  opt.centre_reads = tolvar::flag_setting(set[14], entry, "centre_reads");
  opt.offset_from = tolvar::whole_setting(set[15], -2147483647, 2147483647, entry, "offset_from");
  opt.offset_to = tolvar::whole_setting(set[16], -2147483647, 2147483647, entry, "offset_to");
  // adjust() looks only at `offset_from` to decide whether a range applies, so a lone `offset_to`
  // would be ignored silently. A lone `offset_from` of 3 on a 50-base read would give an end of
  // 51, cut to 50, and so mean the rest of the read.
  if ((opt.offset_from == 0) != (opt.offset_to == 0)) {
    Rf_error("%s: settings `offset_from` and `offset_to` must both be 0 or neither", entry);
  }
  return opt;
}

// The header's chromosomes, and whether the file lacks its end-of-file
// marker; or, when the file cannot be read as it must be, what is wrong with
// it in `problem` (names and lengths NULL), for R to raise under the name of
// the function called.
extern "C" SEXP reads_header(SEXP path, SEXP reference) {
  const char* file = path_arg(path, "reads_header");
  const char* ref = reference_arg(reference, "reads_header");
  // Stops htslib from printing its own messages to stderr; the setting holds for the whole
  // process. What goes wrong is reported through `message`.
  hts_set_log_level(HTS_LOG_OFF);
  // The holder and its finalizer exist before the header is loaded. An R allocation below may fail
  // and jump out of this function, and the header is then still freed when the holder is
  // collected. TRUE also runs the finalizer when R exits.
  SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, header_finalizer, TRUE);
  char message[1024];
  message[0] = '\0';
  bam_header* h = tolvar::reads::load_bam_header(file, ref, message, sizeof message);
  R_SetExternalPtrAddr(holder, h);
  static const char* const fields[] = {"names", "lengths", "eof_missing", "problem"};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP out_names = PROTECT(Rf_allocVector(STRSXP, 4));
  for (int i = 0; i < 4; ++i) SET_STRING_ELT(out_names, i, Rf_mkChar(fields[i]));
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  // The first three slots are still NULL here, as a new list starts out, so only `problem` is
  // filled in. The holder's address is null too, and there is no header to release.
  if (!h) {
    SET_VECTOR_ELT(out, 3, Rf_mkString(message));
    UNPROTECT(3);
    return out;
  }
  // Needs no PROTECT of its own: it is stored in `out`, which is protected, before the next
  // allocation. `lengths` is handled the same way.
  SEXP names = Rf_allocVector(STRSXP, h->n);
  SET_VECTOR_ELT(out, 0, names);
  SEXP lengths = Rf_allocVector(REALSXP, h->n);
  SET_VECTOR_ELT(out, 1, lengths);
  for (int i = 0; i < h->n; ++i) {
    SET_STRING_ELT(names, i, Rf_mkCharCE(h->names[i], CE_UTF8));
    REAL(lengths)[i] = double(h->lengths[i]);
  }
  SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(h->eof_missing));
  // Frees the header now rather than at some later collection. `h` dangles after this, so
  // everything taken from it must be copied before.
  header_finalizer(holder);
  UNPROTECT(3);
  return out;
}

// Validates the arguments, allocates the results, then lets count_all write the bins straight into
// R's vectors. An interrupted call returns a partly emptied list or continues R's jump, a failed
// one raises an error, and only a finished one fills in the tallies.
extern "C" SEXP reads_count(SEXP paths, SEXP formats, SEXP layout, SEXP settings, SEXP threads,
                            SEXP progress, SEXP env, SEXP reference) {
  const char* entry = "reads_count";
  int n_files = 0;
  tolvar::reads::input_file* files = file_list_arg(paths, formats, reference, entry, &n_files);

  // The layout R computed: names, lengths, the bin size, each chromosome's
  // first global bin (and the number of bins last), and the blacklist mask.
  // `aliases` (see alias_arg) may be left out.
  static const char* const layout_names[] = {"names", "lengths", "bin_size", "first_bin", "mask",
                                             "aliases"};
  SEXP lay_part[6];
  tolvar::named_settings(layout, layout_names, 6, lay_part, entry, "layout", 5);
  if (!Rf_isString(lay_part[0])) Rf_error("%s: `layout$names` must be a character vector", entry);
  const int n_chr = LENGTH(lay_part[0]);
  const double* lengths = REAL(layout_part(lay_part[1], REALSXP, n_chr, entry, "lengths"));
  const int64_t step = tolvar::whole_setting(lay_part[2], 1, 2147483647, entry, "bin_size");
  const double* first = REAL(layout_part(lay_part[3], REALSXP, R_xlen_t(n_chr) + 1, entry, "first_bin"));
  // The offsets are computed again in integers, and R's doubles serve only to be compared with
  // them, so the readers work from values derived here.
  int64_t* first_bin = reinterpret_cast<int64_t*>(R_alloc(n_chr + 1, sizeof(int64_t)));
  int64_t* len64 = reinterpret_cast<int64_t*>(R_alloc(n_chr > 0 ? n_chr : 1, sizeof(int64_t)));
  const char** names = reinterpret_cast<const char**>(R_alloc(n_chr > 0 ? n_chr : 1, sizeof(char*)));
  if (first[0] != 0) Rf_error("%s: `layout$first_bin` must start at 0", entry);
  first_bin[0] = 0;
  for (int j = 0; j < n_chr; ++j) {
    const double L = lengths[j];
    // Written as a negated range so that NaN and NA fail it too. The range is tested first because
    // converting a double that does not fit int64_t is undefined. The upper limit is what lets
    // place_adjusted divide in 32 bits.
    if (!(L >= 1 && L <= 2147483647.0) || L != double(int64_t(L))) {
      Rf_error("%s: `layout$lengths` must be whole numbers from 1 to 2147483647", entry);
    }
    len64[j] = int64_t(L);
    // Readers write up to the bin of a chromosome's last base: the offsets R
    // gives must leave exactly that room.
    first_bin[j + 1] = first_bin[j] + (len64[j] + step - 1) / step;
    // The bin count is rounded up: a length of 1050 with bins of 100 gives (1050 + 99) / 100 = 11,
    // and the last base, 1049, falls in bin 10. An offset one too small would let one chromosome's
    // reads land in the next one's bins.
    if (first[j + 1] != double(first_bin[j + 1])) {
      Rf_error("%s: `layout$first_bin` does not match the lengths and the bin size", entry);
    }
    SEXP nm = STRING_ELT(lay_part[0], j);
    if (nm == NA_STRING) Rf_error("%s: `layout$names` must not hold NA", entry);
    names[j] = Rf_translateCharUTF8(nm);
  }
  const int64_t nbins = first_bin[n_chr];
  if (nbins > R_XLEN_T_MAX) Rf_error("%s: too many bins", entry);
  const unsigned char* mask_data = nullptr;
  if (lay_part[4] != R_NilValue) {
    // The mask is indexed by bin with no further bounds check in place_adjusted, so its length
    // must equal the total exactly.
    if (TYPEOF(lay_part[4]) != RAWSXP || XLENGTH(lay_part[4]) != nbins) {
      Rf_error("%s: `layout$mask` must be NULL or a raw vector with one value per bin", entry);
    }
    mask_data = RAW(lay_part[4]);
  }

  tolvar::reads::options opt = read_options_arg(settings, entry);

  const int n_threads = tolvar::integer_scalar(threads, entry, "threads");
  if (n_threads < 1 || n_threads > 1024) Rf_error("%s: `threads` must be from 1 to 1024", entry);
  tolvar::check_progress_args(progress, env, entry);

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 7));
  SEXP out_names = PROTECT(Rf_allocVector(STRSXP, 7));
  SET_STRING_ELT(out_names, 0, Rf_mkChar("counts"));
  SET_STRING_ELT(out_names, 1, Rf_mkChar("counted"));
  SET_STRING_ELT(out_names, condition_slot, Rf_mkChar("condition"));
  SET_STRING_ELT(out_names, 3, Rf_mkChar("progress_failed"));
  SET_STRING_ELT(out_names, 4, Rf_mkChar("chr_counted"));
  SET_STRING_ELT(out_names, 5, Rf_mkChar("tallies"));
  SET_STRING_ELT(out_names, 6, Rf_mkChar("unknown_names"));
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  SEXP counts = Rf_allocVector(VECSXP, n_files);
  SET_VECTOR_ELT(out, 0, counts);
  SEXP counted = Rf_allocVector(REALSXP, n_files);
  SET_VECTOR_ELT(out, 1, counted);
  // Reads counted per chromosome (a column per file), and per file its
  // summed read length, records of pairs and pairs dropped by reason.
  SEXP chr_counted = Rf_allocMatrix(REALSXP, n_chr, n_files);
  SET_VECTOR_ELT(out, 4, chr_counted);
  std::memset(REAL(chr_counted), 0, sizeof(double) * size_t(n_chr) * size_t(n_files));
  // Then the reads of BED files on known and on unknown chromosomes, and the
  // unknown names.
  constexpr int n_tally = 2 + tolvar::reads::n_pair_reasons + 2;
  // Not zeroed, unlike the matrix above, because all nine columns are written after a finished
  // count: span, pair records, five reasons, known and unknown. A new column needs its own write
  // below.
  SEXP tally_out = Rf_allocMatrix(REALSXP, n_files, n_tally);
  SET_VECTOR_ELT(out, 5, tally_out);
  SEXP unknown_names = Rf_allocVector(STRSXP, n_files);
  SET_VECTOR_ELT(out, 6, unknown_names);
  // Raw memory with no constructor run. The counting code gives the entries their values only when
  // it succeeds, so they must not be read after any other outcome.
  auto* tallies = reinterpret_cast<tolvar::reads::file_tally*>(
      R_alloc(n_files > 0 ? n_files : 1, sizeof(tolvar::reads::file_tally)));
  for (int f = 0; f < n_files; ++f) {
    SEXP v = Rf_allocVector(REALSXP, nbins);
    SET_VECTOR_ELT(counts, f, v);
    // Rf_allocVector leaves numbers uninitialised, and the readers add to the bins, so they have
    // to start from zero.
    std::memset(REAL(v), 0, sizeof(double) * size_t(nbins));
    files[f].counts = REAL(v);
    // Column f of the matrix, which starts n_chr * f values in. The product is taken in size_t so
    // that it cannot overflow an int.
    files[f].chr_counted = REAL(chr_counted) + size_t(f) * size_t(n_chr);
  }
  SEXP classes = PROTECT(tolvar::poll_classes());
  tolvar::reads::layout lay{n_chr, names, len64, first_bin, step, mask_data};
  // Comes after `lay` is built, since it reads `n_chr` from it, and before count_all, since it can
  // raise an R error.
  alias_arg(lay_part[5], lay, entry);
  tolvar::progress_poll state = tolvar::new_progress_poll(progress, env, classes, out, condition_slot);
  tolvar::reads::progress_hook hook{tolvar::poll_progress, &state};
  hts_set_log_level(HTS_LOG_OFF);
  char message[1024];
  message[0] = '\0';
  tolvar::reads::outcome result = tolvar::reads::count_all(
      lay, opt, files, n_files, n_threads, hook, tallies, message, sizeof message);
  // Every reader has finished and closed its files: R may jump from here on.
  if (result == tolvar::reads::outcome::interrupted) {
    // Drops the partial counts so that they cannot be taken for a result.
    SET_VECTOR_ELT(out, 0, R_NilValue);
    SET_VECTOR_ELT(out, 1, R_NilValue);
    SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(state.in_progress));
    // Comes after the slots are set, so the list is complete if this call returns and `out` is
    // handed back.
    tolvar::continue_jump(state);
    UNPROTECT(3);
    return out;
  }
  if (result != tolvar::reads::outcome::done) Rf_error("read_bins: %s", message);
  for (int f = 0; f < n_files; ++f) {
    const tolvar::reads::file_tally& t = tallies[f];
    REAL(counted)[f] = t.counted;
    // Points at row f of the first column; adding n_files moves one column right. With 2 files, f
    // 1 and k 3, the value goes to 1 + 2 * 5 = 11, which is row 1 of column 5.
    double* row = REAL(tally_out) + f;
    row[0] = t.span;
    row[size_t(n_files)] = t.pair_records;
    for (int k = 0; k < tolvar::reads::n_pair_reasons; ++k) row[size_t(n_files) * (2 + k)] = t.dropped[k];
  }
  for (int f = 0; f < n_files; ++f) {
    const tolvar::reads::name_tally& t = tallies[f].chromosomes;
    // The last two columns, 7 and 8 counted from 0, right after the five pair reasons.
    REAL(tally_out)[size_t(n_files) * (2 + tolvar::reads::n_pair_reasons) + f] = t.known;
    REAL(tally_out)[size_t(n_files) * (3 + tolvar::reads::n_pair_reasons) + f] = t.unknown;
    SET_STRING_ELT(unknown_names, f, Rf_mkCharCE(t.names, CE_UTF8));
  }
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(FALSE));
  // Balances `out`, `out_names` and `classes`; the other vectors were protected by being stored in
  // `out`.
  UNPROTECT(3);
  return out;
}
