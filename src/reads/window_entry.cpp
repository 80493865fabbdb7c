// The R-facing shim of window counting. The job lives on the heap, owned by
// an external pointer whose finalizer frees it: once the reading is over, the
// result is allocated by R while the kept windows are still held, and an
// allocation that fails jumps over this frame without leaking them.
#include <htslib/hts_log.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/pool.h"
#include "reads/entry.h"
#include "reads/windows.h"

namespace {

using tolvar::reads::window_hold;
using tolvar::reads::window_job;

// The tag of the external pointers that hold a first pass's reads.
SEXP hold_tag() { return Rf_install("tolvar_window_hold"); }

void hold_finalizer(SEXP holder) {
  delete static_cast<window_hold*>(R_ExternalPtrAddr(holder));
  R_ClearExternalPtr(holder);
}

struct job_store {
  window_job* job;
  int64_t* blacklist;  // first, start, end of the blacklist, in one block
};

void job_finalizer(SEXP holder) {
  job_store* s = static_cast<job_store*>(R_ExternalPtrAddr(holder));
  if (s) {
    delete s->job;
    delete[] s->blacklist;
    delete s;
  }
  R_ClearExternalPtr(holder);
}

int64_t whole(double x, double lo, double hi, const char* entry, const char* what) {
  if (!(x >= lo && x <= hi) || x != std::floor(x))
    Rf_error("%s: `%s` must be whole numbers from %.0f to %.0f", entry, what, lo, hi);
  return int64_t(x);
}

// A flag (0 or 1) per file, as R's integers: R's memory outlives the job.
const int* file_flags(SEXP v, int n_files, const char* entry, const char* what) {
  if (TYPEOF(v) != INTSXP || XLENGTH(v) != n_files)
    Rf_error("%s: `windows$%s` must be one integer flag per file", entry, what);
  for (int f = 0; f < n_files; ++f)
    if (INTEGER(v)[f] != 0 && INTEGER(v)[f] != 1)
      Rf_error("%s: `windows$%s` must hold 0 or 1", entry, what);
  return INTEGER(v);
}

double number_setting(SEXP v, const char* entry, const char* what) {
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1 || !(std::isfinite(REAL(v)[0])) || REAL(v)[0] < 0)
    Rf_error("%s: `windows$%s` must be a non-negative number", entry, what);
  return REAL(v)[0];
}

// The window job, or null when memory is short; nothing here can jump.
job_store* make_job(const tolvar::reads::layout& lay, const tolvar::reads::window_settings& set,
                    const tolvar::reads::options& opt, int n_files, const double* bl_first, const double* bl_start,
                    const double* bl_end, int64_t n_bl) noexcept {
  job_store* s = new (std::nothrow) job_store{nullptr, nullptr};
  if (!s) return nullptr;
  try {
    const int64_t* first = nullptr;
    const int64_t* start = nullptr;
    const int64_t* end = nullptr;
    if (bl_first) {
      s->blacklist = new int64_t[size_t(lay.n_chr) + 1 + 2 * size_t(n_bl)];
      int64_t* b = s->blacklist;
      for (int j = 0; j <= lay.n_chr; ++j) b[j] = int64_t(bl_first[j]);
      for (int64_t i = 0; i < n_bl; ++i) {
        b[lay.n_chr + 1 + i] = int64_t(bl_start[i]);
        b[lay.n_chr + 1 + n_bl + i] = int64_t(bl_end[i]);
      }
      first = b;
      start = b + lay.n_chr + 1;
      end = start + n_bl;
    }
    s->job = new window_job(lay, set, tolvar::reads::chunk_windows(set, opt), n_files, first,
                            start, end);
    // A read's background bins lie within its reach of its position but for
    // long reads, which the sink sets aside.
    s->job->bin_margin = set.width + set.spacing + set.background +
                         (opt.extend > 0 ? opt.extend : 0) + (opt.shift < 0 ? -opt.shift : opt.shift);
  } catch (...) {
    delete[] s->blacklist;
    delete s;
    return nullptr;
  }
  return s;
}

// The result's vectors, filled a chromosome at a time off R's thread.
struct result_writing {
  window_job* job;
  int* start;
  int* width;
  int* counts;
  int64_t n_kept;
  int* background;
  int64_t n_bg;
  int64_t* row;     // the first row of every chromosome, and the total
  int64_t* bg_row;  // the same for the background bins
  int* order;       // the chromosomes, most kept windows first
};

