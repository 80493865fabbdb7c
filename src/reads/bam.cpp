// Reading one chromosome of an indexed, coordinate-sorted BAM file. Every
// thread opens its own handle: htslib file handles are not shared across
// threads, and the index lets each one seek straight to its chromosome.
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/sam.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reads/reads.h"
#include "reads/windows.h"

namespace tolvar {
namespace reads {

struct bam_handle {
  htsFile* fp = nullptr;
  sam_hdr_t* hdr = nullptr;
  hts_idx_t* idx = nullptr;
  bam1_t* rec = nullptr;
};

void close_bam(bam_handle* h) {
  if (!h) return;
  if (h->rec) bam_destroy1(h->rec);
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

// Opens the file, its header and its index, or says what is wrong with them.
bam_handle* open_bam(const char* path, std::string& message) {
  bam_handle* h = new bam_handle();
  h->fp = hts_open(path, "r");
  if (!h->fp) {
    message = std::string(path) + ": cannot be opened";
    close_bam(h);
    return nullptr;
  }
  if (hts_get_format(h->fp)->format != bam) {
    message = std::string(path) + ": is not a BAM file";
    close_bam(h);
    return nullptr;
  }
  if (bgzf_check_EOF(h->fp->fp.bgzf) == 0) {
    message = std::string(path) + ": is truncated (its end-of-file marker is missing)";
    close_bam(h);
    return nullptr;
  }
  h->hdr = sam_hdr_read(h->fp);
  if (!h->hdr) {
    message = std::string(path) + ": its header cannot be read (corrupt BAM file)";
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
  h->idx = sam_index_load3(h->fp, path, nullptr, HTS_IDX_SILENT_FAIL);
  if (!h->idx) {
    message = std::string(path) +
              ": has no index; make one with `samtools index " + path +
              "` or `Rsamtools::indexBam(\"" + path + "\")`";
    close_bam(h);
    return nullptr;
  }
  h->rec = bam_init1();
  if (!h->rec) {
    message = std::string(path) + ": out of memory";
    close_bam(h);
    return nullptr;
  }
  return h;
}

constexpr uint16_t always_dropped = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FSUPPLEMENTARY;

}  // namespace

template <class Sink>
void read_bam_chromosome(bam_handle*& handle, const char* path, const layout& lay, int chr,
                         const options& opt, Sink& sink, const cancel_flag& cancel,
                         piece_result& result) {
  if (!handle) {
    handle = open_bam(path, result.message);
    if (!handle) return;
  }
  bam_handle& h = *handle;
  const char* name = lay.names[chr];
  int tid = sam_hdr_name2tid(h.hdr, name);
  if (tid < 0) {
    result.message = std::string(path) + ": has no chromosome \"" + name + "\" in its header";
    return;
  }
  sink.select(chr);
  // The index gives where the chromosome's records begin; from there they are
  // read in sequence until another chromosome starts, which spares the
  // iterator's per-record overlap test.
  hts_itr_t* itr = sam_itr_queryi(h.idx, tid, 0, HTS_POS_MAX);
  if (!itr) {
    result.message = std::string(path) + ": its index cannot be read for \"" + name + "\"";
    return;
  }
  bool any = itr->n_off > 0;
  uint64_t first_offset = any ? itr->off[0].u : 0;
  hts_itr_destroy(itr);
  if (!any) return;
  if (bgzf_seek(h.fp->fp.bgzf, int64_t(first_offset), SEEK_SET) < 0) {
    result.message = std::string(path) + ": is truncated or corrupt (its index points past its data)";
    return;
  }
  uint16_t drop = always_dropped | (opt.drop_duplicates ? BAM_FDUP : 0);
  dup_filter dups(opt.uniq, opt.uniq_five_prime);
  bam1_t* b = h.rec;
  int64_t last_pos = -1;
  double counted = 0;
  uint32_t until_check = 1u << 16;
  int ret;
  bool reached = false;
  BGZF* bgzf = h.fp->fp.bgzf;
  while ((ret = bam_read1(bgzf, b)) >= 0) {
    const bam1_core_t& c = b->core;
    if (c.tid != tid) {
      // Records of earlier chromosomes can precede the first one of this
      // chromosome in its first block; unplaced reads sort last (tid -1).
      if (!reached && c.tid >= 0 && c.tid < tid) continue;
      ret = -1;
      break;
    }
    reached = true;
    if (c.pos < last_pos) {
      result.message = std::string(path) + ": is not sorted by coordinate (at " +
                       describe_position(name, c.pos) + ")";
      break;
    }
    last_pos = c.pos;
    if (--until_check == 0) {
      until_check = 1u << 16;
      if (cancel.stop.load(std::memory_order_relaxed)) break;
    }
    if (c.flag & drop) continue;
    if (c.qual < opt.min_mapq) continue;
    int64_t start = c.pos, end;
    bool reverse;
    int64_t other = -1;
    bool fragment = false;
    if (opt.paired) {
      // A fragment is counted once, from its leftmost mate (read 1 when both
      // start at one base); its span is the template length.
      if ((c.flag & (BAM_FPAIRED | BAM_FPROPER_PAIR)) != (BAM_FPAIRED | BAM_FPROPER_PAIR)) continue;
      if (c.flag & BAM_FMUNMAP || c.mtid != c.tid) continue;
      if (c.pos > c.mpos || (c.pos == c.mpos && !(c.flag & BAM_FREAD1))) continue;
      int64_t tlen = c.isize < 0 ? -c.isize : c.isize;
      if (tlen == 0) continue;
      end = start + tlen;
      reverse = (c.flag & BAM_FREAD1) ? (c.flag & BAM_FREVERSE) != 0 : (c.flag & BAM_FMREVERSE) != 0;
      other = end;
      fragment = true;
    } else {
      end = bam_endpos(b);
      reverse = (c.flag & BAM_FREVERSE) != 0;
    }
    if (opt.uniq > 0) {
      int64_t five = reverse ? end - 1 : start;
      if (fragment && opt.uniq_five_prime && reverse) other = start;
      if (!dups.keep(start, five, other, reverse)) continue;
    }
    adjust(opt, start, end, reverse, fragment);
    if (sink.take(start, end, reverse)) counted += 1;
  }
  if (ret < -1 && result.message.empty()) {
    result.message = std::string(path) + ": is truncated or corrupt (a damaged record or block in \"" +
                     name + "\" after " + describe_position(name, last_pos < 0 ? 0 : last_pos) + ")";
  }
  result.counted = counted;
}

template void read_bam_chromosome<bin_sink>(bam_handle*&, const char*, const layout&, int,
                                            const options&, bin_sink&, const cancel_flag&,
                                            piece_result&);
template void read_bam_chromosome<window_sink>(bam_handle*&, const char*, const layout&, int,
                                               const options&, window_sink&, const cancel_flag&,
                                               piece_result&);

void count_bam_chromosome(bam_handle*& handle, const input_file& file, const layout& lay,
                          int chr, const options& opt, const cancel_flag& cancel,
                          piece_result& result) {
  bin_sink sink{file, lay, opt.rule};
  read_bam_chromosome(handle, file.path, lay, chr, opt, sink, cancel, result);
}

void free_bam_header(bam_header* h) noexcept {
  if (!h) return;
  for (int i = 0; i < h->n; ++i) std::free(h->names ? h->names[i] : nullptr);
  std::free(h->names);
  std::free(h->lengths);
  std::free(h);
}

bam_header* load_bam_header(const char* path, char* message, size_t message_size) noexcept {
  std::string why;
  bam_header* out = nullptr;
  try {
    bam_handle* h = open_bam(path, why);
    if (h) {
      int n = sam_hdr_nref(h->hdr);
      if (why.empty()) {
        out = static_cast<bam_header*>(std::calloc(1, sizeof(bam_header)));
        if (out) {
          out->n = n;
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
