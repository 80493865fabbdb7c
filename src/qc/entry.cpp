// R-facing shims of the quality-control kernels: arguments are checked and
// copied into plain arrays R frees, the kernels run in a block holding their
// C++ objects where R never jumps, and any error is raised once they are
// gone.
#include "qc/entry.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/progress.h"
#include "qc/bigwig_read.h"
#include "qc/gc.h"
#include "qc/matrix.h"
#include "qc/order.h"

namespace {

// Each entry point first turns its R arguments into plain arrays from R_alloc, which R releases
// even when Rf_error jumps out. The bigWig entries then load their indexes into an external
// pointer whose finalizer deletes them, and the kernels run in an inner block with their C++
// objects. Their outcome leaves that block only as a result code and a message in a stack buffer,
// so errors and interrupts are raised after the destructors have run. The matrix and GC entries
// share one protocol: 0 returns the output, 2 returns a one-element list taken from `slot`, and
// other codes raise an error.
const char* string_arg(SEXP x, const char* entry, const char* arg) {
  if (!Rf_isString(x) || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING) {
    Rf_error("%s: `%s` must be a single string", entry, arg);
  }
  const char* s = R_ExpandFileName(Rf_translateChar(STRING_ELT(x, 0)));
  char* copy = R_alloc(std::strlen(s) + 1, 1);
  std::strcpy(copy, s);
  return copy;
}

// Finds an element by exact name, the first if a name repeats. A missing one gives R_NilValue,
// which callers either take as "not given" (`bigwig`) or reject through their type checks.
SEXP list_elt(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

// Copies R doubles into 64-bit integers, which R has no vector type for. The length must be
// exactly n; an empty vector still gets one allocated element.
int64_t* whole_vector(SEXP x, R_xlen_t n, const char* entry, const char* arg) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != n) {
    Rf_error("%s: `%s` must be a double vector of %.0f values", entry, arg, double(n));
  }
  int64_t* out = reinterpret_cast<int64_t*>(R_alloc(size_t(n > 0 ? n : 1), sizeof(int64_t)));
  for (R_xlen_t i = 0; i < n; ++i) {
    const double v = REAL(x)[i];
    // Written as a negated <= so that NA and NaN, which fail every comparison, are refused too.
    // The limit lies below 2^53, where doubles still hold each whole number exactly, and it keeps
    // the cast in range. 2.5 casts to 2 and fails the second test.
    if (!(std::abs(v) <= 4e15) || v != double(int64_t(v))) {
      Rf_error("%s: `%s` must hold whole numbers", entry, arg);
    }
    out[i] = int64_t(v);
  }
  return out;
}

struct poll_adapter {
  tolvar::progress_poll* state;
};

// The kernels know only a function and a void pointer; this turns the pointer back into the poll
// state, so they need no R types.
bool poll_interrupts(void* ctx, int64_t done) {
  poll_adapter& p = *static_cast<poll_adapter*>(ctx);
  return tolvar::poll_progress(p.state, int(done), 0);
}

}  // namespace

extern "C" SEXP qc_numpy_order(SEXP values) {
  const char* entry = "qc_numpy_order";
  if (TYPEOF(values) != REALSXP) Rf_error("%s: `values` must be a double vector", entry);
  const R_xlen_t n = XLENGTH(values);
  // The result is an R integer vector of 1-based positions, so the largest position, n itself,
  // must fit an int.
  if (n > R_xlen_t(2147483647)) Rf_error("%s: too many values", entry);
  int64_t* idx = reinterpret_cast<int64_t*>(R_alloc(size_t(n > 0 ? n : 1), sizeof(int64_t)));
  tolvar::qc::numpy_argsort(REAL(values), idx, int64_t(n));
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  int* o = INTEGER(out);
  // numpy_argsort's indexes count from 0, R's from 1.
  for (R_xlen_t i = 0; i < n; ++i) o[i] = int(idx[i]) + 1;
  UNPROTECT(1);
  return out;
}

// The bigWig indexes of a call, owned by an external pointer so that R's
// collector frees them however the call ends.
struct index_holder {
  // bw_reader and matrix_source point into this vector, so it must not be resized once loading is
  // over.
  std::vector<tolvar::qc::bw_index> files;
};

// Also called directly, to free the indexes as soon as they are done with. Clearing the pointer
// makes the collector's later run harmless, since deleting null does nothing.
void holder_finalizer(SEXP holder) {
  delete static_cast<index_holder*>(R_ExternalPtrAddr(holder));
  R_ClearExternalPtr(holder);
}

