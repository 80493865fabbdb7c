// bigWig reading over stdio and zlib. Every size and offset read from the
// file is checked against the file's length before it is used, so that a cut
// or damaged file is an error, not a read outside a buffer.
#include "qc/bigwig_read.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace tolvar {
namespace qc {

namespace {

// Loading and reading are split. bw_load_index checks the header, walks the chromosome tree and
// the block index recursively, and leaves a flat list of blocks sorted by start in a bw_index.
// bw_reader::values then picks the blocks that touch a range, gets each through block(), which
// reads, decompresses and caches it, and copies the covered bases out. A reader holds a const
// reference to the index, so the index must be loaded first and outlive it.
constexpr uint32_t bigwig_magic = 0x888FFC26;
constexpr uint32_t chrom_tree_magic = 0x78CA8C91;
constexpr uint32_t index_magic = 0x2468ACE0;

// memcpy rather than a pointer cast, since fields in a file buffer need not be aligned. The bytes
// are taken in the machine's own order, so a little-endian host is assumed.
uint16_t u16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
float f32(const unsigned char* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// Owns the file for the length of a load, so each early return in bw_load_index closes it.
// `length` must be set before read(): while it is 0, any non-empty read is refused.
struct file_reader {
  FILE* fp = nullptr;
  uint64_t length = 0;
  ~file_reader() {
    if (fp) std::fclose(fp);
  }
  bool read(uint64_t offset, size_t n, unsigned char* out) {
    // Compares by subtraction, because offset + n could wrap around for a damaged 64-bit offset.
    // With length 100, offset 90 and n 20, 20 > 10 is refused.
    if (offset > length || n > length - offset) return false;
    if (fseeko(fp, off_t(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, n, fp) == n;
  }
};

// Appends the leaves below one node in depth-first order. Leaf items hold key, id and size; inner
// items hold key and child offset. Both take key_size + 8 bytes, so one item size serves either
// kind.
bool read_chrom_node(file_reader& f, uint64_t offset, uint32_t key_size, int depth,
                     std::vector<bw_chrom>& out) {
  // Ends the recursion when a damaged child offset points back to a node above it.
  if (depth > 64) return false;
  unsigned char head[4];
  if (!f.read(offset, 4, head)) return false;
  const bool leaf = head[0] != 0;
  const uint16_t count = u16(head + 2);
  const size_t item = key_size + 8;
  std::vector<unsigned char> items(size_t(count) * item);
  if (count && !f.read(offset + 4, items.size(), items.data())) return false;
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* p = items.data() + size_t(i) * item;
    if (leaf) {
      // Shorter names are padded with zeros, but a name of full width has no terminator. With
      // key_size 5, "chr1" stops at 4 and "chr10" at 5.
      size_t len = 0;
      while (len < key_size && p[len]) ++len;
      out.push_back(bw_chrom{std::string(reinterpret_cast<const char*>(p), len),
                             u32(p + key_size), u32(p + key_size + 4)});
    } else if (!read_chrom_node(f, u64(p + key_size), key_size, depth + 1, out)) {
      return false;
    }
  }
  return true;
}

bool read_index_node(file_reader& f, uint64_t offset, int depth, std::vector<bw_block>& out) {
  if (depth > 64) return false;
  unsigned char head[4];
  if (!f.read(offset, 4, head)) return false;
  const bool leaf = head[0] != 0;
  const uint16_t count = u16(head + 2);
  // Both kinds begin with a 16-byte range. A leaf adds the data offset and size, an inner node
  // only its child's offset, which is why both read on from p + 16. Inner ranges are not used, as
  // the whole tree is flattened.
  const size_t item = leaf ? 32 : 24;
  std::vector<unsigned char> items(size_t(count) * item);
  if (count && !f.read(offset + 4, items.size(), items.data())) return false;
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* p = items.data() + size_t(i) * item;
    if (leaf) {
      out.push_back(bw_block{u32(p), u32(p + 4), u32(p + 8), u32(p + 12), u64(p + 16), u64(p + 24)});
    } else if (!read_index_node(f, u64(p + 16), depth + 1, out)) {
      return false;
    }
  }
  return true;
}

inline bool start_before(const bw_block& a, const bw_block& b) {
  return a.start_chrom < b.start_chrom ||
         (a.start_chrom == b.start_chrom && a.start_base < b.start_base);
}

}  // namespace

bool bw_load_index(const char* path, bw_index& index, std::string& error) {
  index.path = path;
  file_reader f;
  f.fp = std::fopen(path, "rb");
  if (!f.fp) {
    error = "cannot be opened";
    return false;
  }
  if (fseeko(f.fp, 0, SEEK_END) != 0) {
    error = "cannot be read";
    return false;
  }
  f.length = uint64_t(ftello(f.fp));
  unsigned char h[64];
  if (!f.read(0, 64, h)) {
    error = "is too short to be a bigWig file";
    return false;
  }
  const uint32_t magic = u32(h);
  if (magic != bigwig_magic) {
    error = magic == __builtin_bswap32(bigwig_magic)
                ? "is a big-endian bigWig file, which is not read here"
                : "is not a bigWig file (its first bytes are not the bigWig magic number)";
    return false;
  }
  const uint64_t chrom_tree = u64(h + 8);
  const uint64_t full_index = u64(h + 24);
  index.uncompress_buf = u32(h + 52);
  unsigned char t[32];
  if (!f.read(chrom_tree, 32, t) || u32(t) != chrom_tree_magic) {
    error = "has a damaged chromosome list (or is cut short)";
    return false;
  }
  const uint32_t key_size = u32(t + 8);
  // key_size is bounded before it sizes a buffer: a node has at most 65535 items, so 1024 keeps
  // one node under 68 MB.
  if (key_size == 0 || key_size > 1024 ||
      !read_chrom_node(f, chrom_tree + 32, key_size, 0, index.chroms)) {
    error = "has a damaged chromosome list (or is cut short)";
    return false;
  }
  unsigned char r[48];
  if (!f.read(full_index, 48, r) || u32(r) != index_magic ||
      !read_index_node(f, full_index + 48, 0, index.blocks)) {
    error = "has a damaged data index (or is cut short)";
    return false;
  }
  // Done once here, so that block() can size its buffer from b.size and seek to b.offset without
  // checking them again.
  for (const bw_block& b : index.blocks) {
    if (b.offset > f.length || b.size > f.length - b.offset) {
      error = "has a data block past its end (it is cut short or damaged)";
      return false;
    }
  }
  // values() stops at the first block starting past its range, which is right only in this order.
  // Blocks with equal starts keep their file order.
  if (!std::is_sorted(index.blocks.begin(), index.blocks.end(), start_before)) {
    std::stable_sort(index.blocks.begin(), index.blocks.end(), start_before);
  }
  // Sorted starts do not imply sorted ends: blocks 0-500 and 100-200 on one chromosome clear the
  // flag, and values() then gives up its binary search.
  for (size_t i = 1; i < index.blocks.size(); ++i) {
    const bw_block& a = index.blocks[i - 1];
    const bw_block& b = index.blocks[i];
    if (a.end_chrom > b.end_chrom || (a.end_chrom == b.end_chrom && a.end_base > b.end_base)) {
      index.ends_sorted = false;
      break;
    }
  }
  return true;
}

bw_reader::~bw_reader() {
  if (fp_) std::fclose(fp_);
}

// Returns the block's plain bytes, or nullptr with `error` set. The pointer refers to a cache
// slot, so it holds only until a later call reuses that slot.
const std::vector<unsigned char>* bw_reader::block(const bw_block& b, std::string& error) {
  for (cached& c : cache_) {
    if (c.offset == b.offset) {
      c.used = ++tick_;
      return &c.data;
    }
  }
  if (!fp_) {
    fp_ = std::fopen(index_.path.c_str(), "rb");
    if (!fp_) {
      error = "cannot be opened";
      return nullptr;
    }
  }
  // Takes the least recently used slot; slots not yet filled have `used` 0 and so go first.
  cached* slot = &cache_[0];
  for (cached& c : cache_) {
    if (c.used < slot->used) slot = &c;
  }
  raw_.resize(size_t(b.size));
  if (fseeko(fp_, off_t(b.offset), SEEK_SET) != 0 ||
      std::fread(raw_.data(), 1, raw_.size(), fp_) != raw_.size()) {
    error = "cannot be read (cut short?)";
    return nullptr;
  }
  if (index_.uncompress_buf == 0) {
    slot->data = raw_;
  } else {
    slot->data.resize(index_.uncompress_buf);
    uLongf len = uLongf(slot->data.size());
    if (uncompress(slot->data.data(), &len, raw_.data(), uLong(raw_.size())) != Z_OK) {
      // The slot's former bytes are already overwritten, so its old offset must go, or a later
      // lookup would return them as that block.
      slot->offset = UINT64_MAX;
      error = "has a data block that does not decompress (a damaged file)";
      return nullptr;
    }
    // uncompress set `len` to the real size; without the cut, values() would parse the leftover
    // tail as sections.
    slot->data.resize(len);
  }
  slot->offset = b.offset;
  slot->used = ++tick_;
  return &slot->data;
}

bool bw_reader::values(uint32_t chrom, int64_t start, int64_t end, double* out,
                       std::string& error) {
  if (start >= end) return true;
  const std::vector<bw_block>& blocks = index_.blocks;
  // The first block that may reach the range: by its end when the ends
  // ascend, from the first block of the chromosome otherwise.
  size_t i = 0;
  if (index_.ends_sorted) {
    i = size_t(std::lower_bound(blocks.begin(), blocks.end(), 0,
                                [&](const bw_block& b, int) {
                                  return b.end_chrom < chrom ||
                                         (b.end_chrom == chrom && int64_t(b.end_base) <= start);
                                }) - blocks.begin());
  }
  for (; i < blocks.size(); ++i) {
    const bw_block& b = blocks[i];
    // Ranges are half-open: a block starting at `end`, or ending at `start`, shares no base.
    // Starts ascend, so the first test can stop the loop, while the second may only skip one
    // block.
    if (b.start_chrom > chrom || (b.start_chrom == chrom && int64_t(b.start_base) >= end)) break;
    if (b.end_chrom < chrom || (b.end_chrom == chrom && int64_t(b.end_base) <= start)) continue;
    const std::vector<unsigned char>* d = block(b, error);
    if (!d) return false;
    const unsigned char* p = d->data();
    const size_t n = d->size();
    size_t at = 0;
    while (at + 24 <= n) {
      const uint32_t sec_chrom = u32(p + at);
      const uint32_t sec_start = u32(p + at + 4);
      const uint32_t step = u32(p + at + 12);
      const uint32_t span = u32(p + at + 16);
      const uint8_t type = p[at + 20];
      const uint16_t count = u16(p + at + 22);
      at += 24;
      // Type 1 items store start, end and value; type 2 start and value, with the section's span;
      // type 3 the value alone, placed by start and step. Another type gives 0 and is reported as
      // damage.
      const size_t item = type == 1 ? 12 : type == 2 ? 8 : type == 3 ? 4 : 0;
      if (!item || at + size_t(count) * item > n) {
        error = "has a damaged data block";
        return false;
      }
      if (sec_chrom == chrom) {
        for (uint16_t k = 0; k < count; ++k) {
          const unsigned char* q = p + at + size_t(k) * item;
          int64_t s, e;
          float v;
          if (type == 1) {
            s = u32(q);
            e = u32(q + 4);
            v = f32(q + 8);
          } else if (type == 2) {
            s = u32(q);
            e = s + span;
            v = f32(q + 4);
          } else {
            // With sec_start 1000, step 10 and span 5, item 3 covers [1030, 1035). For a query
            // [1032, 1040) the clipping below leaves 1032 to 1034, written to out[0] to out[2].
            s = int64_t(sec_start) + int64_t(k) * step;
            e = s + span;
            v = f32(q);
          }
          if (e <= start || s >= end) continue;
          const int64_t a = std::max(s, start), z = std::min(e, end);
          for (int64_t x = a; x < z; ++x) out[x - start] = double(v);
        }
      }
      at += size_t(count) * item;
    }
  }
  return true;
}

}  // namespace qc
}  // namespace tolvar