void write_chromosome(void* ctx, int, int64_t chunk) {
  result_writing& w = *static_cast<result_writing*>(ctx);
  int j = w.order[chunk];
  w.job->write_kept(j, w.row[j], w.bg_row[j], w.start, w.width, w.counts, w.n_kept, w.background,
                    w.n_bg);
}

// The result's slots of each library: reads counted (6), their span (7),
// reads on chromosomes of the set and on others (9, 10), paired records and
// those dropped as not paired (11); and 3, FALSE (not stopped). R allocates
// here: `out` must be protected.
void put_library_tallies(SEXP out, const tolvar::reads::file_tally* tallies,
                         tolvar::reads::name_tally* names_seen, int n_files) {
  SEXP totals = Rf_allocVector(REALSXP, n_files);
  SET_VECTOR_ELT(out, 6, totals);
  SEXP spans = Rf_allocVector(REALSXP, n_files);
  SET_VECTOR_ELT(out, 7, spans);
  SEXP chr_reads = Rf_allocMatrix(REALSXP, n_files, 2);
  SET_VECTOR_ELT(out, 9, chr_reads);
  SEXP unknown_names = Rf_allocVector(STRSXP, n_files);
  SET_VECTOR_ELT(out, 10, unknown_names);
  SEXP pairs = Rf_allocMatrix(REALSXP, n_files, 2);
  SET_VECTOR_ELT(out, 11, pairs);
  for (int f = 0; f < n_files; ++f) {
    names_seen[f] = tallies[f].chromosomes;
    REAL(pairs)[f] = tallies[f].pair_records;
    REAL(pairs)[n_files + f] = tallies[f].dropped[tolvar::reads::not_paired];
    REAL(totals)[f] = tallies[f].counted;
    REAL(spans)[f] = tallies[f].span;
  }
  put_name_tallies(names_seen, n_files, REAL(chr_reads), 0, unknown_names);
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(FALSE));
}

}  // namespace

