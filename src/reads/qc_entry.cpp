// R-facing shim of the quality-control pass (reads/qc.h). As the counting
// shims do, it checks what could corrupt memory, allocates every result on
// R's thread before reading, and raises errors only once the readers have
// finished: the C++ objects of the pass live in a block that ends before any
// R error.
#include <htslib/hts_log.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "reads/entry.h"
#include "reads/qc.h"
#include "reads/qc_entry.h"

namespace {

using tolvar::reads::qc_tally;

// A vector of doubles of exactly n values, whole from lo to hi, as int64.
int64_t* offsets_arg(SEXP x, R_xlen_t n, int64_t hi, const char* entry, const char* name) {
  // `REAL` reads doubles only, so an integer vector is refused too; the length is checked before
  // the loop trusts it.
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != n) {
    Rf_error("%s: `%s` must be a double vector of length %.0f", entry, name, double(n));
  }
  // `R_alloc` memory is reclaimed by R when the call ends, by return or by error, so nobody frees
  // it. At least one element is asked for even when n is 0.
  int64_t* out = reinterpret_cast<int64_t*>(R_alloc(size_t(n > 0 ? n : 1), sizeof(int64_t)));
  const double* v = REAL(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    // Written as a negated range so that NaN and NA, which fail every comparison, are refused. The
    // range comes first because converting a double outside int64's range is undefined. Equal
    // neighbours pass: they stand for a chromosome with no entries.
    if (!(v[i] >= 0 && v[i] <= double(hi)) || v[i] != double(int64_t(v[i])) ||
        (i > 0 && v[i] < v[i - 1])) {
      Rf_error("%s: `%s` must hold increasing whole numbers from 0", entry, name);
    }
    out[i] = int64_t(v[i]);
  }
  // With a first offset of 0, the last one is the total, which the caller uses as the size of the
  // array that the offsets divide.
  if (n > 0 && out[0] != 0) Rf_error("%s: `%s` must start at 0", entry, name);
  return out;
}

// The elements are NULL until set. The list is returned unprotected, so the caller must protect it
// before R allocates again.
SEXP named_list(const char* const* names, int n) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

// R leaves new numeric vectors uninitialised, and the pass adds to what it finds, hence the zeros.
// The fill goes through `REAL`, so `type` must be REALSXP. The result is unprotected: attach it to
// a protected object before the next allocation.
SEXP zeroed(SEXPTYPE type, R_xlen_t n) {
  SEXP v = Rf_allocVector(type, n);
  std::memset(REAL(v), 0, sizeof(double) * size_t(n));
  return v;
}

// The G+C tallies of `n` files outside R's heap. `data[f]` is null for a file without hits;
// `size[f]` counts int32 values, two for each (code, reads) pair, not bytes.
struct gc_copies {
  int n;
  int32_t** data;
  size_t* size;
};

// Called both directly at the end of a finished call and by R as the holder's finalizer. Clearing
// the address makes the second call find null and do nothing. A half-built struct is accepted:
// `data` may be null, and so may its entries.
void free_gc_copies(SEXP holder) {
  gc_copies* c = static_cast<gc_copies*>(R_ExternalPtrAddr(holder));
  if (c) {
    for (int f = 0; c->data && f < c->n; ++f) std::free(c->data[f]);
    std::free(c->data);
    std::free(c->size);
    std::free(c);
  }
  R_ClearExternalPtr(holder);
}

}  // namespace

