#include <htslib/bgzf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/pool.h"
#include "tracks/number_text.h"
#include "tracks/tracks.h"

namespace tolvar {
namespace tracks {

namespace {

constexpr int64_t chunk_rows = 1 << 16;

// The empty block that ends every bgzip file (htslib's EOF marker).
const unsigned char bgzf_eof[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 0x42, 0x43,
                                    0x02, 0, 0x1b, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// One chunk's text and, for bgzip, its compressed blocks. Buffers are kept
// from batch to batch and grow as needed.
struct slot {
  char* text;
  size_t text_used;
  size_t text_cap;
  unsigned char* packed;
  size_t packed_used;
  size_t packed_cap;
  bool failed;  // out of memory or a compression error
};

struct batch {
  const track_rows* rows;
  bool gzip;
  size_t longest_name;
  int64_t first_chunk;
  int64_t n_chunks;
  slot* slots;
  // Rows at which the chunks start, and the end, for rows read from a table:
  // a chunk holds chunk_rows lines written, whatever the rows left out in
  // between, so that the bgzip blocks fall where they fall for the same
  // intervals given one by one. Null for fixed chunks of rows.
  const int64_t* bounds;
};

bool reserve(char** buf, size_t* cap, size_t used, size_t need) {
  if (*cap - used >= need) return true;
  size_t want = std::max(*cap * 2, used + need);
  char* p = static_cast<char*>(std::realloc(*buf, want));
  if (!p) return false;
  *buf = p;
  *cap = want;
  return true;
}

// The chromosome of bin `row`: the last j with first_bin[j] <= row.
int chromosome_of_bin(const track_rows& r, int64_t row) {
  const int64_t* at = std::upper_bound(r.first_bin, r.first_bin + r.n_chr + 1, row);
  return int(at - r.first_bin) - 1;
}

void format_chunk(batch* b, slot* s, int64_t chunk) {
  const track_rows& r = *b->rows;
  int64_t from = b->bounds ? b->bounds[chunk] : chunk * chunk_rows;
  int64_t to = b->bounds ? b->bounds[chunk + 1] : std::min(r.n, from + chunk_rows);
  s->text_used = 0;
  s->packed_used = 0;
  s->failed = false;
  // Name, three tabs, two coordinates of at most 20 digits, the value and
  // the newline.
  const size_t line_max = b->longest_name + 3 + 2 * 21 + number_text_max + 1;
  int j = r.bin_size > 0 ? chromosome_of_bin(r, from) : 0;
  for (int64_t i = from; i < to; ++i) {
    double v = r.value[i];
    if (std::isnan(v)) continue;
    int64_t start0, end;
    if (r.bin_size > 0) {
      while (i >= r.first_bin[j + 1]) ++j;
      start0 = (i - r.first_bin[j]) * r.bin_size;
      end = std::min(start0 + r.bin_size, r.chr_lengths[j]);
    } else if (!interval_of(r, i, &j, &start0, &end)) {
      continue;
    }
    if (!reserve(&s->text, &s->text_cap, s->text_used, line_max)) {
      s->failed = true;
      return;
    }
    char* p = s->text + s->text_used;
    std::memcpy(p, r.chr_names[j], r.name_len[j]);
    p += r.name_len[j];
    *p++ = '\t';
    p += format_whole(start0, p);
    *p++ = '\t';
    p += format_whole(end, p);
    *p++ = '\t';
    p += format_score(v, p);
    *p++ = '\n';
    s->text_used = size_t(p - s->text);
  }
  if (!b->gzip) return;
  size_t blocks = (s->text_used + BGZF_BLOCK_SIZE - 1) / BGZF_BLOCK_SIZE;
  char* packed = reinterpret_cast<char*>(s->packed);
  if (!reserve(&packed, &s->packed_cap, 0, blocks * BGZF_MAX_BLOCK_SIZE)) {
    s->failed = true;
    return;
  }
  s->packed = reinterpret_cast<unsigned char*>(packed);
  for (size_t k = 0; k < blocks; ++k) {
    size_t off = k * BGZF_BLOCK_SIZE;
    size_t len = std::min<size_t>(BGZF_BLOCK_SIZE, s->text_used - off);
    size_t out = BGZF_MAX_BLOCK_SIZE;
    if (bgzf_compress(s->packed + s->packed_used, &out, s->text + off, len, -1) != 0) {
      s->failed = true;
      return;
    }
    s->packed_used += out;
  }
}

void format_work(void* ctx, int, int64_t k) {
  batch* b = static_cast<batch*>(ctx);
  format_chunk(b, &b->slots[k], b->first_chunk + k);
}

}  // namespace

bool write_bedgraph(const track_rows& rows, track_file* f, bool gzip, int threads,
                    stop_check stop) {
  if (threads < 1) threads = 1;
  int64_t total_chunks = (rows.n + chunk_rows - 1) / chunk_rows;
  int64_t* bounds = nullptr;
  if (rows.table_chr) {
    bounds = static_cast<int64_t*>(std::malloc(size_t(total_chunks + 2) * sizeof(int64_t)));
    if (!bounds) {
      fail(f, "out of memory");
      return false;
    }
    int64_t written = 0, chunks = 0;
    for (int64_t i = 0; i < rows.n; ++i) {
      int c;
      int64_t start0, end;
      if (std::isnan(rows.value[i]) || !interval_of(rows, i, &c, &start0, &end)) continue;
      if (written++ % chunk_rows == 0) bounds[chunks++] = i;
    }
    bounds[chunks] = rows.n;
    total_chunks = chunks;
  }
  int64_t per_batch = std::min<int64_t>(std::max<int64_t>(total_chunks, 1), int64_t(threads) * 4);
  slot* slots = static_cast<slot*>(std::calloc(size_t(per_batch), sizeof(slot)));
  if (!slots) {
    std::free(bounds);
    fail(f, "out of memory");
    return false;
  }
  size_t longest = 0;
  for (int j = 0; j < rows.n_chr; ++j) longest = std::max(longest, rows.name_len[j]);
  batch b{&rows, gzip, longest, 0, 0, slots, bounds};
  bool ok = true;
  for (int64_t first = 0; ok && first < total_chunks; first += per_batch) {
    b.first_chunk = first;
    b.n_chunks = std::min(per_batch, total_chunks - first);
    run_chunks(threads, b.n_chunks, format_work, &b);
    for (int64_t k = 0; ok && k < b.n_chunks; ++k) {
      const slot& s = slots[k];
      if (s.failed) {
        fail(f, gzip ? "out of memory or a compression error" : "out of memory");
        ok = false;
      } else if (gzip) {
        ok = write_all(f, s.packed, s.packed_used);
      } else {
        ok = write_all(f, s.text, s.text_used);
      }
    }
    if (ok && stop.stop && stop.stop(stop.ctx)) {
      fail(f, "interrupted");
      ok = false;
    }
  }
  if (ok && gzip) ok = write_all(f, bgzf_eof, sizeof bgzf_eof);
  for (int64_t k = 0; k < per_batch; ++k) {
    std::free(slots[k].text);
    std::free(slots[k].packed);
  }
  std::free(slots);
  std::free(bounds);
  return ok;
}

}  // namespace tracks
}  // namespace tolvar
