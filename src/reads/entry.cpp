// R-facing shims of read counting. They check what could corrupt memory,
// allocate every result vector on R's thread before any reading starts, and
// raise errors only after the readers have finished and closed their files:
// frames below here hold nothing with a destructor while R can jump.
#include "reads/entry.h"

#include <htslib/hts_log.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "reads/reads.h"

namespace {

using tolvar::reads::bam_header;

void header_finalizer(SEXP holder) {
  tolvar::reads::free_bam_header(static_cast<bam_header*>(R_ExternalPtrAddr(holder)));
  R_ClearExternalPtr(holder);
}

const char* path_arg(SEXP path, const char* entry) {
  if (!Rf_isString(path) || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
    Rf_error("%s: `path` must be a single file name", entry);
  }
  // R_ExpandFileName returns its own static buffer, which the next call reuses.
  const char* expanded = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  char* copy = R_alloc(std::strlen(expanded) + 1, 1);
  std::strcpy(copy, expanded);
  return copy;
}

// The FASTA file CRAM files are decoded with, or null.
const char* reference_arg(SEXP reference, const char* entry) {
  if (reference == R_NilValue) return nullptr;
  if (!Rf_isString(reference) || XLENGTH(reference) != 1 || STRING_ELT(reference, 0) == NA_STRING) {
    Rf_error("%s: `reference` must be NULL or a single file name", entry);
  }
  const char* expanded = R_ExpandFileName(Rf_translateChar(STRING_ELT(reference, 0)));
  char* copy = R_alloc(std::strlen(expanded) + 1, 1);
  std::strcpy(copy, expanded);
  return copy;
}

struct poll_state {
  SEXP progress;  // an R function of (done, total), or R_NilValue
  SEXP env;
  int done;
  int total;
  int shown;
  bool in_progress;  // still set after a jump: the progress function failed
};

// Runs inside R_ToplevelExec: an interrupt or an error in the progress
// function ends there, not in the frames of the readers.
void poll_in_r(void* data) {
  poll_state* s = static_cast<poll_state*>(data);
  R_CheckUserInterrupt();
  if (s->progress != R_NilValue && s->done != s->shown) {
    s->shown = s->done;
    s->in_progress = true;
    SEXP call = PROTECT(Rf_lang3(s->progress, Rf_ScalarInteger(s->done), Rf_ScalarInteger(s->total)));
    Rf_eval(call, s->env);
    UNPROTECT(1);
    s->in_progress = false;
  }
}

bool poll(void* data, int done, int total) {
  poll_state* s = static_cast<poll_state*>(data);
  s->done = done;
  s->total = total;
  return !R_ToplevelExec(poll_in_r, data);
}

}  // namespace

extern "C" SEXP reads_header(SEXP path, SEXP reference) {
  const char* file = path_arg(path, "reads_header");
  const char* ref = reference_arg(reference, "reads_header");
  hts_set_log_level(HTS_LOG_OFF);
  SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, header_finalizer, TRUE);
  char message[1024];
  bam_header* h = tolvar::reads::load_bam_header(file, ref, message, sizeof message);
  if (!h) Rf_error("read_bins: %s", message);
  R_SetExternalPtrAddr(holder, h);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, h->n));
  SEXP lengths = PROTECT(Rf_allocVector(REALSXP, h->n));
  for (int i = 0; i < h->n; ++i) {
    SET_STRING_ELT(names, i, Rf_mkCharCE(h->names[i], CE_UTF8));
    REAL(lengths)[i] = double(h->lengths[i]);
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, names);
  SET_VECTOR_ELT(out, 1, lengths);
  SEXP out_names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(out_names, 0, Rf_mkChar("names"));
  SET_STRING_ELT(out_names, 1, Rf_mkChar("lengths"));
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  header_finalizer(holder);
  UNPROTECT(5);
  return out;
}

