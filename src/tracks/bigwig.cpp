// bigWig files (version 4, as UCSC's bwgCreate writes them): a header, the
// zoom headers and the total summary, the chromosome B+ tree, the data blocks
// of bedGraph-like items, their R-tree index, then each zoom level's
// summaries and index. Blocks are built and zlib-compressed on the pool's
// threads and written in order by the calling thread; the header, which
// holds the offsets, is filled in last.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/pool.h"
#include "tracks/tracks.h"

namespace tolvar {
namespace tracks {

namespace {

constexpr uint32_t bigwig_magic = 0x888FFC26;
constexpr uint32_t chrom_tree_magic = 0x78CA8C91;
constexpr uint32_t index_magic = 0x2468ACE0;
// UCSC's defaults: items per block and entries per index node.
constexpr uint32_t items_per_slot = 1024;
constexpr uint32_t index_block = 256;
constexpr int max_zoom_levels = 10;
constexpr uint32_t zoom_increment = 4;
constexpr size_t block_header = 24;
constexpr size_t item_bytes = 12;
constexpr size_t summary_bytes = 32;

// Little-endian appends, as the format is written on little-endian machines
// (the magic number tells readers the byte order).
struct bytes {
  std::vector<unsigned char> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { raw(&v, 2); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void f64(double v) { raw(&v, 8); }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
  void raw(const void* p, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    b.insert(b.end(), c, c + n);
  }
};

inline void put_u32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_u16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void put_f32(unsigned char* p, float v) { std::memcpy(p, &v, 4); }

// The rows with a value, one after the other, as (chromosome, start - 1,
// end, value).
struct item {
  int chr;
  int64_t start0;
  int64_t end;
  double value;
};

struct cursor {
  const track_rows* r;
  int64_t row;
  int j;
};

inline bool next_item(cursor* c, item* out) {
  const track_rows& r = *c->r;
  for (; c->row < r.n; ++c->row) {
    double v = r.value[c->row];
    if (std::isnan(v)) continue;
    int64_t i = c->row;
    if (r.bin_size > 0) {
      while (i >= r.first_bin[c->j + 1]) ++c->j;
      out->chr = c->j;
      out->start0 = (i - r.first_bin[c->j]) * r.bin_size;
      out->end = std::min(out->start0 + r.bin_size, r.chr_lengths[c->j]);
    } else if (!interval_of(r, i, &out->chr, &out->start0, &out->end)) {
      continue;
    }
    ++c->row;
    out->value = v;
    return true;
  }
  return false;
}

cursor cursor_at(const track_rows& r, int64_t row) {
  cursor c{&r, row, 0};
  if (r.bin_size > 0) {
    const int64_t* at = std::upper_bound(r.first_bin, r.first_bin + r.n_chr + 1, row);
    c.j = int(at - r.first_bin) - 1;
  }
  return c;
}

// A range of the genome in file chromosome ids, as the R-tree holds it.
struct bounds {
  uint32_t start_chr, start_base, end_chr, end_base;
};

struct block_ref {
  bounds where;
  uint64_t offset;
  uint64_t size;
};

// One data block: `count` items from `first_row` on.
struct data_block {
  int64_t first_row;
  uint32_t count;
};

struct summary {
  uint32_t chr, start, end, valid;
  double min, max, sum, sum_sq;
};

// A zoom level's summaries, made on a worker: plain malloc'd memory, so that
// no exception can leave the pool.
struct zoom_level {
  uint32_t reduction;
  summary* s;
  size_t n;
  size_t cap;
  bool failed;
};

struct compressed {
  unsigned char* raw;   // uncompressed block
  size_t raw_len;
  unsigned char* out;
  size_t out_len;
  bool failed;
};

struct job {
  const track_rows* rows;
  const int* file_id;  // chromosome -> id in the file
  const data_block* blocks;
  zoom_level* zooms;
  compressed* slots;
  int64_t first;
  // zoom blocks: level and first summary of each
  const int* zoom_block_level;
  const size_t* zoom_block_first;
  const uint32_t* zoom_block_count;
};

// zlib's fastest level: on these regular items it compresses to within 2% of
// the default level (the one UCSC's tools use) in a third of the time; the
// values read back are the same.
bool compress_slot(compressed* c) {
  uLongf len = compressBound(uLong(c->raw_len));
  unsigned char* out = static_cast<unsigned char*>(std::realloc(c->out, len));
  if (!out) return false;
  c->out = out;
  if (compress2(out, &len, c->raw, uLong(c->raw_len), Z_BEST_SPEED) != Z_OK) return false;
  c->out_len = size_t(len);
  return true;
}

bool raw_room(compressed* c, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(std::realloc(c->raw, n));
  if (!p) return false;
  c->raw = p;
  c->raw_len = n;
  return true;
}

void data_block_work(void* ctx, int, int64_t k) {
  job* jb = static_cast<job*>(ctx);
  const data_block& blk = jb->blocks[jb->first + k];
  compressed* c = &jb->slots[k];
  c->failed = !raw_room(c, block_header + item_bytes * blk.count);
  if (c->failed) return;
  cursor cur = cursor_at(*jb->rows, blk.first_row);
  item it{};
  unsigned char* p = c->raw + block_header;
  uint32_t first_start = 0, last_end = 0;
  int chr = 0;
  for (uint32_t i = 0; i < blk.count && next_item(&cur, &it); ++i) {
    if (i == 0) {
      first_start = uint32_t(it.start0);
      chr = it.chr;
    }
    last_end = uint32_t(it.end);
    put_u32(p, uint32_t(it.start0));
    put_u32(p + 4, uint32_t(it.end));
    put_f32(p + 8, float(it.value));
    p += item_bytes;
  }
  unsigned char* h = c->raw;
  put_u32(h, uint32_t(jb->file_id[chr]));
  put_u32(h + 4, first_start);
  put_u32(h + 8, last_end);
  put_u32(h + 12, 0);  // item step: unused by bedGraph items
  put_u32(h + 16, 0);  // item span: likewise
  h[20] = 1;           // bedGraph items
  h[21] = 0;
  put_u16(h + 22, uint16_t(blk.count));
  c->failed = !compress_slot(c);
}

// UCSC's bbiAddRangeToSummary: a summary starts at the first base with a
// value after the previous one ends, and covers `reduction` bases at most.
void zoom_work(void* ctx, int, int64_t k) {
  job* jb = static_cast<job*>(ctx);
  zoom_level* z = &jb->zooms[k];
  const track_rows& r = *jb->rows;
  cursor cur = cursor_at(r, 0);
  item it{};
  // The summary being filled, by index: the array moves as it grows.
  size_t cur_sum = SIZE_MAX;
  while (next_item(&cur, &it)) {
    uint32_t id = uint32_t(jb->file_id[it.chr]);
    uint32_t chr_size = uint32_t(r.chr_lengths[it.chr]);
    uint32_t start = uint32_t(it.start0), end = uint32_t(it.end);
    double v = float(it.value);
    while (start < end) {
      summary* sum = cur_sum == SIZE_MAX ? nullptr : &z->s[cur_sum];
      if (!sum || sum->chr != id || sum->end <= start) {
        bool fresh = !sum || sum->chr != id || uint64_t(sum->end) + z->reduction <= start;
        uint64_t s0 = fresh ? start : sum->end;
        if (z->n == z->cap) {
          size_t cap = z->cap ? z->cap * 2 : 4096;
          summary* s = static_cast<summary*>(std::realloc(z->s, cap * sizeof(summary)));
          if (!s) {
            z->failed = true;
            return;
          }
          z->s = s;
          z->cap = cap;
        }
        cur_sum = z->n++;
        sum = &z->s[cur_sum];
        sum->chr = id;
        sum->start = uint32_t(s0);
        sum->end = uint32_t(std::min<uint64_t>(s0 + z->reduction, chr_size));
        sum->valid = 0;
        sum->min = sum->max = v;
        sum->sum = sum->sum_sq = 0;
      }
      uint32_t lo = std::max(start, sum->start), hi = std::min(end, sum->end);
      if (hi <= lo) {
        z->failed = true;  // an item past its chromosome's end
        return;
      }
      uint32_t overlap = hi - lo;
      sum->valid += overlap;
      sum->min = std::min(sum->min, v);
      sum->max = std::max(sum->max, v);
      sum->sum += v * overlap;
      sum->sum_sq += v * v * overlap;
      start += overlap;
    }
  }
}

// UCSC's bbiSummarySimpleReduce: consecutive summaries of a chromosome merge
// while the merged one spans at most the coarser reduction.
bool reduce_level(const zoom_level& fine, zoom_level* coarse) {
  coarse->s = static_cast<summary*>(std::malloc(std::max<size_t>(1, fine.n) * sizeof(summary)));
  if (!coarse->s) return false;
  coarse->cap = fine.n;
  coarse->n = 0;
  summary* cur = nullptr;
  for (size_t i = 0; i < fine.n; ++i) {
    const summary& s = fine.s[i];
    if (!cur || cur->chr != s.chr || uint64_t(s.end) > uint64_t(cur->start) + coarse->reduction) {
      cur = &coarse->s[coarse->n++];
      *cur = s;
    } else {
      cur->end = s.end;
      cur->valid += s.valid;
      cur->min = std::min(cur->min, s.min);
      cur->max = std::max(cur->max, s.max);
      cur->sum += s.sum;
      cur->sum_sq += s.sum_sq;
    }
  }
  return true;
}

void zoom_block_work(void* ctx, int, int64_t k) {
  job* jb = static_cast<job*>(ctx);
  int64_t b = jb->first + k;
  const zoom_level& z = jb->zooms[jb->zoom_block_level[b]];
  size_t first = jb->zoom_block_first[b];
  uint32_t count = jb->zoom_block_count[b];
  compressed* c = &jb->slots[k];
  c->failed = !raw_room(c, summary_bytes * count);
  if (c->failed) return;
  unsigned char* p = c->raw;
  for (uint32_t i = 0; i < count; ++i, p += summary_bytes) {
    const summary& s = z.s[first + i];
    put_u32(p, s.chr);
    put_u32(p + 4, s.start);
    put_u32(p + 8, s.end);
    put_u32(p + 12, s.valid);
    put_f32(p + 16, float(s.min));
    put_f32(p + 20, float(s.max));
    put_f32(p + 24, float(s.sum));
    put_f32(p + 28, float(s.sum_sq));
  }
  c->failed = !compress_slot(c);
}

// The R-tree over the blocks, written at `offset`: the root first, each
// level's nodes padded to `index_block` entries as UCSC pads them.
void index_bytes(const std::vector<block_ref>& refs, uint64_t offset, bytes* out) {
  const uint64_t n = refs.size();
  bounds all = n ? bounds{refs[0].where.start_chr, refs[0].where.start_base,
                          refs[n - 1].where.end_chr, refs[n - 1].where.end_base}
                 : bounds{0, 0, 0, 0};
  out->u32(index_magic);
  out->u32(index_block);
  out->u64(n);
  out->u32(all.start_chr);
  out->u32(all.start_base);
  out->u32(all.end_chr);
  out->u32(all.end_base);
  out->u64(offset);  // where the indexed data ends: the index itself
  out->u32(1);       // items per slot of the index
  out->u32(0);
  if (!n) return;
  // Node counts and bounds per level, leaves (level 0) up to the root.
  std::vector<std::vector<bounds>> level_bounds;
  std::vector<bounds> cur;
  for (uint64_t i = 0; i < n; i += index_block) {
    uint64_t last = std::min<uint64_t>(n, i + index_block) - 1;
    cur.push_back(bounds{refs[i].where.start_chr, refs[i].where.start_base,
                         refs[last].where.end_chr, refs[last].where.end_base});
  }
  level_bounds.push_back(cur);
  while (level_bounds.back().size() > 1) {
    const std::vector<bounds>& below = level_bounds.back();
    std::vector<bounds> up;
    for (size_t i = 0; i < below.size(); i += index_block) {
      size_t last = std::min(below.size(), i + index_block) - 1;
      up.push_back(bounds{below[i].start_chr, below[i].start_base, below[last].end_chr,
                          below[last].end_base});
    }
    level_bounds.push_back(up);
  }
  const size_t leaf_size = 4 + index_block * 32;
  const size_t branch_size = 4 + index_block * 24;
  int top = int(level_bounds.size()) - 1;
  std::vector<uint64_t> level_start(level_bounds.size());
  uint64_t at = offset + 48;
  for (int h = top; h >= 0; --h) {
    level_start[h] = at;
    at += level_bounds[h].size() * (h == 0 ? leaf_size : branch_size);
  }
  for (int h = top; h >= 0; --h) {
    size_t nodes = level_bounds[h].size();
    size_t children = h == 0 ? size_t(n) : level_bounds[h - 1].size();
    for (size_t i = 0; i < nodes; ++i) {
      size_t from = i * index_block;
      size_t to = std::min(children, from + index_block);
      out->u8(h == 0 ? 1 : 0);
      out->u8(0);
      out->u16(uint16_t(to - from));
      for (size_t c = from; c < to; ++c) {
        if (h == 0) {
          const block_ref& r = refs[c];
          out->u32(r.where.start_chr);
          out->u32(r.where.start_base);
          out->u32(r.where.end_chr);
          out->u32(r.where.end_base);
          out->u64(r.offset);
          out->u64(r.size);
        } else {
          const bounds& b = level_bounds[h - 1][c];
          out->u32(b.start_chr);
          out->u32(b.start_base);
          out->u32(b.end_chr);
          out->u32(b.end_base);
          out->u64(level_start[h - 1] + c * (h - 1 == 0 ? leaf_size : branch_size));
        }
      }
      out->zeros((index_block - (to - from)) * (h == 0 ? 32 : 24));
    }
  }
}

struct writer {
  track_file* f;
  int threads;
  stop_check stop;
  uint64_t pos;
  size_t max_raw;  // the largest uncompressed block
};

bool put(writer* w, const void* p, size_t n) {
  if (!write_all(w->f, p, n)) return false;
  w->pos += n;
  return true;
}

// Runs `work` over `n` blocks in batches, writing each compressed block in
// order and recording where it went.
bool write_blocks(writer* w, job* jb, int64_t n, void (*work)(void*, int, int64_t),
                  std::vector<block_ref>* refs, compressed* slots, int64_t per_batch) {
  for (int64_t first = 0; first < n; first += per_batch) {
    int64_t count = std::min(per_batch, n - first);
    jb->first = first;
    run_chunks(w->threads, count, work, jb);
    for (int64_t k = 0; k < count; ++k) {
      compressed& c = slots[k];
      if (c.failed) {
        fail(w->f, "out of memory or a compression error");
        return false;
      }
      (*refs)[size_t(first + k)].offset = w->pos;
      (*refs)[size_t(first + k)].size = c.out_len;
      w->max_raw = std::max(w->max_raw, c.raw_len);
      if (!put(w, c.out, c.out_len)) return false;
    }
    if (w->stop.stop && w->stop.stop(w->stop.ctx)) {
      fail(w->f, "interrupted");
      return false;
    }
  }
  return true;
}

bool write_all_levels(const track_rows& rows, track_file* f, int zoom_levels, int threads,
                      stop_check stop, compressed* slots, int64_t per_batch,
                      zoom_level* zooms) {
  // The chromosomes with a value get ids in their order; blocks of at most
  // items_per_slot items never span two chromosomes.
  std::vector<int> file_id(size_t(rows.n_chr) + 1, -1);
  std::vector<int> used;
  std::vector<data_block> blocks;
  std::vector<block_ref> refs;
  double covered = 0, min_v = INFINITY, max_v = -INFINITY, sum = 0, sum_sq = 0;
  uint64_t items = 0, width_sum = 0;
  {
    cursor cur = cursor_at(rows, 0);
    item it{};
    int chr = -1;
    uint32_t in_block = 0;
    int64_t row_before = 0;
    while (true) {
      row_before = cur.row;
      if (!next_item(&cur, &it)) break;
      if (it.chr != chr || in_block == items_per_slot) {
        if (it.chr != chr) {
          file_id[size_t(it.chr)] = int(used.size());
          used.push_back(it.chr);
          chr = it.chr;
        }
        blocks.push_back(data_block{row_before, 0});
        refs.push_back(block_ref{bounds{uint32_t(file_id[size_t(chr)]), uint32_t(it.start0), 0, 0}, 0, 0});
        in_block = 0;
      }
      ++blocks.back().count;
      ++in_block;
      refs.back().where.end_chr = uint32_t(file_id[size_t(chr)]);
      refs.back().where.end_base = uint32_t(it.end);
      double v = float(it.value);
      double width = double(it.end - it.start0);
      covered += width;
      width_sum += uint64_t(it.end - it.start0);
      ++items;
      min_v = std::min(min_v, v);
      max_v = std::max(max_v, v);
      sum += v * width;
      sum_sq += v * v * width;
    }
  }
  if (used.size() > 65535) {
    fail(f, "a bigWig holds at most 65535 chromosomes with values");
    return false;
  }

  // Zoom levels as UCSC's bwgCreate makes them: the first from the items, at
  // ten times their mean width, each next one four times coarser, merged from
  // the level below, as long as it is smaller than that level.
  job jb{&rows, file_id.data(), blocks.data(), zooms, slots, 0, nullptr, nullptr, nullptr};
  int levels = 0;
  if (zoom_levels > 0 && items > 0) {
    uint64_t reduction = std::max<uint64_t>(1, width_sum / items) * 10;
    if (reduction < (uint64_t(1) << 31)) {
      zooms[0].reduction = uint32_t(reduction);
      zoom_work(&jb, 0, 0);
      if (zooms[0].failed) {
        fail(f, "out of memory, or an interval past its chromosome's end");
        return false;
      }
      levels = 1;
    }
    while (levels < zoom_levels) {
      reduction = uint64_t(zooms[levels - 1].reduction) * zoom_increment;
      if (reduction >= (uint64_t(1) << 31)) break;
      zooms[levels].reduction = uint32_t(reduction);
      if (!reduce_level(zooms[levels - 1], &zooms[levels])) {
        fail(f, "out of memory");
        return false;
      }
      if (zooms[levels].n >= zooms[levels - 1].n) break;
      ++levels;
    }
  }

  writer w{f, threads, stop, 0, 0};
  // Header, zoom headers and total summary, filled in at the end.
  const size_t head = 64 + 24 * size_t(levels) + 40;
  {
    std::vector<unsigned char> zero(head, 0);
    if (!put(&w, zero.data(), head)) return false;
  }
  const uint64_t chrom_tree_offset = w.pos;
  {
    bytes t;
    size_t key = 1;
    for (int c : used) key = std::max(key, rows.name_len[c]);
    uint32_t n_used = uint32_t(used.size());
    t.u32(chrom_tree_magic);
    t.u32(std::max<uint32_t>(1, n_used));  // one leaf holds them all
    t.u32(uint32_t(key));
    t.u32(8);
    t.u64(n_used);
    t.u64(0);
    t.u8(1);
    t.u8(0);
    t.u16(uint16_t(n_used));
    for (uint32_t i = 0; i < n_used; ++i) {
      int c = used[i];
      t.raw(rows.chr_names[c], rows.name_len[c]);
      t.zeros(key - rows.name_len[c]);
      t.u32(i);
      t.u32(uint32_t(rows.chr_lengths[c]));
    }
    if (!put(&w, t.b.data(), t.b.size())) return false;
  }
  const uint64_t data_offset = w.pos;
  uint64_t n_blocks = blocks.size();
  if (!put(&w, &n_blocks, 8)) return false;
  if (!write_blocks(&w, &jb, int64_t(blocks.size()), data_block_work, &refs, slots, per_batch)) {
    return false;
  }
  const uint64_t index_offset = w.pos;
  {
    bytes idx;
    index_bytes(refs, index_offset, &idx);
    if (!put(&w, idx.b.data(), idx.b.size())) return false;
  }

  // Each zoom level: its count of summaries, its blocks, its index.
  std::vector<uint64_t> zoom_data(static_cast<size_t>(levels));
  std::vector<uint64_t> zoom_index(static_cast<size_t>(levels));
  for (int k = 0; k < levels; ++k) {
    const zoom_level& z = zooms[k];
    std::vector<int> lvl;
    std::vector<size_t> first;
    std::vector<uint32_t> count;
    std::vector<block_ref> zrefs;
    for (size_t i = 0; i < z.n;) {
      size_t j = i;
      while (j < z.n && j - i < items_per_slot && z.s[j].chr == z.s[i].chr) ++j;
      lvl.push_back(k);
      first.push_back(i);
      count.push_back(uint32_t(j - i));
      zrefs.push_back(block_ref{bounds{z.s[i].chr, z.s[i].start, z.s[j - 1].chr, z.s[j - 1].end}, 0, 0});
      i = j;
    }
    jb.zoom_block_level = lvl.data();
    jb.zoom_block_first = first.data();
    jb.zoom_block_count = count.data();
    zoom_data[size_t(k)] = w.pos;
    uint32_t n_summaries = uint32_t(z.n);
    if (!put(&w, &n_summaries, 4)) return false;
    if (!write_blocks(&w, &jb, int64_t(zrefs.size()), zoom_block_work, &zrefs, slots, per_batch)) {
      return false;
    }
    zoom_index[size_t(k)] = w.pos;
    bytes idx;
    index_bytes(zrefs, w.pos, &idx);
    if (!put(&w, idx.b.data(), idx.b.size())) return false;
  }
  uint32_t end_magic = bigwig_magic;
  if (!put(&w, &end_magic, 4)) return false;

  bytes h;
  h.u32(bigwig_magic);
  h.u16(4);
  h.u16(uint16_t(levels));
  h.u64(chrom_tree_offset);
  h.u64(data_offset);
  h.u64(index_offset);
  h.u16(0);  // field count
  h.u16(0);  // defined field count
  h.u64(0);  // autoSql
  h.u64(64 + 24 * uint64_t(levels));
  h.u32(uint32_t(w.max_raw));
  h.u64(0);  // extension
  for (int k = 0; k < levels; ++k) {
    h.u32(zooms[k].reduction);
    h.u32(0);
    h.u64(zoom_data[size_t(k)]);
    h.u64(zoom_index[size_t(k)]);
  }
  h.u64(uint64_t(covered));
  h.f64(items ? min_v : 0);
  h.f64(items ? max_v : 0);
  h.f64(sum);
  h.f64(sum_sq);
  return write_at(f, 0, h.b.data(), h.b.size());
}

}  // namespace

bool write_bigwig(const track_rows& rows, track_file* f, int zoom_levels, int threads,
                  stop_check stop) {
  if (threads < 1) threads = 1;
  if (zoom_levels > max_zoom_levels) zoom_levels = max_zoom_levels;
  const int64_t per_batch = int64_t(threads) * 16;
  compressed* slots = static_cast<compressed*>(std::calloc(size_t(per_batch), sizeof(compressed)));
  zoom_level* zooms = static_cast<zoom_level*>(std::calloc(max_zoom_levels, sizeof(zoom_level)));
  bool ok = slots && zooms;
  if (!ok) {
    fail(f, "out of memory");
  } else {
    try {
      ok = write_all_levels(rows, f, zoom_levels, threads, stop, slots, per_batch, zooms);
    } catch (const std::bad_alloc&) {
      fail(f, "out of memory");
      ok = false;
    }
  }
  if (slots) {
    for (int64_t k = 0; k < per_batch; ++k) {
      std::free(slots[k].raw);
      std::free(slots[k].out);
    }
  }
  if (zooms) {
    for (int k = 0; k < max_zoom_levels; ++k) std::free(zooms[k].s);
  }
  std::free(slots);
  std::free(zooms);
  return ok && !f->failed;
}

}  // namespace tracks
}  // namespace tolvar