// Arguments are checked and turned into plain pointers first, then the results are allocated. The
// pass writes bins, fingerprints and saturation straight into R's vectors through `outs`; the
// tallies are copied over after it, and the G+C hits take a detour through malloc. The three
// protected objects are `out`, `classes` and `gc_holder`.
extern "C" SEXP reads_qc(SEXP paths, SEXP formats, SEXP layout, SEXP settings, SEXP qc,
                         SEXP threads, SEXP progress, SEXP env, SEXP reference) {
  const char* entry = "reads_qc";
  int n_files = 0;
  tolvar::reads::input_file* files = file_list_arg(paths, formats, reference, entry, &n_files);

  static const char* const layout_names[] = {"names", "lengths", "bin_size", "first_bin",
                                             "aliases"};
  SEXP lay_part[5];
  tolvar::named_settings(layout, layout_names, 5, lay_part, entry, "layout", 4);
  if (!Rf_isString(lay_part[0])) Rf_error("%s: `layout$names` must be a character vector", entry);
  const int n_chr = LENGTH(lay_part[0]);
  if (n_chr < 1) Rf_error("%s: `layout$names` must name at least one chromosome", entry);
  if (TYPEOF(lay_part[1]) != REALSXP || XLENGTH(lay_part[1]) != n_chr) {
    Rf_error("%s: `layout$lengths` must be a double vector with one length per chromosome", entry);
  }
  const double* lengths = REAL(lay_part[1]);
  const int64_t bin_size = tolvar::whole_setting(lay_part[2], 1, 2147483647, entry, "bin_size");
  int64_t* len64 = reinterpret_cast<int64_t*>(R_alloc(size_t(n_chr), sizeof(int64_t)));
  const char** names = reinterpret_cast<const char**>(R_alloc(size_t(n_chr), sizeof(char*)));
  for (int j = 0; j < n_chr; ++j) {
    const double L = lengths[j];
    // The upper limit is int32's: the sink keeps read positions and block ends as int32.
    if (!(L >= 1 && L <= 2147483647.0) || L != double(int64_t(L))) {
      Rf_error("%s: `layout$lengths` must be whole numbers from 1 to 2147483647", entry);
    }
    len64[j] = int64_t(L);
    SEXP nm = STRING_ELT(lay_part[0], j);
    if (nm == NA_STRING) Rf_error("%s: `layout$names` must not hold NA", entry);
    names[j] = Rf_translateCharUTF8(nm);
  }
  int64_t* first_bin = offsets_arg(lay_part[3], R_xlen_t(n_chr) + 1, int64_t(R_XLEN_T_MAX), entry,
                                   "layout$first_bin");
  for (int j = 0; j < n_chr; ++j) {
    // Bins are counted rounding up: 1000 bases in bins of 300 need (1000 + 299) / 300 = 4, the
    // last one short. `cover` clips a read to the chromosome and writes up to bin (end - 1) /
    // bin_size, here 999 / 300 = 3, so a smaller count would let it write into the next
    // chromosome's bins or past the array.
    if (first_bin[j + 1] - first_bin[j] != (len64[j] + bin_size - 1) / bin_size) {
      Rf_error("%s: `layout$first_bin` does not match the lengths and the bin size", entry);
    }
  }
  const int64_t n_bins = first_bin[n_chr];

  tolvar::reads::options opt = read_options_arg(settings, entry);
  // The sink applies the `extend` of `qc` itself, after recording the read's 5' position and
  // length, so that the cross-correlation and the length histogram describe the aligned read.
  if (opt.extend != 0 || opt.shift != 0 || opt.centre_reads || opt.offset_from != 0) {
    Rf_error("%s: reads reach the pass as aligned: settings `extend`, `shift`, `centre_reads` and `offset` must be 0",
             entry);
  }

  static const char* const qc_names[] = {"extend", "fp_bin", "fp_step", "fp_first", "max_shift",
                                         "saturation", "seed", "site_first", "sites",
                                         "max_coverage", "max_length", "gc_codes", "gc_first",
                                         "gc_step"};
  SEXP q[14];
  tolvar::named_settings(qc, qc_names, 14, q, entry, "qc", 11);
  tolvar::reads::qc_settings set;
  set.extend = tolvar::whole_setting(q[0], 0, 2147483647, entry, "extend");
  set.fp_bin = tolvar::whole_setting(q[1], 1, 2147483647, entry, "fp_bin");
  set.fp_step = tolvar::whole_setting(q[2], 1, 2147483647, entry, "fp_step");
  set.fp_first = offsets_arg(q[3], R_xlen_t(n_chr) + 1, int64_t(R_XLEN_T_MAX), entry, "qc$fp_first");
  for (int j = 0; j < n_chr; ++j) {
    // Whole bins only: 1200 bases with bins and steps of 500 give (1200 - 500) / 500 + 1 = 2, and
    // bases 1000 to 1199 fall in none. Short chromosomes need their own case because division
    // truncates towards zero: 400 bases would give -100 / 500 + 1 = 1 instead of 0.
    const int64_t want = len64[j] < set.fp_bin ? 0 : (len64[j] - set.fp_bin) / set.fp_step + 1;
    if (set.fp_first[j + 1] - set.fp_first[j] != want) {
      Rf_error("%s: `qc$fp_first` does not match the lengths and the fingerprint bins", entry);
    }
  }
  const int64_t n_fp = set.fp_first[n_chr];
  set.max_shift = int(tolvar::whole_setting(q[4], 0, 100000, entry, "max_shift"));
  set.saturation = tolvar::flag_setting(q[5], entry, "saturation");
  // Up to 2^53 a double holds every whole number exactly, so distinct seeds stay distinct.
  set.seed = uint64_t(tolvar::whole_setting(q[6], 0, int64_t(1) << 53, entry, "seed"));
  if (q[7] != R_NilValue) {
    set.site_first = offsets_arg(q[7], R_xlen_t(n_chr) + 1, int64_t(R_XLEN_T_MAX), entry,
                                 "qc$site_first");
    // The last offset must equal the vector's length, which keeps the loop below, and later the
    // sink, inside `sites`.
    if (TYPEOF(q[8]) != INTSXP || XLENGTH(q[8]) != set.site_first[n_chr]) {
      Rf_error("%s: `qc$sites` must be an integer vector of as many sites as `qc$site_first` counts",
               entry);
    }
    // Borrowed, not copied: R keeps the arguments of a call alive until it returns.
    set.sites = INTEGER(q[8]);
    for (int j = 0; j < n_chr; ++j) {
      for (int64_t i = set.site_first[j]; i < set.site_first[j + 1]; ++i) {
        // The sink finds sites by binary search, which needs them sorted. Order is only asked
        // within a chromosome, and repeated positions are allowed, each counted as a site of its
        // own. NA is the smallest int and so fails the test for negatives.
        if (set.sites[i] < 0 || set.sites[i] >= len64[j] ||
            (i > set.site_first[j] && set.sites[i] < set.sites[i - 1])) {
          Rf_error("%s: `qc$sites` must be sorted 0-based positions inside their chromosomes", entry);
        }
      }
    }
  } else if (q[8] != R_NilValue) {
    Rf_error("%s: `qc$sites` needs `qc$site_first`", entry);
  }
  set.max_coverage = int(tolvar::whole_setting(q[9], 1, 100000, entry, "max_coverage"));
  set.max_length = int(tolvar::whole_setting(q[10], 1, 10000000, entry, "max_length"));
  if (q[11] != R_NilValue) {
    // Read before the offsets are checked, since that check divides by it.
    set.gc_step = tolvar::whole_setting(q[13], 1, 2147483647, entry, "gc_step");
    set.gc_first = offsets_arg(q[12], R_xlen_t(n_chr) + 1, int64_t(R_XLEN_T_MAX), entry,
                               "qc$gc_first");
    for (int j = 0; j < n_chr; ++j) {
      // Positions 0, step, 2 step, ... below the length: 1000 bases at step 300 have 999 / 300 + 1
      // = 4 (0, 300, 600, 900). Fewer are accepted, because `finish_chromosome` skips starts
      // beyond the last code given.
      if (set.gc_first[j + 1] - set.gc_first[j] > (len64[j] - 1) / set.gc_step + 1) {
        Rf_error("%s: `qc$gc_first` gives a chromosome more positions than it has", entry);
      }
    }
    if (TYPEOF(q[11]) != INTSXP || XLENGTH(q[11]) != set.gc_first[n_chr]) {
      Rf_error("%s: `qc$gc_codes` must be an integer vector of as many codes as `qc$gc_first` counts",
               entry);
    }
    // NA codes are negative as ints, so the sink passes over them as it does over -1.
    set.gc_codes = INTEGER(q[11]);
  }

  const int n_threads = tolvar::integer_scalar(threads, entry, "threads");
  if (n_threads < 1 || n_threads > 1024) Rf_error("%s: `threads` must be from 1 to 1024", entry);
  tolvar::check_progress_args(progress, env, entry);

  static const char* const out_names[] = {"bins", "fingerprint", "condition", "progress_failed",
                                          "saturation", "counted", "cross", "lengths",
                                          "length_sum", "coverage", "gc_hits"};
  // Everything allocated below is hung on this protected list at once, before the next allocation
  // can trigger a collection.
  SEXP out = PROTECT(named_list(out_names, 11));
  SEXP bins = Rf_allocVector(VECSXP, n_files);
  SET_VECTOR_ELT(out, 0, bins);
  SEXP fps = Rf_allocVector(VECSXP, n_files);
  SET_VECTOR_ELT(out, 1, fps);
  SEXP sats = Rf_allocVector(VECSXP, n_files);
  SET_VECTOR_ELT(out, 4, sats);
  SEXP counted = zeroed(REALSXP, n_files);
  SET_VECTOR_ELT(out, 5, counted);
  SEXP cross = Rf_allocVector(VECSXP, n_files);
  SET_VECTOR_ELT(out, 6, cross);
  // Left uninitialised, like `cover` and the `cross` matrices: the copy after a finished pass
  // writes every cell.
  SEXP lens = Rf_allocMatrix(REALSXP, set.max_length + 1, n_files);
  SET_VECTOR_ELT(out, 7, lens);
  SEXP len_sum = zeroed(REALSXP, n_files);
  SET_VECTOR_ELT(out, 8, len_sum);
  SEXP cover = Rf_allocMatrix(REALSXP, set.max_coverage + 1, n_files);
  SET_VECTOR_ELT(out, 9, cover);
  auto* outs = reinterpret_cast<tolvar::reads::qc_output*>(
      R_alloc(size_t(n_files > 0 ? n_files : 1), sizeof(tolvar::reads::qc_output)));
  const int n_shift = set.max_shift + 1;
  for (int f = 0; f < n_files; ++f) {
    SEXP b = zeroed(REALSXP, n_bins);
    SET_VECTOR_ELT(bins, f, b);
    SEXP fp = zeroed(REALSXP, n_fp);
    SET_VECTOR_ELT(fps, f, fp);
    double* sat_data = nullptr;
    if (set.saturation) {
      SEXP s = Rf_allocMatrix(REALSXP, int(n_bins), tolvar::reads::saturation_columns);
      SET_VECTOR_ELT(sats, f, s);
      std::memset(REAL(s), 0, sizeof(double) * size_t(n_bins) * tolvar::reads::saturation_columns);
      sat_data = REAL(s);
    }
    // One row per shift, one column per sum, in the order n, sf, sff, sr, srr, sfr.
    SET_VECTOR_ELT(cross, f, Rf_allocMatrix(REALSXP, n_shift, 6));
    // These raw pointers stay valid through the pass because R does not move its vectors and `out`
    // keeps them reachable.
    outs[f] = tolvar::reads::qc_output{REAL(b), REAL(fp), sat_data};
  }
  if (set.saturation && n_bins > 2147483647) Rf_error("%s: too many bins for the saturation", entry);

  SEXP classes = PROTECT(tolvar::poll_classes());
  tolvar::reads::layout lay{n_chr, names, len64, first_bin, bin_size, nullptr};
  alias_arg(lay_part[4], lay, entry);
  tolvar::progress_poll state =
      tolvar::new_progress_poll(progress, env, classes, out, tolvar::reads_entry::condition_slot);
  tolvar::reads::progress_hook hook{tolvar::poll_progress, &state};
  // htslib would otherwise print its own messages to stderr. The level holds for the whole
  // process.
  hts_set_log_level(HTS_LOG_OFF);
  char message[1024];
  message[0] = '\0';
  // Starts as failed, so that the path on which the tallies cannot be allocated needs only to set
  // the message.
  tolvar::reads::outcome result = tolvar::reads::outcome::failed;
  // The G+C tallies' sizes are known only after the pass: they are kept in
  // malloc'd storage owned by an external pointer (freed by its finalizer
  // however the call ends) and copied out below.
  SEXP gc_holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  // Registered before anything is allocated for the holder; TRUE has R run the finalizer at the
  // end of the session too.
  R_RegisterCFinalizerEx(gc_holder, free_gc_copies, TRUE);
  // Zeroed memory matters here: `free_gc_copies` relies on null for whatever was not allocated
  // yet.
  gc_copies* copies = static_cast<gc_copies*>(std::calloc(1, sizeof(gc_copies)));
  if (copies) {
    copies->n = n_files;
    copies->data = static_cast<int32_t**>(std::calloc(size_t(n_files > 0 ? n_files : 1), sizeof(int32_t*)));
    copies->size = static_cast<size_t*>(std::calloc(size_t(n_files > 0 ? n_files : 1), sizeof(size_t)));
  }
  // Attached before the check below, so that if only some of the allocations succeeded, the
  // finalizer still frees them after the error.
  R_SetExternalPtrAddr(gc_holder, copies);
  if (!copies || !copies->data || !copies->size) Rf_error("%s: out of memory", entry);
  int32_t** gc_data = copies->data;
  size_t* gc_size = copies->size;
  {
    // The tallies hold vectors: they live and die in this block, where R
    // never jumps (the poll catches every condition itself).
    std::vector<qc_tally> tallies;
    // A C++ exception must not escape into R's C code, so a failed allocation is turned into a
    // size that does not match.
    try {
      tallies.resize(size_t(n_files));
    } catch (...) {
      tallies.clear();
    }
    if (tallies.size() == size_t(n_files)) {
      result = tolvar::reads::qc_all(lay, set, opt, files, outs, n_files, n_threads, hook,
                                     tallies.data(), message, sizeof message);
    } else {
      tolvar::reads::copy_message("out of memory", message, sizeof message);
    }
    // Only a finished pass has given each tally its full sizes, which the indexing below relies
    // on.
    if (result == tolvar::reads::outcome::done) {
      for (int f = 0; f < n_files; ++f) {
        const qc_tally& t = tallies[size_t(f)];
        REAL(counted)[f] = t.counted;
        REAL(len_sum)[f] = t.length_sum;
        double* c = REAL(VECTOR_ELT(cross, f));
        const std::vector<double>* parts[] = {&t.cross.n, &t.cross.sf, &t.cross.sff,
                                              &t.cross.sr, &t.cross.srr, &t.cross.sfr};
        for (int k = 0; k < 6; ++k) {
          // Column-major: with max_shift 200 there are 201 rows, so sff (k = 2) at shift 5 goes to
          // 2 * 201 + 5 = 407.
          for (int d = 0; d < n_shift; ++d) c[size_t(k) * n_shift + d] = (*parts[k])[size_t(d)];
        }
        for (int i = 0; i <= set.max_length; ++i) {
          // Widened before multiplying: at the largest max_length, file 215 starts at 215 *
          // 10000001 = 2150000215, beyond an int.
          REAL(lens)[size_t(f) * (set.max_length + 1) + i] = t.lengths[size_t(i)];
        }
        for (int i = 0; i <= set.max_coverage; ++i) {
          REAL(cover)[size_t(f) * (set.max_coverage + 1) + i] = t.coverage[size_t(i)];
        }
        if (!t.gc_hits.empty()) {
          // malloc and not an R allocation, because R reports lack of memory by a jump that would
          // skip the destructors of `tallies`. Copies made before a failure stay with the holder
          // and are freed by its finalizer.
          gc_data[f] = static_cast<int32_t*>(std::malloc(t.gc_hits.size() * sizeof(int32_t)));
          if (!gc_data[f]) {
            result = tolvar::reads::outcome::failed;
            tolvar::reads::copy_message("out of memory", message, sizeof message);
            break;
          }
          std::memcpy(gc_data[f], t.gc_hits.data(), t.gc_hits.size() * sizeof(int32_t));
          gc_size[f] = t.gc_hits.size();
        }
      }
    }
  }
  if (result == tolvar::reads::outcome::interrupted) {
    // NULL `bins` marks an interrupted result; a finished one has a list there. No G+C copies
    // exist on this path, and the holder's own arrays are left to the finalizer.
    SET_VECTOR_ELT(out, 0, R_NilValue);
    SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(state.in_progress));
    tolvar::continue_jump(state);
    UNPROTECT(3);
    return out;
  }
  // Raised here, after the block, because `Rf_error` jumps without running destructors and the
  // tallies are gone by now.
  if (result != tolvar::reads::outcome::done) Rf_error("qc_scan: %s", message);
  SEXP gc_hits = Rf_allocVector(VECSXP, n_files);
  SET_VECTOR_ELT(out, 10, gc_hits);
  for (int f = 0; f < n_files; ++f) {
    // This allocation may itself raise an error; the holder still owns the copies then. The pairs
    // keep their flat form, and a code recurs once for each position that had it: five forward
    // reads starting at one sampled position give (code, 5).
    SEXP v = Rf_allocVector(INTSXP, R_xlen_t(gc_size[f]));
    if (gc_size[f]) std::memcpy(INTEGER(v), gc_data[f], gc_size[f] * sizeof(int32_t));
    SET_VECTOR_ELT(gc_hits, f, v);
  }
  // Frees the copies now instead of at some later collection.
  free_gc_copies(gc_holder);
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(FALSE));
  UNPROTECT(3);
  return out;
}