// settings: extend, shift, paired, uniq, uniq_five_prime, min_mapq,
// drop_duplicates, count rule.
extern "C" SEXP reads_count(SEXP paths, SEXP formats, SEXP chr_names, SEXP chr_lengths,
                            SEXP bin_size, SEXP settings, SEXP mask, SEXP threads, SEXP progress,
                            SEXP env, SEXP reference) {
  const char* entry = "reads_count";
  if (!Rf_isString(paths)) Rf_error("%s: `paths` must be a character vector", entry);
  int n_files = LENGTH(paths);
  const int* format = tolvar::integer_arg(formats, entry, "formats", n_files);
  if (!Rf_isString(chr_names)) Rf_error("%s: `chr_names` must be a character vector", entry);
  int n_chr = LENGTH(chr_names);
  const double* lengths = tolvar::real_arg(chr_lengths, entry, "chr_lengths", n_chr);
  double bs = Rf_asReal(bin_size);
  if (!(bs >= 1 && bs <= 2147483647.0) || bs != double(int64_t(bs))) {
    Rf_error("%s: `bin_size` must be a whole number from 1 to 2147483647", entry);
  }
  const double* set = tolvar::real_arg(settings, entry, "settings", 8);
  int n_threads = tolvar::integer_scalar(threads, entry, "threads");
  if (progress != R_NilValue && !Rf_isFunction(progress)) {
    Rf_error("%s: `progress` must be a function or NULL", entry);
  }
  if (!Rf_isEnvironment(env)) Rf_error("%s: `env` must be an environment", entry);
  const char* ref = reference_arg(reference, entry);

  int64_t* first_bin = reinterpret_cast<int64_t*>(R_alloc(n_chr + 1, sizeof(int64_t)));
  int64_t* len64 = reinterpret_cast<int64_t*>(R_alloc(n_chr > 0 ? n_chr : 1, sizeof(int64_t)));
  const char** names = reinterpret_cast<const char**>(R_alloc(n_chr > 0 ? n_chr : 1, sizeof(char*)));
  int64_t step = int64_t(bs);
  first_bin[0] = 0;
  for (int j = 0; j < n_chr; ++j) {
    double L = lengths[j];
    if (!(L >= 1 && L <= 2147483647.0) || L != double(int64_t(L))) {
      Rf_error("%s: `chr_lengths` must be whole numbers from 1 to 2147483647", entry);
    }
    len64[j] = int64_t(L);
    first_bin[j + 1] = first_bin[j] + (len64[j] + step - 1) / step;
    SEXP nm = STRING_ELT(chr_names, j);
    if (nm == NA_STRING) Rf_error("%s: `chr_names` must not hold NA", entry);
    names[j] = Rf_translateCharUTF8(nm);
  }
  int64_t nbins = first_bin[n_chr];
  if (nbins > R_XLEN_T_MAX) Rf_error("%s: too many bins", entry);
  const unsigned char* mask_data = nullptr;
  if (mask != R_NilValue) {
    if (TYPEOF(mask) != RAWSXP || XLENGTH(mask) != nbins) {
      Rf_error("%s: `mask` must be NULL or a raw vector with one value per bin", entry);
    }
    mask_data = RAW(mask);
  }
  tolvar::reads::options opt;
  for (int k = 0; k < 8; ++k) {
    if (!R_FINITE(set[k]) || set[k] != double(int64_t(set[k])) || std::fabs(set[k]) > 2147483647.0) {
      Rf_error("%s: `settings` must hold whole numbers", entry);
    }
  }
  opt.extend = int64_t(set[0]);
  opt.shift = int64_t(set[1]);
  opt.paired = set[2] != 0;
  opt.uniq = set[3] > 0 ? int64_t(set[3]) : 0;
  opt.uniq_five_prime = set[4] != 0;
  opt.min_mapq = int(set[5]);
  opt.drop_duplicates = set[6] != 0;
  if (set[7] < 0 || set[7] > 2) Rf_error("%s: unknown counting rule", entry);
  opt.rule = static_cast<tolvar::reads::count_rule>(int(set[7]));

  auto* files = reinterpret_cast<tolvar::reads::input_file*>(
      R_alloc(n_files > 0 ? n_files : 1, sizeof(tolvar::reads::input_file)));
  SEXP counts = PROTECT(Rf_allocVector(VECSXP, n_files));
  SEXP counted = PROTECT(Rf_allocVector(REALSXP, n_files));
  for (int f = 0; f < n_files; ++f) {
    if (format[f] != 0 && format[f] != 1) Rf_error("%s: `formats` must be 0 (BAM) or 1 (BED)", entry);
    SEXP p = STRING_ELT(paths, f);
    if (p == NA_STRING) Rf_error("%s: `paths` must not hold NA", entry);
    SEXP v = Rf_allocVector(REALSXP, nbins);
    SET_VECTOR_ELT(counts, f, v);
    std::memset(REAL(v), 0, sizeof(double) * size_t(nbins));
    const char* expanded = R_ExpandFileName(Rf_translateChar(p));
    char* copy = R_alloc(std::strlen(expanded) + 1, 1);
    std::strcpy(copy, expanded);
    files[f] = tolvar::reads::input_file{copy, static_cast<tolvar::reads::file_format>(format[f]),
                                         REAL(v), ref};
  }
  tolvar::reads::layout lay{n_chr, names, len64, first_bin, step, mask_data};
  poll_state state{progress, env, 0, 0, -1, false};
  tolvar::reads::progress_hook hook{poll, &state};
  hts_set_log_level(HTS_LOG_OFF);
  char message[1024];
  message[0] = '\0';
  tolvar::reads::outcome result = tolvar::reads::count_all(
      lay, opt, files, n_files, n_threads < 1 ? 1 : n_threads, hook, REAL(counted), message,
      sizeof message);
  if (result == tolvar::reads::outcome::interrupted) {
    if (state.in_progress) Rf_error("read_bins: the progress display failed");
    R_CheckUserInterrupt();
    Rf_error("read_bins: interrupted");
  }
  if (result != tolvar::reads::outcome::done) Rf_error("read_bins: %s", message);
  // The rest of each genome set is made here as well, so that no temporary
  // vector of the size of the bins is ever needed on the R side: reads per
  // million as R computes raw / counted * 1e6, and each bin's first base.
  SEXP norms = PROTECT(Rf_allocVector(VECSXP, n_files));
  for (int f = 0; f < n_files; ++f) {
    SEXP v = Rf_allocVector(REALSXP, nbins);
    SET_VECTOR_ELT(norms, f, v);
    const double* raw = REAL(VECTOR_ELT(counts, f));
    double n = REAL(counted)[f];
    double* norm = REAL(v);
    for (int64_t b = 0; b < nbins; ++b) norm[b] = n > 0 ? raw[b] / n * 1e6 : 0.0;
  }
  SEXP pos = PROTECT(Rf_allocVector(REALSXP, nbins));
  double* p = REAL(pos);
  for (int j = 0; j < n_chr; ++j) {
    for (int64_t b = first_bin[j]; b < first_bin[j + 1]; ++b) {
      p[b] = double(b - first_bin[j]) * double(step) + 1.0;
    }
  }
  SEXP cf = PROTECT(Rf_allocVector(REALSXP, nbins));
  double* c = REAL(cf);
  for (int64_t b = 0; b < nbins; ++b) c[b] = 1.0;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(out, 0, counts);
  SET_VECTOR_ELT(out, 1, counted);
  SET_VECTOR_ELT(out, 2, norms);
  SET_VECTOR_ELT(out, 3, pos);
  SET_VECTOR_ELT(out, 4, cf);
  UNPROTECT(6);
  return out;
}
