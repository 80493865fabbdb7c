// Reading one chromosome of an indexed, coordinate-sorted BAM file. Every
// thread opens its own handle: htslib file handles are not shared across
// threads, and the index lets each one seek straight to its chromosome.
#include <htslib/bgzf.h>
#include <htslib/cram.h>
#include <htslib/faidx.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/sam.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "reads/bai_check.h"
#include "reads/qc.h"
#include "reads/reads.h"
#include "reads/windows.h"

namespace tolvar {
namespace reads {

// What a BAM file's index says of one of its chromosomes.
struct chromosome_index {
  bool readable = false;  // the index could be queried for it
  bool any = false;       // it lists blocks holding records of the chromosome
  uint64_t first = 0;     // the virtual offset of the first of them
  bool counted = false;   // the index counts the chromosome's records
  uint64_t records = 0;   // mapped and unmapped, as samtools index counts them
  // The BAI's linear index every `linear_step` bases (see bai_linear_index),
  // where a range of the chromosome is read from; null for a CSI.
  std::shared_ptr<const std::vector<uint64_t>> steps;
};

// A human genome's linear index in steps of 256 kb takes 95 kB.
constexpr int linear_step_shift = 18;

struct bam_handle {
  htsFile* fp = nullptr;
  sam_hdr_t* hdr = nullptr;
  hts_idx_t* idx = nullptr;  // a CRAM file's; a BAM file's becomes `chromosomes`
  // A chromosome's records are read from the first block the index gives on,
  // so that is all of a BAM index a handle keeps: the whole index takes
  // megabytes (the linear index of a human genome), and a handle is kept
  // open per thread and file.
  std::vector<chromosome_index> chromosomes;
  bam1_t* rec = nullptr;
  bool cram = false;
  bool eof_missing = false;  // no end-of-file marker: the file may be cut short
  faidx_t* fai = nullptr;  // the reference of a CRAM file
  std::string index;       // the index found beside the file
};

void close_bam(bam_handle* h) {
  if (!h) return;
  if (h->rec) bam_destroy1(h->rec);
  if (h->fai) fai_destroy(h->fai);
  if (h->idx) hts_idx_destroy(h->idx);
  if (h->hdr) sam_hdr_destroy(h->hdr);
  if (h->fp) hts_close(h->fp);
  delete h;
}

namespace {

std::string describe_position(const char* chr, int64_t pos) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ":%" PRId64, pos + 1);
  return std::string(chr) + buf;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The index next to a BAM file: "x.bam.bai", "x.bai", then the CSI forms;
// next to a CRAM file, "x.cram.crai" or "x.crai". The one found here is the
// one checked and handed to htslib, so that htslib never picks another.
// Empty when there is none.
std::string find_index(const std::string& path, bool cram) {
  std::string stem = path;
  size_t dot = stem.rfind('.');
  size_t slash = stem.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.resize(dot);
  std::vector<std::string> candidates;
  if (cram) {
    candidates = {path + ".crai", stem + ".crai"};
  } else {
    candidates = {path + ".bai", stem + ".bai", path + ".csi", stem + ".csi"};
  }
  for (const std::string& c : candidates) {
    if (c != path && exists(c)) return c;
  }
  return std::string();
}

// Words added to a message on an index that does not fit its file: an index
// written before its file was (re)made is the usual cause.
std::string index_age(const char* path, const std::string& index) {
  struct stat data, idx;
  if (stat(path, &data) == 0 && stat(index.c_str(), &idx) == 0 &&
      (idx.st_mtim.tv_sec < data.st_mtim.tv_sec ||
       (idx.st_mtim.tv_sec == data.st_mtim.tv_sec && idx.st_mtim.tv_nsec < data.st_mtim.tv_nsec))) {
    return "; the index is older than the file";
  }
  return std::string();
}

// Reads the whole index, inflating it when compressed (a CSI always is).
bool read_index_bytes(const std::string& index, std::vector<unsigned char>& bytes) {
  BGZF* fp = bgzf_open(index.c_str(), "r");
  if (!fp) return false;
  unsigned char buf[1 << 16];
  ssize_t n;
  while ((n = bgzf_read(fp, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  bool ok = n == 0;
  if (bgzf_close(fp) < 0) ok = false;
  return ok;
}

// Checks the index's structure against the header before htslib reads it:
// htslib 1.16 corrupts its heap on a damaged or cut-short index.
bool check_index(const char* path, const std::string& index, const sam_hdr_t* hdr,
                 std::string& message, std::vector<unsigned char>& bytes) {
  std::string remake = "; remake it with `samtools index " + std::string(path) + "`";
  if (!read_index_bytes(index, bytes)) {
    message = std::string(path) + ": its index \"" + index +
              "\" cannot be read (cut short or damaged)" + remake;
    return false;
  }
  struct stat st;
  index_expectation want{sam_hdr_nref(hdr), stat(path, &st) == 0 ? uint64_t(st.st_size) : 0};
  std::string why;
  bool csi = index.size() > 4 && index.compare(index.size() - 4, 4, ".csi") == 0;
  bool ok = csi ? check_csi(bytes.data(), bytes.size(), want, why)
                : check_bai(bytes.data(), bytes.size(), want, why);
  if (!ok && why.compare(0, 11, "points past") == 0) {
    message = std::string(path) + ": is truncated or corrupt, or its index \"" + index +
              "\" is another file's (the index " + why + index_age(path, index) + ")" + remake;
  } else if (!ok && why.compare(0, 14, "does not match") == 0) {
    message = std::string(path) + ": its index " + why + " (\"" + index + "\"" +
              index_age(path, index) + ")" + remake;
  } else if (!ok) {
    message = std::string(path) + ": its index \"" + index + "\" " + why + remake;
  }
  return ok;
}

// The index summaries of the BAM files opened so far, by file and index as
// they were then (path, size, modification time and inode of both): each
// thread opens every file it reads once, and checking and loading an index
// of a human genome (megabytes) costs tens of milliseconds, which a cohort of
// files on several threads would pay threads x files times. A file or index
// changed since gets a key of its own and is checked again.
struct index_key {
  std::string path, index;
  int64_t size, mtime_s, mtime_ns, ino, index_size, index_mtime_s, index_mtime_ns, index_ino;
  bool operator<(const index_key& o) const {
    return std::tie(path, index, size, mtime_s, mtime_ns, ino, index_size, index_mtime_s,
                    index_mtime_ns, index_ino) <
           std::tie(o.path, o.index, o.size, o.mtime_s, o.mtime_ns, o.ino, o.index_size,
                    o.index_mtime_s, o.index_mtime_ns, o.index_ino);
  }
};

std::mutex index_cache_mutex;
std::map<index_key, std::vector<chromosome_index>> index_cache;

bool make_index_key(const char* path, const std::string& index, index_key& key) {
  struct stat data, idx;
  if (stat(path, &data) != 0 || stat(index.c_str(), &idx) != 0) return false;
  key = index_key{path, index, int64_t(data.st_size), int64_t(data.st_mtim.tv_sec),
                  int64_t(data.st_mtim.tv_nsec), int64_t(data.st_ino), int64_t(idx.st_size),
                  int64_t(idx.st_mtim.tv_sec), int64_t(idx.st_mtim.tv_nsec), int64_t(idx.st_ino)};
  return true;
}

bool cached_index(const index_key& key, std::vector<chromosome_index>& out) {
  std::lock_guard<std::mutex> lock(index_cache_mutex);
  auto at = index_cache.find(key);
  if (at == index_cache.end()) return false;
  out = at->second;
  return true;
}

void cache_index(const index_key& key, const std::vector<chromosome_index>& table) {
  std::lock_guard<std::mutex> lock(index_cache_mutex);
  if (index_cache.size() >= 4096) index_cache.clear();
  index_cache[key] = table;
}

// The opened handle `h` given its record buffer; nullptr, with the handle
// closed, when there is no memory for it.
bam_handle* with_record(bam_handle* h, const char* path, std::string& message) {
  h->rec = bam_init1();
  if (!h->rec) {
    message = std::string(path) + ": out of memory";
    close_bam(h);
    return nullptr;
  }
  return h;
}

// Opens the file, its header and its index, or says what is wrong with them.
// A CRAM file is decoded against `reference`.
bam_handle* open_bam(const char* path, const char* reference, std::string& message) {
  bam_handle* h = new bam_handle();
  h->fp = hts_open(path, "r");
  if (!h->fp) {
    message = std::string(path) + ": cannot be opened";
    close_bam(h);
    return nullptr;
  }
  htsExactFormat format = hts_get_format(h->fp)->format;
  h->cram = format == cram;
  if (h->cram && !reference) {
    message = std::string(path) + ": is a CRAM file; give the FASTA file of the reference it was "
              "made with as `reference`";
    close_bam(h);
    return nullptr;
  }
  if (format != bam && !h->cram) {
    message = std::string(path) + ": is not a BAM file";
    close_bam(h);
    return nullptr;
  }
  if (h->cram) {
    // The reference's index is made here, on R's thread, when it is missing;
    // every sequence read is checked against it so that htslib never looks
    // for one in the REF_PATH cache or downloads it.
    h->fai = fai_load(reference);
    if (!h->fai) {
      message = std::string(path) + ": its reference \"" + reference +
                "\" cannot be read as a FASTA file (or indexed with `samtools faidx`)";
      close_bam(h);
      return nullptr;
    }
  }
  // Without its end-of-file marker a file may have lost its last blocks or
  // containers: it is read all the same (as htslib does), the caller warns,
  // and records cut short or missing from the index's tallies are errors.
  h->eof_missing = hts_check_EOF(h->fp) == 0;
  h->hdr = sam_hdr_read(h->fp);
  if (!h->hdr) {
    message = std::string(path) + ": its header cannot be read (corrupt " +
              (h->cram ? "CRAM" : "BAM") + " file)";
    close_bam(h);
    return nullptr;
  }
  // Set after the header is read: set before, htslib takes the reference's
  // lengths for the header's, and a wrong reference would go unnoticed.
  if (h->cram && hts_set_fai_filename(h->fp, reference) != 0) {
    message = std::string(path) + ": its reference \"" + reference + "\" cannot be read";
    close_bam(h);
    return nullptr;
  }
  kstring_t so = KS_INITIALIZE;
  if (sam_hdr_find_tag_hd(h->hdr, "SO", &so) == 0 && so.s &&
      (std::strcmp(so.s, "unsorted") == 0 || std::strcmp(so.s, "queryname") == 0)) {
    message = std::string(path) + ": is not sorted by coordinate (its header says SO:" + so.s +
              "); sort it with `samtools sort`";
    ks_free(&so);
    close_bam(h);
    return nullptr;
  }
  ks_free(&so);
  std::string& index = h->index;
  index = find_index(path, h->cram);
  index_key key;
  const bool keyed = !h->cram && !index.empty() && make_index_key(path, index, key);
  if (keyed && cached_index(key, h->chromosomes) &&
      h->chromosomes.size() == size_t(std::max(0, sam_hdr_nref(h->hdr)))) {
    return with_record(h, path, message);
  }
  h->chromosomes.clear();
  std::vector<unsigned char> index_bytes;
  if (!h->cram && !index.empty() && !check_index(path, index, h->hdr, message, index_bytes)) {
    close_bam(h);
    return nullptr;
  }
  // A BAI (checked above) says all a handle keeps itself: htslib's loading
  // of it and its query of every chromosome took 45 ms a file of 2 M reads.
  // A CSI, or a BAI without the pseudo-bins of read counts, goes through
  // htslib.
  std::vector<bai_reference> refs;
  bool summed = !h->cram && !index.empty() &&
                bai_summary(index_bytes.data(), index_bytes.size(), sam_hdr_nref(h->hdr),
                            linear_step_shift, refs);
  for (size_t i = 0; summed && i < refs.size(); ++i) summed = refs[i].meta || !refs[i].any;
  std::vector<unsigned char>().swap(index_bytes);
  if (summed) {
    h->chromosomes.resize(refs.size());
    for (size_t tid = 0; tid < refs.size(); ++tid) {
      chromosome_index& c = h->chromosomes[tid];
      const bai_reference& r = refs[tid];
      c.readable = true;
      c.any = r.any;
      c.first = r.first;
      c.counted = r.meta;
      c.records = r.mapped + r.unmapped;
      if (r.any) c.steps = std::make_shared<const std::vector<uint64_t>>(std::move(refs[tid].steps));
    }
    if (keyed) cache_index(key, h->chromosomes);
    return with_record(h, path, message);
  }
  if (!index.empty()) {
    h->idx = sam_index_load3(h->fp, path, index.c_str(), HTS_IDX_SILENT_FAIL);
  }
  if (!h->idx && !index.empty()) {
    message = std::string(path) + ": its index \"" + index + "\" cannot be read; remake it with `samtools index " +
              path + "`";
    close_bam(h);
    return nullptr;
  }
  if (!h->idx) {
    message = std::string(path) +
              ": has no index; make one with `samtools index " + path +
              "` or `Rsamtools::indexBam(\"" + path + "\")`";
    close_bam(h);
    return nullptr;
  }
  if (!h->cram) {
    int n_ref = sam_hdr_nref(h->hdr);
    h->chromosomes.resize(size_t(n_ref > 0 ? n_ref : 0));
    for (int tid = 0; tid < n_ref; ++tid) {
      chromosome_index& c = h->chromosomes[size_t(tid)];
      hts_itr_t* itr = sam_itr_queryi(h->idx, tid, 0, HTS_POS_MAX);
      if (itr) {
        c.readable = true;
        c.any = itr->n_off > 0;
        if (c.any) c.first = itr->off[0].u;
        hts_itr_destroy(itr);
      }
      uint64_t mapped, unmapped;
      if (hts_idx_get_stat(h->idx, tid, &mapped, &unmapped) == 0) {
        c.counted = true;
        c.records = mapped + unmapped;
      }
      if (size_t(tid) < refs.size() && c.any)
        c.steps = std::make_shared<const std::vector<uint64_t>>(std::move(refs[size_t(tid)].steps));
    }
    hts_idx_destroy(h->idx);
    h->idx = nullptr;
    if (keyed) cache_index(key, h->chromosomes);
  }
  return with_record(h, path, message);
}

// One line of a CRAM index: a slice's reference id, first aligned base
// (1-based) and span, the byte offset of its container, its offset within the
// container's data and its size.
struct crai_entry {
  int64_t ref, start, span, container, slice, size;
};

bool read_crai(const std::string& index, std::vector<crai_entry>& entries) {
  BGZF* fp = bgzf_open(index.c_str(), "r");
  if (!fp) return false;
  kstring_t line = KS_INITIALIZE;
  bool ok = true;
  int ret;
  while ((ret = bgzf_getline(fp, '\n', &line)) >= 0) {
    if (line.l == 0) continue;
    crai_entry e;
    char* p = line.s;
    int64_t* field[] = {&e.ref, &e.start, &e.span, &e.container, &e.slice, &e.size};
    for (int64_t* f : field) {
      char* end;
      *f = std::strtoll(p, &end, 10);
      if (end == p) ok = false;
      p = end;
    }
    if (!ok) break;
    entries.push_back(e);
  }
  if (ret < -1) ok = false;
  ks_free(&line);
  if (bgzf_close(fp) < 0) ok = false;
  return ok;
}

// Whether the slice an index line names is there: a container at its offset
// that lists the slice, whose header gives the line's reference (or several,
// a multi-reference slice) and, for one reference, its first base and span.
bool crai_slice_matches(cram_fd* fd, const crai_entry& e) {
  if (cram_seek(fd, off_t(e.container), SEEK_SET) != 0) return false;
  cram_container* c = cram_read_container(fd);
  if (!c) return false;
  int32_t n_landmarks = 0;
  int32_t* landmarks = cram_container_get_landmarks(c, &n_landmarks);
  bool listed = false;
  for (int32_t k = 0; k < n_landmarks; ++k) listed = listed || landmarks[k] == e.slice;
  cram_free_container(c);
  if (!listed) return false;
  off_t data = htell(cram_fd_get_fp(fd));
  if (data < 0 || cram_seek(fd, data + off_t(e.slice), SEEK_SET) != 0) return false;
  cram_block* b = cram_read_block(fd);
  if (!b) return false;
  cram_block_slice_hdr* sh = cram_decode_slice_header(fd, b);
  cram_free_block(b);
  if (!sh) return false;
  int ref = 0;
  hts_pos_t start = 0, span = 0;
  cram_slice_hdr_get_coords(sh, &ref, &start, &span);
  cram_free_slice_header(sh);
  if (ref == -2) return e.ref >= -1;
  return ref == e.ref && (ref < 0 || (start == e.start && span == e.span));
}

// A CRAM index says where each reference's slices are, and htslib trusts it:
// an index of another file, or of this file before it was rewritten, makes
// a chromosome's reads silently vanish. Every line must point within the file
// and name known references; the first and last slice of every reference are
// read and compared with their lines. Leaves `h`'s file at an arbitrary place.
bool check_cram_index(const char* path, bam_handle& h, std::string& message) {
  std::string remake = "; remake it with `samtools index " + std::string(path) + "`";
  std::vector<crai_entry> entries;
  if (!read_crai(h.index, entries)) {
    message = std::string(path) + ": its index \"" + h.index + "\" cannot be read (cut short or damaged)" +
              remake;
    return false;
  }
  struct stat st;
  const int64_t size = stat(path, &st) == 0 ? int64_t(st.st_size) : INT64_MAX;
  const int64_t n_ref = sam_hdr_nref(h.hdr);
  std::vector<int64_t> first(size_t(n_ref) + 1, -1), last(size_t(n_ref) + 1, -1);
  for (size_t i = 0; i < entries.size(); ++i) {
    const crai_entry& e = entries[i];
    if (e.ref < -1 || e.ref >= n_ref || e.container < 0 || e.slice < 0 || e.size < 0) {
      message = std::string(path) + ": its index \"" + h.index + "\" is damaged or was made for another file" +
                (index_age(path, h.index).empty() ? std::string() : " (" + index_age(path, h.index).substr(2) + ")") +
                remake;
      return false;
    }
    if (e.container > size - e.slice - e.size) {
      message = std::string(path) + ": is truncated, or its index \"" + h.index +
                "\" is another file's (the index lists slices past the file's end" +
                index_age(path, h.index) + ")" + remake;
      return false;
    }
    size_t r = size_t(e.ref + 1);
    if (first[r] < 0) first[r] = int64_t(i);
    last[r] = int64_t(i);
  }
  cram_fd* fd = h.fp->fp.cram;
  for (size_t r = 0; r < first.size(); ++r) {
    for (int64_t i : {first[r], last[r]}) {
      if (i < 0 || crai_slice_matches(fd, entries[size_t(i)])) continue;
      message = std::string(path) + ": its index \"" + h.index + "\" does not match it (the slices it lists for \"" +
                (r == 0 ? std::string("*") : std::string(sam_hdr_tid2name(h.hdr, int(r - 1)))) +
                "\" are not there" + index_age(path, h.index) + ")" + remake;
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

bool reference_has(const bam_handle& h, const input_file& file, const char* name, int64_t length,
                   std::string& message) {
  if (!faidx_has_seq(h.fai, name)) {
    message = std::string(file.path) + ": its reference \"" + file.reference +
              "\" has no sequence \"" + name + "\"";
    return false;
  }
  int64_t have = faidx_seq_len(h.fai, name);
  if (have != length) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "\" is %" PRId64 " bases there and %" PRId64 " in the file's header",
                  have, length);
    message = std::string(file.path) + ": its reference \"" + file.reference + "\" is not the one it was made with: \"" +
              name + buf;
    return false;
  }
  return true;
}

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The fields of a BAM record that the readers use, from its bytes after the
// block size (`len` of them), with its end as bam_endpos gives it. False for
// whatever bam_read1 would refuse, fix or change (a CIGAR held in the CG
// tag, a name without its nul, query lengths that disagree): htslib reads
// those.
inline bool parse_record(const uint8_t* r, uint32_t len, bam1_core_t& c, int64_t& end) {
  if (len < 32) return false;
  const uint32_t bin_mq_nl = le32(r + 8), flag_nc = le32(r + 12);
  c.tid = int32_t(le32(r));
  c.pos = int32_t(le32(r + 4));
  c.bin = uint16_t(bin_mq_nl >> 16);
  c.qual = uint8_t(bin_mq_nl >> 8);
  c.l_qname = uint16_t(bin_mq_nl & 0xff);
  c.flag = uint16_t(flag_nc >> 16);
  c.n_cigar = flag_nc & 0xffff;
  c.l_qseq = int32_t(le32(r + 16));
  c.mtid = int32_t(le32(r + 20));
  c.mpos = int32_t(le32(r + 24));
  c.isize = int32_t(le32(r + 28));
  if (c.l_qseq < 0 || c.l_qname < 1) return false;
  const uint64_t need = (uint64_t(c.n_cigar) << 2) + c.l_qname + ((uint64_t(c.l_qseq) + 1) >> 1) +
                        uint64_t(c.l_qseq);
  if (need > uint64_t(len) - 32 || r[32 + c.l_qname - 1] != 0) return false;
  const uint8_t* cigar = r + 32 + c.l_qname;
  if (c.n_cigar > 0 && c.tid >= 0 && c.pos >= 0) {
    uint32_t op0 = le32(cigar);
    if ((op0 & 0xf) == BAM_CSOFT_CLIP && int64_t(op0 >> 4) == int64_t(c.l_qseq)) return false;
  }
  int64_t rlen = 0, qlen = 0;
  for (uint32_t k = 0; k < c.n_cigar; ++k) {
    uint32_t op = le32(cigar + 4 * k);
    int type = bam_cigar_type(op & 0xf);
    if (type & 2) rlen += op >> 4;
    if (type & 1) qlen += op >> 4;
  }
  if (c.n_cigar > 0 && c.l_qseq > 0 && !(c.flag & BAM_FUNMAP) && qlen != c.l_qseq) return false;
  end = (!(c.flag & BAM_FUNMAP) && c.n_cigar > 0) ? c.pos + rlen : c.pos + 1;
  return true;
}

// Reads the records of one chromosome's run, in file order. A BAM file is
// read from the first block the index gives for the chromosome; a CRAM file
// through the iterator, as its containers have no block offsets to seek to.
// With `raw`, a BAM record is taken where it lies in its decompressed block,
// its fixed fields and its end alone (as bam_read1 would give them), and its
// variable part is neither copied nor walked but for its CIGAR: htslib's
// copying took a quarter of the counting's time. A record across two
// blocks is gathered first; one parse_record leaves to htslib is read again
// by bam_read1. `end` is bam_endpos of the record read.
struct record_source {
  bam_handle& h;
  hts_itr_t* itr = nullptr;  // CRAM only
  bool raw = false;
  int64_t end = 0;
  std::vector<uint8_t> across;

  int next(bam1_t* b) {
    int r;
    if (h.cram) {
      r = sam_itr_next(h.fp, itr, b);
    } else if (raw) {
      return next_raw(b);
    } else {
      r = bam_read1(h.fp->fp.bgzf, b);
    }
    if (r >= 0) end = bam_endpos(b);
    return r;
  }

  int next_raw(bam1_t* b) {
    BGZF* fp = h.fp->fp.bgzf;
    const int64_t at = bgzf_tell(fp);
    if (fp->block_offset >= fp->block_length) {
      if (bgzf_read_block(fp) != 0) return -2;
      if (fp->block_length == 0) return -1;
    }
    const uint8_t* p = static_cast<const uint8_t*>(fp->uncompressed_block) + fp->block_offset;
    const int avail = fp->block_length - fp->block_offset;
    const uint8_t* record;
    uint32_t len = avail >= 4 ? le32(p) : 0;
    if (avail >= 4 && len <= uint32_t(avail - 4)) {
      // What bgzf_read does when it hands out these bytes.
      record = p + 4;
      fp->block_offset += int(4 + len);
      fp->uncompressed_address += 4 + int64_t(len);
    } else {
      uint8_t size[4];
      ssize_t got = bgzf_read(fp, size, 4);
      if (got == 0) return -1;
      if (got != 4) return -2;
      len = le32(size);
      if (len < 32) return -4;
      across.resize(len);
      if (bgzf_read(fp, across.data(), len) != ssize_t(len)) return -4;
      record = across.data();
    }
    if (parse_record(record, len, b->core, end)) return int(4 + len);
    if (bgzf_seek(fp, at, SEEK_SET) < 0) return -2;
    int r = bam_read1(fp, b);
    if (r >= 0) end = bam_endpos(b);
    return r;
  }
};

// Whether a sink looks at a record's aligned blocks (its CIGAR), which the
// raw reading leaves unread: a sink that counts them (the quality control's)
// sees the CIGAR of each single read before the read itself.
template <class Sink>
constexpr auto wants_blocks(int) -> decltype(std::declval<Sink&>().blocks(nullptr, 0, false), bool()) {
  return true;
}
template <class Sink>
constexpr bool wants_blocks(long) {
  return false;
}

// What bam_read1 leaves unchecked (sam_read1 and samtools check some of it):
// reference ids within the header, positions that a placed record can have.
// The position is checked against `length` on the chromosome being read only:
// the records of others are not counted here. Cheap, for every record.
inline bool record_sound(const bam1_core_t& c, int n_targets, int tid, int64_t length) {
  if (uint32_t(c.tid + 1) > uint32_t(n_targets) || uint32_t(c.mtid + 1) > uint32_t(n_targets) ||
      c.pos < -1) {
    return false;
  }
  return c.tid != tid || (c.flag & BAM_FUNMAP) || (c.pos >= 0 && c.pos < length);
}

// What is wrong with a record that is not sound.
std::string record_fault(const bam1_core_t& c, int n_targets, const sam_hdr_t* hdr) {
  char buf[200];
  if (c.tid < -1 || c.tid >= n_targets) {
    std::snprintf(buf, sizeof buf, "has reference id %d, which is not in its header (0 to %d)",
                  int(c.tid), n_targets - 1);
    return buf;
  }
  if (c.mtid < -1 || c.mtid >= n_targets) {
    std::snprintf(buf, sizeof buf,
                  "has a mate reference id %d, which is not in its header (0 to %d)",
                  int(c.mtid), n_targets - 1);
    return buf;
  }
  if (c.pos < -1) {
    std::snprintf(buf, sizeof buf, "has the position %" PRId64, int64_t(c.pos) + 1);
    return buf;
  }
  if (c.tid >= 0 && !(c.flag & BAM_FUNMAP)) {
    int64_t len = sam_hdr_tid2len(hdr, c.tid);
    if (c.pos < 0 || c.pos >= len) {
      std::snprintf(buf, sizeof buf,
                    "is aligned at position %" PRId64 ", outside \"%s\" (length %" PRId64 ")",
                    int64_t(c.pos) + 1, sam_hdr_tid2name(hdr, c.tid), len);
      return buf;
    }
  }
  return std::string();
}

// The file's id of layout chromosome `chr`, and its name there: the file may
// spell it otherwise, and then its own spelling is used, also to find it in a
// CRAM file's reference. -1 when it has none.
int chromosome_tid(const bam_handle& h, const layout& lay, int chr, const char*& name) {
  name = lay.names[chr];
  int tid = sam_hdr_name2tid(h.hdr, name);
  for (int a = 0; tid < 0 && a < lay.n_alias; ++a) {
    if (lay.alias_chr[a] != chr) continue;
    tid = sam_hdr_name2tid(h.hdr, lay.alias_names[a]);
    if (tid >= 0) name = lay.alias_names[a];
  }
  return tid;
}

// samtools index counts every chromosome's records: fewer read means the run
// ended early, on a record that sorts elsewhere. `last` says where the
// reading stopped (empty: not known).
std::string count_fault(const bam_handle& h, const char* path, const char* name,
                        const chromosome_index& ci, uint64_t records, const std::string& last) {
  if (h.cram || !ci.counted || ci.records == records) return std::string();
  const uint64_t mapped = ci.records, unmapped = 0;
  char buf[160];
  if (h.eof_missing && records < mapped + unmapped) {
    // The file ends early: its last blocks are gone with their records.
    std::snprintf(buf, sizeof buf,
                  ": is truncated (its end-of-file marker is missing, and of the %" PRIu64
                  " records its index counts on \"%s\" only %" PRIu64 " are there",
                  mapped + unmapped, name, records);
    return std::string(path) + buf + (last.empty() ? ")" : ", the last " + last + ")");
  }
  std::snprintf(buf, sizeof buf,
                ": its index counts %" PRIu64 " records on \"%s\" but %" PRIu64
                " were read before another chromosome began",
                mapped + unmapped, name, records);
  return std::string(path) + buf + (last.empty() ? "" : " " + last) +
         " (a damaged file, or an index made for another file)";
}

}  // namespace

std::string record_total_fault(bam_handle* handle, const input_file& file, const layout& lay,
                               int chr, uint64_t records) {
  if (!handle) return std::string();
  const char* name;
  int tid = chromosome_tid(*handle, lay, chr, name);
  if (tid < 0 || handle->cram) return std::string();
  return count_fault(*handle, file.path, name, handle->chromosomes[size_t(tid)], records,
                     std::string());
}

template <class Sink>
void read_bam_range(bam_handle*& handle, const input_file& file, const layout& lay, int chr,
                    const bam_range& range, const options& opt, Sink& sink,
                    const cancel_flag& cancel, piece_result& result) {
  if (!handle) {
    handle = open_bam(file.path, file.reference, result.message);
    if (!handle) return;
  }
  bam_handle& h = *handle;
  const char* name;
  int tid = chromosome_tid(h, lay, chr, name);
  if (tid < 0) {
    result.message = std::string(file.path) + ": has no chromosome \"" + name + "\" in its header";
    return;
  }
  int64_t chr_length = sam_hdr_tid2len(h.hdr, tid);
  if (h.cram && !reference_has(h, file, name, chr_length, result.message)) return;
  int n_targets = sam_hdr_nref(h.hdr);
  sink.select(chr);
  record_source src{h};
  // In place only from a plain BGZF stream: no decompression threads, and
  // little-endian like every machine this runs on.
  src.raw = !h.cram && !wants_blocks<Sink>(0) && !h.fp->fp.bgzf->mt && h.fp->fp.bgzf->is_compressed &&
            !h.fp->fp.bgzf->is_be;
  const chromosome_index* ci = h.cram ? nullptr : &h.chromosomes[size_t(tid)];
  const int64_t from = range.from, to = range.to;
  hts_itr_t* itr = h.cram ? sam_itr_queryi(h.idx, tid, from > 0 ? from : 0,
                                           to < HTS_POS_MAX ? to : HTS_POS_MAX)
                          : nullptr;
  if (h.cram ? !itr : !ci->readable) {
    result.message = std::string(file.path) + ": its index cannot be read for \"" + name + "\"";
    return;
  }
  // A CRAM iterator finds its containers itself and lists no offsets.
  if (!h.cram && !ci->any) return;
  if (h.cram) {
    src.itr = itr;
  } else {
    // A range from inside the chromosome starts at the linear index's point
    // at or before it (never before the chromosome's first record: an index
    // may leave windows without records at 0).
    uint64_t at = ci->first;
    if (from > 0 && ci->steps && !ci->steps->empty()) {
      size_t i = std::min(size_t(from >> linear_step_shift), ci->steps->size() - 1);
      at = std::max(at, (*ci->steps)[i]);
    }
    if (bgzf_seek(h.fp->fp.bgzf, int64_t(at), SEEK_SET) < 0) {
      result.message = std::string(file.path) + ": is truncated or corrupt (its index points past its data)";
      return;
    }
  }
  const uint32_t drop = flag_unmapped | opt.flags_exclude | (opt.drop_duplicates ? BAM_FDUP : 0);
  double span = 0, pair_records = 0;
  double dropped[n_pair_reasons] = {0, 0, 0, 0, 0};
  dup_filter dups(opt.uniq, opt.uniq_five_prime);
  bam1_t* b = h.rec;
  int64_t last_pos = -1;
  double counted = 0;
  uint64_t records = 0;  // of this chromosome, filtered or not
  uint32_t until_check = 1u << 16;
  int ret;
  bool reached = false;
  bool stopped = false;
  auto where = [&]() {
    return reached ? "after " + describe_position(name, last_pos) : "at the start of \"" + std::string(name) + "\"";
  };
  while ((ret = src.next(b)) >= 0) {
    const bam1_core_t& c = b->core;
    if (!record_sound(c, n_targets, tid, chr_length)) {
      result.message = std::string(file.path) + ": a record " + where() + " " +
                       record_fault(c, n_targets, h.hdr);
      break;
    }
    if (c.tid != tid) {
      // Records of earlier chromosomes can precede the first one of this
      // chromosome in its first block; unplaced reads sort last (tid -1).
      if (!reached && c.tid >= 0 && c.tid < tid) continue;
      if (reached && c.tid >= 0 && c.tid < tid) {
        result.message = std::string(file.path) + ": a record of \"" + sam_hdr_tid2name(h.hdr, c.tid) +
                         "\" comes " + where() + " (not sorted by coordinate, or damaged)";
        break;
      }
      // The run ends here; a record of this chromosome right after it would
      // mean one misplaced record cut the run short.
      int peek = src.next(b);
      if (peek >= 0 && b->core.tid == tid) {
        result.message = std::string(file.path) + ": a record " + where() +
                         " belongs to another chromosome, and the records of \"" + name +
                         "\" go on after it (not sorted by coordinate, or damaged)";
        break;
      }
      ret = peek < -1 ? peek : -1;
      break;
    }
    // A range from inside the chromosome starts amid the records before it.
    if (!reached && c.pos < from) continue;
    // The first record after the range ends it; the next range reads it.
    if (c.pos >= to) {
      ret = -1;
      break;
    }
    reached = true;
    ++records;
    if (c.pos < last_pos) {
      result.message = std::string(file.path) + ": is not sorted by coordinate (at " +
                       describe_position(name, c.pos) + ")";
      break;
    }
    last_pos = c.pos;
    if (--until_check == 0) {
      until_check = 1u << 16;
      if (cancel.stop.load(std::memory_order_relaxed)) {
        stopped = true;
        break;
      }
    }
    if (c.flag & drop) continue;
    if ((c.flag & opt.flags_include) != opt.flags_include) continue;
    if (c.qual < opt.min_mapq) continue;
    int64_t start = c.pos, end;
    bool reverse;
    int64_t other = -1;
    bool fragment = false;
    int64_t read_length = 0;  // the aligned length centring keeps; only then needed
    int reason = -1;
    bool tally = false;
    if (opt.paired) {
      // A fragment is counted once, from its leftmost mate (read 1 when both
      // start at one base); its span is the template length. Pairs that give
      // no fragment are tallied once, at one record of the pair.
      const bool leftmost = c.pos < c.mpos || (c.pos == c.mpos && (c.flag & BAM_FREAD1));
      if (!(c.flag & BAM_FPAIRED)) {
        reason = not_paired;
        tally = true;
      } else {
        pair_records += 1;
        if (c.flag & BAM_FMUNMAP) {
          reason = mate_unmapped;
          tally = true;
        } else if (c.mtid != c.tid) {
          reason = other_chromosome;
          tally = (c.flag & BAM_FREAD1) != 0;
        } else if (!(c.flag & BAM_FPROPER_PAIR) || c.isize == 0) {
          reason = improper;
          tally = leftmost;
        } else if (!leftmost) {
          continue;
        }
      }
      if (reason < 0) {
        int64_t tlen = c.isize < 0 ? -int64_t(c.isize) : int64_t(c.isize);
        if (tlen < opt.min_fragment || tlen > opt.max_fragment) {
          dropped[fragment_length] += 1;
          continue;
        }
        if (opt.centre_reads) read_length = src.end - start;
        end = start + tlen;
        reverse = (c.flag & BAM_FREAD1) ? (c.flag & BAM_FREVERSE) != 0 : (c.flag & BAM_FMREVERSE) != 0;
        other = end;
        fragment = true;
      } else if (!opt.unpaired_single) {
        if (tally) dropped[reason] += 1;
        continue;
      }
    }
    if (!fragment) {
      end = src.end;
      reverse = (c.flag & BAM_FREVERSE) != 0;
      read_length = end - start;
    }
    if (!strand_kept(opt, reverse)) continue;
    if (opt.uniq > 0) {
      int64_t five = reverse ? end - 1 : start;
      if (fragment && opt.uniq_five_prime && reverse) other = start;
      if (!dups.keep(start, five, other, reverse)) continue;
    }
    const int64_t length = fragment || opt.extend == 0 ? end - start : opt.extend;
    if (!adjust(opt, start, end, reverse, fragment, read_length)) continue;
    if constexpr (wants_blocks<Sink>(0)) sink.blocks(bam_get_cigar(b), b->core.n_cigar, fragment);
    if (sink.take(start, end, reverse)) {
      counted += 1;
      span += double(length);
    }
  }
  if (src.itr) hts_itr_destroy(src.itr);
  if (ret < -1 && result.message.empty()) {
    result.message = std::string(file.path) + ": is truncated or corrupt (a damaged record or block in \"" +
                     name + "\" " + where() + ")";
    if (h.cram) result.message += ", or \"" + std::string(file.reference) + "\" is not its reference";
  }
  if (range.records) {
    *range.records = records;
  } else if (result.message.empty() && !stopped && !h.cram) {
    result.message = count_fault(h, file.path, name, *ci, records, where());
  }
  result.counted = counted;
  result.span = span;
  result.pair_records = pair_records;
  for (int k = 0; k < n_pair_reasons; ++k) result.dropped[k] = dropped[k];
}

template <class Sink>
void read_bam_chromosome(bam_handle*& handle, const input_file& file, const layout& lay, int chr,
                         const options& opt, Sink& sink, const cancel_flag& cancel,
                         piece_result& result) {
  read_bam_range(handle, file, lay, chr, bam_range(), opt, sink, cancel, result);
}

template void read_bam_range<window_sink>(bam_handle*&, const input_file&, const layout&, int,
                                          const bam_range&, const options&, window_sink&,
                                          const cancel_flag&, piece_result&);
template void read_bam_chromosome<bin_sink>(bam_handle*&, const input_file&, const layout&, int,
                                            const options&, bin_sink&, const cancel_flag&,
                                            piece_result&);
template void read_bam_chromosome<window_sink>(bam_handle*&, const input_file&, const layout&, int,
                                               const options&, window_sink&, const cancel_flag&,
                                               piece_result&);
template void read_bam_chromosome<qc_sink>(bam_handle*&, const input_file&, const layout&, int,
                                           const options&, qc_sink&, const cancel_flag&,
                                           piece_result&);

void count_bam_chromosome(bam_handle*& handle, const input_file& file, const layout& lay,
                          int chr, const options& opt, const cancel_flag& cancel,
                          piece_result& result) {
  bin_sink sink{file, lay, opt.rule};
  read_bam_chromosome(handle, file, lay, chr, opt, sink, cancel, result);
}

void free_bam_header(bam_header* h) noexcept {
  if (!h) return;
  for (int i = 0; i < h->n; ++i) std::free(h->names ? h->names[i] : nullptr);
  std::free(h->names);
  std::free(h->lengths);
  std::free(h);
}

bam_header* load_bam_header(const char* path, const char* reference, char* message,
                            size_t message_size) noexcept {
  std::string why;
  bam_header* out = nullptr;
  try {
    bam_handle* h = open_bam(path, reference, why);
    if (h && h->cram) check_cram_index(path, *h, why);
    if (h) {
      int n = sam_hdr_nref(h->hdr);
      if (why.empty()) {
        out = static_cast<bam_header*>(std::calloc(1, sizeof(bam_header)));
        if (out) {
          out->n = n;
          out->eof_missing = h->eof_missing;
          out->names = static_cast<char**>(std::calloc(n > 0 ? n : 1, sizeof(char*)));
          out->lengths = static_cast<int64_t*>(std::calloc(n > 0 ? n : 1, sizeof(int64_t)));
          bool ok = out->names && out->lengths;
          for (int i = 0; ok && i < n; ++i) {
            const char* name = sam_hdr_tid2name(h->hdr, i);
            out->names[i] = strdup(name ? name : "");
            out->lengths[i] = sam_hdr_tid2len(h->hdr, i);
            ok = out->names[i] != nullptr;
          }
          if (!ok) {
            free_bam_header(out);
            out = nullptr;
          }
        }
        if (!out) why = std::string(path) + ": out of memory reading its header";
      }
      close_bam(h);
    }
  } catch (...) {
    free_bam_header(out);
    out = nullptr;
    why = std::string(path) + ": out of memory reading its header";
  }
  if (!out && message_size) {
    size_t n = std::min(why.size(), message_size - 1);
    std::memcpy(message, why.data(), n);
    message[n] = '\0';
  }
  return out;
}

}  // namespace reads
}  // namespace tolvar