// The pointer starts out null and is registered for cleanup before anything is allocated into it.
// TRUE also runs the finalizer when R exits. The result comes back unprotected, so the caller must
// protect it at once.
SEXP new_holder() {
  SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, holder_finalizer, TRUE);
  UNPROTECT(1);
  return holder;
}

// Loads the index of every path into the holder; on failure the message
// names the file. Never jumps.
bool load_indexes(SEXP holder, const char* const* paths, int n, char* message, size_t size) {
  try {
    // Handed to the holder before the vector grows, so that an exception from resize or from
    // loading leaves the object owned and not leaked.
    index_holder* h = new index_holder();
    R_SetExternalPtrAddr(holder, h);
    h->files.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      std::string error;
      if (!tolvar::qc::bw_load_index(paths[i], h->files[size_t(i)], error)) {
        // The errors from bw_load_index are phrased to follow the file name, as in: "x.bw" cannot
        // be opened.
        std::snprintf(message, size, "\"%s\" %s", paths[i], error.c_str());
        return false;
      }
    }
    return true;
  } catch (...) {
    std::snprintf(message, size, "out of memory while reading the bigWig files");
    return false;
  }
}

// Returns the chromosome list as three parallel vectors, in the order the tree lists them. Ids and
// sizes are doubles because an unsigned 32-bit value can exceed R's integer range.
extern "C" SEXP qc_bigwig_chroms(SEXP path) {
  const char* entry = "qc_bigwig_chroms";
  const char* file = string_arg(path, entry, "path");
  SEXP holder = PROTECT(new_holder());
  char message[1024];
  if (!load_indexes(holder, &file, 1, message, sizeof message)) Rf_error("%s", message);
  const tolvar::qc::bw_index& index = static_cast<index_holder*>(R_ExternalPtrAddr(holder))->files[0];
  const R_xlen_t n = R_xlen_t(index.chroms.size());
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = Rf_allocVector(STRSXP, n);
  // Each new vector goes into the protected `out` before the next allocation, which could
  // otherwise collect it.
  SET_VECTOR_ELT(out, 0, names);
  SEXP ids = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 1, ids);
  SEXP sizes = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 2, sizes);
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_STRING_ELT(names, i, Rf_mkCharCE(index.chroms[size_t(i)].name.c_str(), CE_UTF8));
    REAL(ids)[i] = double(index.chroms[size_t(i)].id);
    REAL(sizes)[i] = double(index.chroms[size_t(i)].size);
  }
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(nm, 0, Rf_mkChar("names"));
  SET_STRING_ELT(nm, 1, Rf_mkChar("ids"));
  SET_STRING_ELT(nm, 2, Rf_mkChar("sizes"));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  // `index` refers into the holder, so this must come after the last use of it. If an allocation
  // above fails, R jumps past this line and the collector frees the indexes instead.
  holder_finalizer(holder);
  UNPROTECT(3);
  return out;
}

