// The R side of motif scanning. Reading a genome takes seconds and may be
// interrupted, and R leaves by longjmp: everything the reader owns (the open
// file, its buffer, the sites found) hangs off an external pointer whose
// finalizer frees it, and the frames that call R hold raw pointers only.
#include "motif/motif.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "motif/scan.h"

namespace {

using tolvar::motif::fasta_reader;
using tolvar::motif::pattern;

constexpr int max_chunk_bytes = 64 << 20;
constexpr int64_t interrupt_bytes = 64 << 20;

struct fasta_job {
  gzFile file = nullptr;
  unsigned char* buffer = nullptr;
  pattern compiled;
  fasta_reader* reader = nullptr;
  std::string message;
};

void release(fasta_job* job) {
  if (!job) return;
  if (job->file) gzclose(job->file);
  delete[] job->buffer;
  delete job->reader;
  delete job;
}

void finalize(SEXP ptr) {
  release(static_cast<fasta_job*>(R_ExternalPtrAddr(ptr)));
  R_ClearExternalPtr(ptr);
}

// Everything allocated here is owned by the job; no exception leaves.
fasta_job* make_job(const char* motif, const char* const* names, R_xlen_t n_names,
                    int chunk_size) {
  fasta_job* job = new (std::nothrow) fasta_job;
  if (!job) return nullptr;
  try {
    if (tolvar::motif::compile(motif, std::strlen(motif), &job->compiled) != 0) {
      release(job);
      return nullptr;
    }
    std::unordered_set<std::string> wanted;
    for (R_xlen_t i = 0; i < n_names; ++i) wanted.insert(names[i]);
    job->buffer = new unsigned char[(size_t)chunk_size];
    job->reader = new fasta_reader(&job->compiled, std::move(wanted));
    return job;
  } catch (...) {
    release(job);
    return nullptr;
  }
}

const char* single_string(SEXP x, const char* arg) {
  if (!Rf_isString(x) || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING) {
    Rf_error("motif_sites: `%s` must be a single string", arg);
  }
  return CHAR(STRING_ELT(x, 0));
}

void check_motif(const char* motif) {
  const size_t n = std::strlen(motif);
  if (n == 0 || n > (size_t)tolvar::motif::max_motif_length) {
    Rf_error("motif_sites: `motif` must have 1 to %d letters", tolvar::motif::max_motif_length);
  }
  for (size_t j = 0; j < n; ++j) {
    if (!tolvar::motif::iupac_bits((unsigned char)motif[j])) {
      Rf_error("motif_sites: `motif` must be IUPAC letters; letter %d is not", (int)j + 1);
    }
  }
}

// What zlib says went wrong, in the user's terms, into the job's message;
// nothing when all is well.
void describe_gz_error(fasta_job* job) {
  int code = Z_OK;
  const char* text = gzerror(job->file, &code);
  if (code == Z_OK) return;
  std::string& m = job->message;
  try {
    if (code == Z_BUF_ERROR) {
      m = "truncated: the compressed data ends early";
    } else if (code == Z_DATA_ERROR) {
      m = std::string("corrupt: ") + (text ? text : "invalid compressed data");
    } else if (code == Z_ERRNO) {
      m = std::string("unreadable: ") + std::strerror(errno);
    } else if (code == Z_MEM_ERROR) {
      m = "not enough memory to decompress it";
    } else {
      m = std::string("unreadable: ") + (text ? text : "zlib error");
    }
  } catch (...) {
  }
  if (m.empty()) m = "unreadable";
}

void set_message(fasta_job* job, const char* text) {
  try {
    job->message = text;
  } catch (...) {
  }
}

// list(error = the job's message). The job is freed here rather than at the
// next garbage collection, so that its file is closed at once.
SEXP error_result(SEXP owner, fasta_job* job) {
  if (job->message.empty()) set_message(job, "unreadable");
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(out, 0, Rf_mkString(job->message.empty() ? "unreadable" : job->message.c_str()));
  SEXP nm = PROTECT(Rf_mkString("error"));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  R_SetExternalPtrAddr(owner, nullptr);
  release(job);
  UNPROTECT(2);
  return out;
}

}  // namespace