// windows: by name, width, spacing, background, min_count and strand
// ("both", "forward" or "reverse"); the filter's rule, chip, control,
// threshold, fold and scale; chunk (bases of a piece of work, 0 for whole
// chromosomes), bins_only (the background bins and totals alone) and hold
// (bytes: a filter's first pass, whose reads are held for the second; its
// `background` is then the background bins summed over the `chip` files,
// and `held` the reads, for the second call's `held`). blacklist: NULL or a list of the first
// range of every chromosome (n_chr + 1 values), and the ranges' 0-based
// starts and ends, disjoint and sorted within each chromosome.
extern "C" SEXP reads_windows(SEXP paths, SEXP formats, SEXP chr_names, SEXP chr_lengths,
                              SEXP settings, SEXP windows, SEXP blacklist, SEXP threads,
                              SEXP progress, SEXP env, SEXP reference, SEXP aliases,
                              SEXP held) {
  const char* entry = "reads_windows";
  int n_files = 0;
  tolvar::reads::input_file* files = file_list_arg(paths, formats, reference, entry, &n_files);
  if (!Rf_isString(chr_names)) Rf_error("%s: `chr_names` must be a character vector", entry);
  int n_chr = LENGTH(chr_names);
  const double* lengths = tolvar::real_arg(chr_lengths, entry, "chr_lengths", n_chr);
  tolvar::reads::options opt = read_options_arg(settings, entry);
  static const char* const window_names[] = {"width", "spacing", "background", "min_count",
                                              "strand", "rule", "chip", "control", "threshold",
                                              "fold", "scale", "chunk", "bins_only", "hold"};
  static const char* const strands[] = {"both", "forward", "reverse"};
  SEXP win[14];
  tolvar::named_settings(windows, window_names, 14, win, entry, "windows", 5);
  tolvar::reads::window_settings set;
  set.width = tolvar::whole_setting(win[0], 1, 2147483647, entry, "width");
  set.spacing = tolvar::whole_setting(win[1], 1, 2147483647, entry, "spacing");
  set.background = tolvar::whole_setting(win[2], 1, 2147483647, entry, "background");
  set.min_count = tolvar::whole_setting(win[3], 0, int64_t(1) << 53, entry, "min_count");
  set.strand = static_cast<tolvar::reads::strand_rule>(tolvar::choice_setting(win[4], strands, 3, entry, "strand"));
  if (win[5] != R_NilValue) {
    set.rule = int(tolvar::whole_setting(win[5], 0, 2, entry, "rule"));
    if (set.rule > 0) {
      set.chip = file_flags(win[6], n_files, entry, "chip");
      set.threshold = number_setting(win[8], entry, "threshold");
    }
    if (set.rule == 2) {
      set.control = file_flags(win[7], n_files, entry, "control");
      set.fold = number_setting(win[9], entry, "fold");
      set.scale = number_setting(win[10], entry, "scale");
    }
  }
  if (win[11] != R_NilValue) set.chunk = tolvar::whole_setting(win[11], 0, int64_t(1) << 40, entry, "chunk");
  if (win[12] != R_NilValue) {
    if (TYPEOF(win[12]) != LGLSXP || XLENGTH(win[12]) != 1 || LOGICAL(win[12])[0] == NA_LOGICAL)
      Rf_error("%s: `windows$bins_only` must be TRUE or FALSE", entry);
    set.bins_only = LOGICAL(win[12])[0] != 0;
  }
  if (win[13] != R_NilValue) set.hold = tolvar::whole_setting(win[13], 0, int64_t(1) << 50, entry, "hold");
  const int* sum_flags = nullptr;
  if (set.hold > 0 && win[6] != R_NilValue) sum_flags = file_flags(win[6], n_files, entry, "chip");
  window_hold* hold = nullptr;
  if (held != R_NilValue) {
    if (TYPEOF(held) != EXTPTRSXP || R_ExternalPtrTag(held) != hold_tag() ||
        !R_ExternalPtrAddr(held))
      Rf_error("%s: `held` must be the reads a first pass held, not used before", entry);
    hold = static_cast<window_hold*>(R_ExternalPtrAddr(held));
    set.spans_only = true;
  }
  if (set.hold > 0 || hold) {
    for (int f = 0; f < n_files; ++f)
      if (INTEGER(formats)[f] != 0) Rf_error("%s: reads are held for BAM files only", entry);
  }
  const int n_threads = tolvar::integer_scalar(threads, entry, "threads");
  if (n_threads < 1 || n_threads > 1024) Rf_error("%s: `threads` must be from 1 to 1024", entry);
  tolvar::check_progress_args(progress, env, entry);

  int64_t* len64 = reinterpret_cast<int64_t*>(R_alloc(n_chr > 0 ? n_chr : 1, sizeof(int64_t)));
  const char** names = reinterpret_cast<const char**>(R_alloc(n_chr > 0 ? n_chr : 1, sizeof(char*)));
  for (int j = 0; j < n_chr; ++j) {
    len64[j] = whole(lengths[j], 1, 2147483647.0, entry, "chr_lengths");
    SEXP nm = STRING_ELT(chr_names, j);
    if (nm == NA_STRING) Rf_error("%s: `chr_names` must not hold NA", entry);
    names[j] = Rf_translateCharUTF8(nm);
  }
  const double *bl_first = nullptr, *bl_start = nullptr, *bl_end = nullptr;
  int64_t n_bl = 0;
  if (blacklist != R_NilValue) {
    if (TYPEOF(blacklist) != VECSXP || XLENGTH(blacklist) != 3)
      Rf_error("%s: `blacklist` must be NULL or a list of three vectors", entry);
    bl_first = tolvar::real_arg(VECTOR_ELT(blacklist, 0), entry, "blacklist[[1]]", n_chr + 1);
    n_bl = XLENGTH(VECTOR_ELT(blacklist, 1));
    bl_start = tolvar::real_arg(VECTOR_ELT(blacklist, 1), entry, "blacklist[[2]]", n_bl);
    bl_end = tolvar::real_arg(VECTOR_ELT(blacklist, 2), entry, "blacklist[[3]]", n_bl);
    if (XLENGTH(VECTOR_ELT(blacklist, 2)) != n_bl || bl_first[0] != 0 || bl_first[n_chr] != double(n_bl))
      Rf_error("%s: `blacklist` ranges are inconsistent", entry);
    for (int j = 0; j < n_chr; ++j) {
      if (!(bl_first[j + 1] >= bl_first[j])) Rf_error("%s: `blacklist` ranges are inconsistent", entry);
      for (int64_t i = int64_t(bl_first[j]); i < int64_t(bl_first[j + 1]); ++i) {
        if (!(bl_start[i] < bl_end[i]) || (i > bl_first[j] && !(bl_start[i] > bl_end[i - 1])))
          Rf_error("%s: `blacklist` ranges must be disjoint, sorted and not empty", entry);
      }
    }
  }
  tolvar::reads::layout lay{n_chr, names, len64, nullptr, 0, nullptr};
  alias_arg(aliases, lay, entry);
  auto* tallies = reinterpret_cast<tolvar::reads::file_tally*>(
      R_alloc(n_files > 0 ? n_files : 1, sizeof(tolvar::reads::file_tally)));
  auto* names_seen = reinterpret_cast<tolvar::reads::name_tally*>(
      R_alloc(n_files > 0 ? n_files : 1, sizeof(tolvar::reads::name_tally)));

  // Slots 2 and 3 as read_bins' routine has them: what stopped a poll, and
  // whether the progress function was running then.
  // Then the reads of BED files on known and on unknown chromosomes (a row per
  // file), the unknown names, and per file the records of pairs that passed
  // the filters and the single-end records among them (with `paired`), by
  // which R tells single-end data read as paired.
  static const char* const out_names[] = {"start",  "width",      "condition", "progress_failed",
                                          "counts", "background", "totals",    "spans", "kept",
                                          "chromosome_reads", "unknown_names", "pairs", "held"};
  constexpr int n_out = sizeof out_names / sizeof out_names[0];
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n_out));
  SEXP names_out = PROTECT(Rf_allocVector(STRSXP, n_out));
  for (int i = 0; i < n_out; ++i) SET_STRING_ELT(names_out, i, Rf_mkChar(out_names[i]));
  Rf_setAttrib(out, R_NamesSymbol, names_out);
  SEXP classes = PROTECT(tolvar::poll_classes());
  SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, job_finalizer, TRUE);
  job_store* store = make_job(lay, set, opt, n_files, bl_first, bl_start, bl_end, n_bl);
  if (!store) Rf_error("window_counts: out of memory");
  R_SetExternalPtrAddr(holder, store);
  window_job& job = *store->job;
  if (hold && !job.take_over(*hold)) {
    job_finalizer(holder);
    Rf_error("%s: `held` holds the reads of other windows or chromosomes", entry);
  }

  tolvar::progress_poll state = tolvar::new_progress_poll(progress, env, classes, out,
                                                           tolvar::reads_entry::condition_slot);
  tolvar::reads::progress_hook hook{tolvar::poll_progress, &state};
  hts_set_log_level(HTS_LOG_OFF);
  char message[1024];
  message[0] = '\0';
  tolvar::reads::outcome result = tolvar::reads::count_windows(
      job, files, n_files, opt, n_threads, hook, tallies, message, sizeof message);
  // Every reader has finished and closed its files: R may jump from here on.
  if (result == tolvar::reads::outcome::interrupted) {
    job_finalizer(holder);
    SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(state.in_progress));
    tolvar::continue_jump(state);
    UNPROTECT(4);
    return out;
  }
  if (result != tolvar::reads::outcome::done) {
    job_finalizer(holder);
    Rf_error("window_counts: %s", message);
  }
  if (hold) {
    // The first pass's tallies: the second read only the windows.
    for (int f = 0; f < n_files && size_t(f) < hold->tallies.size(); ++f) tallies[f] = hold->tallies[size_t(f)];
    hold_finalizer(held);
  }
  if (set.hold > 0) {
    SEXP kept_reads = PROTECT(R_MakeExternalPtr(nullptr, hold_tag(), R_NilValue));
    R_RegisterCFinalizerEx(kept_reads, hold_finalizer, TRUE);
    window_hold* h = new (std::nothrow) window_hold();
    bool made = h != nullptr;
    if (made) {
      try {
        job.hand_over(*h);
        h->tallies.assign(tallies, tallies + n_files);
      } catch (...) {
        made = false;
      }
      R_SetExternalPtrAddr(kept_reads, h);
    }
    job_finalizer(holder);
    if (!made) Rf_error("window_counts: out of memory");
    int64_t n_bg = 0;
    for (int j = 0; j < n_chr; ++j) n_bg += h->chrs[size_t(j)].n_bins;
    SEXP sums = Rf_allocVector(REALSXP, R_xlen_t(n_bg));
    SET_VECTOR_ELT(out, 5, sums);
    double* at = REAL(sums);
    for (int j = 0; j < n_chr; ++j) {
      const tolvar::reads::chromosome_state& cs = h->chrs[size_t(j)];
      for (int64_t b = 0; b < cs.n_bins; ++b) at[b] = 0;
      for (int f = 0; f < n_files; ++f) {
        const std::vector<int32_t>& bg = cs.background[size_t(f)];
        if (bg.empty() || (sum_flags && !sum_flags[f])) continue;
        for (int64_t b = 0; b < cs.n_bins; ++b) at[b] += bg[size_t(b)];
      }
      at += cs.n_bins;
    }
    SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, 0));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, 0));
    SET_VECTOR_ELT(out, 4, Rf_allocMatrix(INTSXP, 0, n_files));
    SEXP kept = Rf_allocVector(REALSXP, n_chr);
    SET_VECTOR_ELT(out, 8, kept);
    for (int j = 0; j < n_chr; ++j) REAL(kept)[j] = 0;
    put_library_tallies(out, tallies, names_seen, n_files);
    SET_VECTOR_ELT(out, 12, kept_reads);
    UNPROTECT(5);
    return out;
  }

  int64_t n_kept = job.n_kept();
  int64_t n_bg = job.n_background();
  // A matrix has at most 2^31 - 1 rows.
  if (n_kept > INT_MAX || n_bg > INT_MAX) {
    job_finalizer(holder);
    Rf_error("window_counts: more than %d windows are kept; use a larger `spacing` or `min_count`",
             INT_MAX);
  }
  // R's heap is grown for the result's vectors in one go. Allocated one by
  // one, each would find the heap short and set off a full collection of its
  // own (most of a second each with Bioconductor's packages loaded). The
  // reserve is never written, so it takes no memory; unprotected, it is
  // garbage at once, and the allocation after it finds it in the youngest
  // generation, which a quick collection frees.
  Rf_allocVector(RAWSXP, R_xlen_t((2 + n_files) * n_kept + n_files * n_bg) * R_xlen_t(sizeof(int)));
  // The result is made with the kept windows still held: each vector is
  // written once, with no temporary of its size, and given its dimensions here.
  SEXP start = Rf_allocVector(INTSXP, n_kept);
  SET_VECTOR_ELT(out, 0, start);
  SEXP width = Rf_allocVector(INTSXP, n_kept);
  SET_VECTOR_ELT(out, 1, width);
  SEXP counts = Rf_allocMatrix(INTSXP, int(n_kept), n_files);
  SET_VECTOR_ELT(out, 4, counts);
  SEXP bg = Rf_allocMatrix(INTSXP, int(n_bg), n_files);
  SET_VECTOR_ELT(out, 5, bg);
  SEXP kept = Rf_allocVector(REALSXP, n_chr);
  SET_VECTOR_ELT(out, 8, kept);
  put_library_tallies(out, tallies, names_seen, n_files);
  // The chromosomes are written on the pool's threads, largest first; each
  // frees its kept windows once written, so that the staging shrinks as the
  // result grows.
  result_writing w{&job, INTEGER(start), INTEGER(width), INTEGER(counts), n_kept, INTEGER(bg), n_bg,
                   reinterpret_cast<int64_t*>(R_alloc(size_t(n_chr) + 1, sizeof(int64_t))),
                   reinterpret_cast<int64_t*>(R_alloc(size_t(n_chr) + 1, sizeof(int64_t))),
                   reinterpret_cast<int*>(R_alloc(n_chr > 0 ? size_t(n_chr) : 1, sizeof(int)))};
  w.row[0] = w.bg_row[0] = 0;
  for (int j = 0; j < n_chr; ++j) {
    int64_t m = job.n_kept(j);
    REAL(kept)[j] = double(m);
    w.row[j + 1] = w.row[j] + m;
    w.bg_row[j + 1] = w.bg_row[j] + tolvar::window_count(double(len64[j]), double(set.background));
    w.order[j] = j;
  }
  // std::sort allocates nothing, so nothing here can throw.
  std::sort(w.order, w.order + n_chr, [&](int a, int b) {
    int64_t ma = w.row[a + 1] - w.row[a], mb = w.row[b + 1] - w.row[b];
    return ma != mb ? ma > mb : a < b;
  });
  tolvar::run_chunks(std::max(1, std::min(n_threads, n_chr)), n_chr, write_chromosome, &w);
  job_finalizer(holder);
  UNPROTECT(4);
  return out;
}