// Checks the zones, settings and sources, loads the bigWig indexes, and lets fill_matrix write
// into a matrix of one row per region and n_cols columns per source. `reverse` sets the number of
// regions that the other zone vectors must match.
extern "C" SEXP qc_matrix(SEXP sources, SEXP zones, SEXP settings, SEXP threads, SEXP env) {
  const char* entry = "qc_matrix";
  static const char* const zone_names[] = {"start", "end", "bins", "reverse", "skip"};
  SEXP z[5];
  tolvar::named_settings(zones, zone_names, 5, z, entry, "zones");
  if (TYPEOF(z[3]) != LGLSXP) Rf_error("%s: `zones$reverse` must be logical", entry);
  const R_xlen_t n = XLENGTH(z[3]);
  const R_xlen_t nz = n * tolvar::qc::n_zones;
  const int64_t* zs_col = whole_vector(z[0], nz, entry, "zones$start");
  const int64_t* ze_col = whole_vector(z[1], nz, entry, "zones$end");
  const int* zb_col = tolvar::integer_arg(z[2], entry, "zones$bins", nz);
  if (TYPEOF(z[4]) != LGLSXP || XLENGTH(z[4]) != n) Rf_error("%s: `zones$skip` must be logical", entry);
  // R gives n x 5 matrices (column-major); the kernel reads region-major.
  int64_t* zs = reinterpret_cast<int64_t*>(R_alloc(size_t(nz > 0 ? nz : 1), sizeof(int64_t)));
  int64_t* ze = reinterpret_cast<int64_t*>(R_alloc(size_t(nz > 0 ? nz : 1), sizeof(int64_t)));
  int* zb = reinterpret_cast<int*>(R_alloc(size_t(nz > 0 ? nz : 1), sizeof(int)));
  unsigned char* rev = reinterpret_cast<unsigned char*>(R_alloc(size_t(n > 0 ? n : 1), 1));
  unsigned char* skip = reinterpret_cast<unsigned char*>(R_alloc(size_t(n > 0 ? n : 1), 1));
  int n_cols = -1;
  for (R_xlen_t r = 0; r < n; ++r) {
    int cols = 0;
    for (int k = 0; k < tolvar::qc::n_zones; ++k) {
      // With 3 regions and 5 zones, region 2, zone 1 is read at 2 + 3 * 1 = 5 and written at 2 * 5
      // + 1 = 11.
      const R_xlen_t at = r + n * k;
      zs[r * tolvar::qc::n_zones + k] = zs_col[at];
      ze[r * tolvar::qc::n_zones + k] = ze_col[at];
      zb[r * tolvar::qc::n_zones + k] = zb_col[at];
      // whole_vector has limited both ends to 4e15 either way, so the difference cannot overflow.
      if (ze_col[at] < zs_col[at] || zb_col[at] < 0 || ze_col[at] - zs_col[at] > 2147483647) {
        Rf_error("%s: zones must have ends not before their starts and bins from 0", entry);
      }
      cols += zb_col[at];
    }
    // Comparing with TRUE makes NA count as false, here and for `skip`.
    rev[r] = LOGICAL(z[3])[r] == TRUE;
    skip[r] = LOGICAL(z[4])[r] == TRUE;
    // Skipped regions may have any number of bins. The first region that is kept sets the count
    // the others must equal.
    if (!skip[r]) {
      if (n_cols >= 0 && cols != n_cols) Rf_error("%s: every region must have as many bins", entry);
      n_cols = cols;
    }
  }
  static const char* const setting_names[] = {"missing_as_zero", "summary", "n_cols"};
  SEXP st[3];
  tolvar::named_settings(settings, setting_names, 3, st, entry, "settings");
  const bool missing_as_zero = tolvar::flag_setting(st[0], entry, "missing_as_zero");
  const int summary = int(tolvar::whole_setting(st[1], 0, 5, entry, "summary"));
  const int64_t want_cols = tolvar::whole_setting(st[2], 0, 1000000, entry, "n_cols");
  // n_cols is still -1 when there are no regions or all are skipped; the setting alone then gives
  // the width of the output.
  if (n_cols >= 0 && n_cols != want_cols) Rf_error("%s: `settings$n_cols` does not match the zones", entry);
  n_cols = int(want_cols);
  const int n_threads = tolvar::integer_scalar(threads, entry, "threads");
  if (n_threads < 1 || n_threads > 1024) Rf_error("%s: `threads` must be from 1 to 1024", entry);
  if (TYPEOF(sources) != VECSXP) Rf_error("%s: `sources` must be a list", entry);
  const int n_src = LENGTH(sources);
  if (n_src < 1) Rf_error("%s: `sources` must not be empty", entry);

  // The sources as plain values; bigWig paths are read below.
  struct plain_source {
    // Lives in R_alloc memory, so it must stay free of members that need a destructor. A non-null
    // `path` marks a bigWig source; otherwise the other pointers describe binned values.
    const char* path;
    const double* bins;
    const int64_t* first_bin;
    int64_t bin_size;
    const int64_t* lengths;
    const int* chrom;
    int64_t n_chrom;
  };
  plain_source* ps = reinterpret_cast<plain_source*>(R_alloc(size_t(n_src), sizeof(plain_source)));
  const char** paths = reinterpret_cast<const char**>(R_alloc(size_t(n_src), sizeof(char*)));
  int n_paths = 0;
  for (int s = 0; s < n_src; ++s) {
    SEXP src = VECTOR_ELT(sources, s);
    if (TYPEOF(src) != VECSXP) Rf_error("%s: every source must be a list", entry);
    plain_source p{nullptr, nullptr, nullptr, 1, nullptr, nullptr, 0};
    SEXP chrom = list_elt(src, "chrom");
    p.chrom = tolvar::integer_arg(chrom, entry, "chrom", n);
    if (XLENGTH(chrom) != n) Rf_error("%s: `chrom` must have one value per region", entry);
    SEXP path = list_elt(src, "bigwig");
    if (path != R_NilValue) {
      p.path = string_arg(path, entry, "bigwig");
      paths[n_paths++] = p.path;
      // A placeholder: the number of chromosomes is known only after the index has been loaded.
      p.n_chrom = -1;
    } else {
      SEXP lengths = list_elt(src, "lengths");
      if (TYPEOF(lengths) != REALSXP) Rf_error("%s: `lengths` must be a double vector", entry);
      const R_xlen_t nc = XLENGTH(lengths);
      p.lengths = whole_vector(lengths, nc, entry, "lengths");
      // One entry more than there are chromosomes: bins of chromosome c run from first_bin[c] up
      // to first_bin[c + 1], and the last entry is the total.
      p.first_bin = whole_vector(list_elt(src, "first_bin"), nc + 1, entry, "first_bin");
      p.bin_size = tolvar::whole_setting(list_elt(src, "bin_size"), 1, 2147483647, entry, "bin_size");
      SEXP bins = list_elt(src, "bins");
      if (TYPEOF(bins) != REALSXP || XLENGTH(bins) != p.first_bin[nc]) {
        Rf_error("%s: `bins` must be a double vector of one value per bin", entry);
      }
      for (R_xlen_t c = 0; c < nc; ++c) {
        // The last bin may be partial, so the division rounds up: a length of 1050 with bins of
        // 100 gives (1050 + 99) / 100 = 11 bins.
        if (p.first_bin[c + 1] - p.first_bin[c] != (p.lengths[c] + p.bin_size - 1) / p.bin_size) {
          Rf_error("%s: `first_bin` does not match the lengths and the bin size", entry);
        }
      }
      p.bins = REAL(bins);
      p.n_chrom = nc;
    }
    ps[s] = p;
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, int(n), n_cols * n_src));
  SEXP holder = PROTECT(new_holder());
  SEXP classes = PROTECT(tolvar::poll_classes());
  SEXP slot = PROTECT(Rf_allocVector(VECSXP, 1));
  char message[1024];
  // The error may jump here because load_indexes has returned and its C++ locals are gone; the
  // holder's finalizer frees what was loaded.
  if (!load_indexes(holder, paths, n_paths, message, sizeof message)) Rf_error("%s", message);
  index_holder* h = static_cast<index_holder*>(R_ExternalPtrAddr(holder));
  // Each region's chromosome must be one the source has.
  for (int s = 0, b = 0; s < n_src; ++s) {
    const int64_t n_chrom = ps[s].path ? int64_t(h->files[size_t(b)].chroms.size()) : ps[s].n_chrom;
    // `b` counts bigWig sources only, in the order their paths were collected. For bigWig, bins,
    // bigWig, the files used are 0 and 1. The loop that fills the job below counts the same way.
    if (ps[s].path) ++b;
    for (R_xlen_t r = 0; r < n; ++r) {
      // -1 is allowed for either kind of source. The upper limit is tested here only for binned
      // sources, because a bigWig's ids need not run from 0 to its count; they are compared with
      // the id table below.
      if (ps[s].chrom[r] < -1 || (ps[s].path == nullptr && ps[s].chrom[r] >= n_chrom)) {
        Rf_error("%s: `chrom` must be -1 or a chromosome of its source", entry);
      }
    }
  }
  tolvar::progress_poll state = tolvar::new_progress_poll(R_NilValue, env, classes, slot, 0);
  poll_adapter adapter{&state};
  // Starts as failure, so an exception or an error found before fill_matrix runs still ends in
  // Rf_error.
  int result = 1;
  message[0] = '\0';
  {
    std::string error;
    std::vector<int64_t> bigwig_lengths;
    try {
      tolvar::qc::matrix_job job;
      job.n_regions = int64_t(n);
      job.zone_start = zs;
      job.zone_end = ze;
      job.zone_bins = zb;
      job.reverse = rev;
      job.skip = skip;
      job.missing_as_zero = missing_as_zero;
      job.summary = static_cast<tolvar::qc::bin_summary>(summary);
      job.n_cols = n_cols;
      job.out = REAL(out);
      // A bigWig's chromosome lengths by id.
      std::vector<std::vector<int64_t>> lengths(h->files.size());
      for (size_t b = 0; b < h->files.size(); ++b) {
        for (const auto& c : h->files[b].chroms) {
          // Grows the table up to the highest id; ids the file does not list keep length 0. Ids 0
          // and 3 give four entries, with 1 and 2 at zero.
          if (lengths[b].size() <= c.id) lengths[b].resize(size_t(c.id) + 1, 0);
          lengths[b][c.id] = c.size;
        }
      }
      for (int s = 0, b = 0; s < n_src; ++s) {
        tolvar::qc::matrix_source src;
        src.chrom = ps[s].chrom;
        if (ps[s].path) {
          src.bigwig = &h->files[size_t(b)];
          // Points into `lengths`, which is complete by now and is declared in the same scope as
          // `job`, so it is still there while fill_matrix runs.
          src.lengths = lengths[size_t(b)].data();
          // An id past the file's list reads as a chromosome without values.
          for (R_xlen_t r = 0; r < n; ++r) {
            if (ps[s].chrom[r] >= int64_t(lengths[size_t(b)].size())) {
              error = std::string("\"") + ps[s].path + "\": a region's chromosome is not in it";
            }
          }
          ++b;
        } else {
          src.bins = ps[s].bins;
          src.first_bin = ps[s].first_bin;
          src.bin_size = ps[s].bin_size;
          src.lengths = ps[s].lengths;
        }
        job.sources.push_back(src);
      }
      if (error.empty()) {
        result = tolvar::qc::fill_matrix(job, n_threads, poll_interrupts, &adapter, error);
      }
    } catch (...) {
      error = "out of memory";
    }
    // `error` is destroyed at the closing brace, so its text is copied to the stack buffer, cut to
    // fit if need be. Rf_error inside the block would jump over the destructors.
    std::snprintf(message, sizeof message, "%s", error.c_str());
  }
  // Comes before both exits that may jump, so the indexes are freed now and do not wait for a
  // collection.
  holder_finalizer(holder);
  if (result == 2) {
    tolvar::continue_jump(state);
    UNPROTECT(4);
    SEXP stopped = PROTECT(Rf_allocVector(VECSXP, 1));
    SET_VECTOR_ELT(stopped, 0, VECTOR_ELT(slot, 0));
    UNPROTECT(1);
    return stopped;
  }
  if (result != 0) Rf_error("signal_matrix: %s", message);
  UNPROTECT(4);
  return out;
}