// Reads the FASTA file at `path` (plain or gzip, bgzip included), `chunk`
// bytes at a time (small sizes let tests put buffer ends anywhere), and returns
// list(names, lengths, sites, scanned, positions): per record its name, number
// of bases, number of sites and whether it was scanned (the records named in
// `wanted`, or all when it is empty), and the sites of the scanned records one
// after another. On bad input, list(error = what is wrong).
extern "C" SEXP motif_fasta(SEXP path, SEXP motif, SEXP wanted, SEXP chunk) {
  const char* file = R_ExpandFileName(single_string(path, "genome"));
  const char* motif_text = single_string(motif, "motif");
  check_motif(motif_text);
  if (!Rf_isString(wanted)) Rf_error("motif_sites: the wanted chromosomes must be names");
  const int chunk_size = Rf_asInteger(chunk);
  if (chunk_size == NA_INTEGER || chunk_size < 1 || chunk_size > max_chunk_bytes) {
    Rf_error("motif_sites: the read size must be 1 to %d bytes", max_chunk_bytes);
  }
  const R_xlen_t n_wanted = XLENGTH(wanted);
  const char** names = (const char**)R_alloc((size_t)n_wanted + 1, sizeof(const char*));
  for (R_xlen_t i = 0; i < n_wanted; ++i) names[i] = CHAR(STRING_ELT(wanted, i));

  SEXP owner = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, finalize, TRUE);
  fasta_job* job = make_job(motif_text, names, n_wanted, chunk_size);
  if (!job) Rf_error("motif_sites: not enough memory to start reading");
  R_SetExternalPtrAddr(owner, job);

  job->file = gzopen(file, "rb");
  if (!job->file) {
    const int err = errno;
    try {
      job->message = std::string("cannot be opened: ") +
                     (err ? std::strerror(err) : "out of memory");
    } catch (...) {
    }
    SEXP out = error_result(owner, job);
    UNPROTECT(1);
    return out;
  }
  gzbuffer(job->file, 1u << 18);
  fasta_reader* reader = job->reader;
  int64_t since_check = 0;
  unsigned reads = 0;
  bool ok = true;
  for (;;) {
    const int got = gzread(job->file, job->buffer, (unsigned)chunk_size);
    describe_gz_error(job);
    if (!job->message.empty() || got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!reader->feed(job->buffer, (size_t)got)) {
      ok = false;
      break;
    }
    // Every 64 MB, or every 4096 reads when they are small.
    since_check += got;
    if (since_check >= interrupt_bytes || ++reads % 4096 == 0) {
      since_check = 0;
      R_CheckUserInterrupt();
    }
  }
  if (ok) ok = reader->finish();
  if (!ok) {
    if (job->message.empty()) set_message(job, reader->error().c_str());
    SEXP out = error_result(owner, job);
    UNPROTECT(1);
    return out;
  }
  gzclose(job->file);
  job->file = nullptr;

  const auto& recs = reader->records();
  const int32_t* pos = reader->positions();
  const size_t n_pos = reader->n_positions();
  const R_xlen_t n = (R_xlen_t)recs.size();
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP r_names = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(out, 0, r_names);
  SEXP r_lengths = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 1, r_lengths);
  SEXP r_sites = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 2, r_sites);
  SEXP r_scanned = Rf_allocVector(LGLSXP, n);
  SET_VECTOR_ELT(out, 3, r_scanned);
  SEXP r_pos = Rf_allocVector(INTSXP, (R_xlen_t)n_pos);
  SET_VECTOR_ELT(out, 4, r_pos);
  for (R_xlen_t i = 0; i < n; ++i) {
    const std::string& nm = recs[(size_t)i].name;
    SET_STRING_ELT(r_names, i, Rf_mkCharLen(nm.data(), (int)nm.size()));
    REAL(r_lengths)[i] = (double)recs[(size_t)i].length;
    REAL(r_sites)[i] = (double)recs[(size_t)i].sites;
    LOGICAL(r_scanned)[i] = recs[(size_t)i].scanned;
  }
  if (n_pos) std::memcpy(INTEGER(r_pos), pos, n_pos * sizeof(int32_t));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, 5));
  const char* label_text[] = {"names", "lengths", "sites", "scanned", "positions"};
  for (int k = 0; k < 5; ++k) SET_STRING_ELT(labels, k, Rf_mkChar(label_text[k]));
  Rf_setAttrib(out, R_NamesSymbol, labels);
  // The sites are copied: free them now rather than at the next collection.
  R_SetExternalPtrAddr(owner, nullptr);
  release(job);
  UNPROTECT(3);
  return out;
}

// Sites of the motif in one sequence held as a single string (a chromosome of
// a DNAStringSet or BSgenome, as text). Counts first, then fills an integer
// vector of exactly that size.
extern "C" SEXP motif_sequence(SEXP sequence, SEXP motif) {
  const char* motif_text = single_string(motif, "motif");
  check_motif(motif_text);
  if (!Rf_isString(sequence) || XLENGTH(sequence) != 1 || STRING_ELT(sequence, 0) == NA_STRING) {
    Rf_error("motif_sites: a sequence must be a single string");
  }
  SEXP s = STRING_ELT(sequence, 0);
  const unsigned char* bytes = (const unsigned char*)CHAR(s);
  const size_t n = (size_t)XLENGTH(s);
  pattern* p = (pattern*)R_alloc(1, sizeof(pattern));
  new (p) pattern();
  tolvar::motif::compile(motif_text, std::strlen(motif_text), p);
  bool bad = false;
  constexpr size_t piece = (size_t)1 << 16;
  constexpr size_t pieces_per_check = 64;
  tolvar::motif::scan_state counting;
  int64_t found = 0;
  for (size_t at = 0, k = 1; at < n; at += piece, ++k) {
    const size_t len = n - at < piece ? n - at : piece;
    found += tolvar::motif::scan_run(*p, &counting, bytes + at, len, nullptr, &bad);
    if (k % pieces_per_check == 0) R_CheckUserInterrupt();
  }
  SEXP out = PROTECT(Rf_allocVector(INTSXP, (R_xlen_t)found));
  // The scan writes one value past its last site: pieces go through a
  // scratch buffer with that room.
  int32_t* scratch = (int32_t*)R_alloc(piece + 1, sizeof(int32_t));
  tolvar::motif::scan_state filling;
  int64_t written = 0;
  for (size_t at = 0, i = 1; at < n; at += piece, ++i) {
    const size_t len = n - at < piece ? n - at : piece;
    const int64_t k = tolvar::motif::scan_run(*p, &filling, bytes + at, len, scratch, &bad);
    if (k > found - written) Rf_error("motif_sites: the sequence changed while it was scanned");
    std::memcpy(INTEGER(out) + written, scratch, (size_t)k * sizeof(int32_t));
    written += k;
    if (i % pieces_per_check == 0) R_CheckUserInterrupt();
  }
  UNPROTECT(1);
  return out;
}