// Adds up the positions of the sequences to size one integer vector, then has fasta_gc_codes fill
// it from the FASTA file. `names` and `lengths` must run in parallel.
extern "C" SEXP qc_gc_codes(SEXP fasta, SEXP names, SEXP lengths, SEXP step, SEXP fragment,
                            SEXP threads, SEXP env) {
  const char* entry = "qc_gc_codes";
  const char* path = string_arg(fasta, entry, "fasta");
  if (!Rf_isString(names)) Rf_error("%s: `names` must be a character vector", entry);
  const int n = LENGTH(names);
  const int64_t* len = whole_vector(lengths, n, entry, "lengths");
  const int64_t st = tolvar::whole_setting(step, 1, 2147483647, entry, "step");
  const int64_t frag = tolvar::whole_setting(fragment, 1, 1000000, entry, "fragment");
  const int n_threads = tolvar::integer_scalar(threads, entry, "threads");
  if (n_threads < 1 || n_threads > 1024) Rf_error("%s: `threads` must be from 1 to 1024", entry);
  const char** nm = reinterpret_cast<const char**>(R_alloc(size_t(n > 0 ? n : 1), sizeof(char*)));
  int64_t total = 0;
  for (int c = 0; c < n; ++c) {
    if (STRING_ELT(names, c) == NA_STRING) Rf_error("%s: `names` must not hold NA", entry);
    nm[c] = Rf_translateCharUTF8(STRING_ELT(names, c));
    if (len[c] < 1 || len[c] > 2147483647) Rf_error("%s: `lengths` must be from 1 to 2147483647", entry);
    total += tolvar::qc::gc_positions(len[c], st, frag);
  }
  // The total is kept in 64 bits, since sequences that each fit an int can together exceed one;
  // this limit is R's own for a vector.
  if (total > R_XLEN_T_MAX) Rf_error("%s: too many positions", entry);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, R_xlen_t(total)));
  SEXP classes = PROTECT(tolvar::poll_classes());
  SEXP slot = PROTECT(Rf_allocVector(VECSXP, 1));
  tolvar::progress_poll state = tolvar::new_progress_poll(R_NilValue, env, classes, slot, 0);
  poll_adapter adapter{&state};
  char message[1024];
  int result;
  {
    std::string error;
    result = tolvar::qc::fasta_gc_codes(path, nm, len, n, st, frag, n_threads, INTEGER(out),
                                        poll_interrupts, &adapter, error);
    std::snprintf(message, sizeof message, "%s", error.c_str());
  }
  if (result == 2) {
    // Called only now that the block has closed, as it may leave by an R jump.
    tolvar::continue_jump(state);
    SEXP stopped = PROTECT(Rf_allocVector(VECSXP, 1));
    SET_VECTOR_ELT(stopped, 0, VECTOR_ELT(slot, 0));
    // Waits until `stopped` holds the element from `slot`: allocating `stopped` could collect
    // `slot` if it were already unprotected. The four are out, classes, slot and stopped.
    UNPROTECT(4);
    return stopped;
  }
  if (result != 0) Rf_error("qc_gc_bias: \"%s\" %s", path, message);
  UNPROTECT(3);
  return out;
}
