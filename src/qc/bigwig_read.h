// Reading bigWig files (Kent et al. 2010; little-endian, as every common
// writer makes them): the chromosome B+ tree, the R-tree index of the data
// blocks, and the values of any range base by base, as pyBigWig's values()
// gives them. No R: the kernels of the signal matrix read through it, one
// reader per thread.
#ifndef TOLVAR_QC_BIGWIG_READ_H
#define TOLVAR_QC_BIGWIG_READ_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tolvar {
namespace qc {

struct bw_chrom {
  std::string name;
  uint32_t id;
  uint32_t size;
};

// A leaf of the R-tree: one data block and the range it covers.
struct bw_block {
  uint32_t start_chrom, start_base, end_chrom, end_base;
  uint64_t offset, size;
};

// What a file's header and indexes say, read once and shared by the threads.
struct bw_index {
  std::string path;
  uint32_t uncompress_buf = 0;  // 0: blocks are not compressed
  std::vector<bw_chrom> chroms;
  std::vector<bw_block> blocks;  // sorted by start
  bool ends_sorted = true;       // blocks' ends ascend too: a binary search finds them
};

// Reads the header, the chromosomes and the block index. Returns false with
// `error` set when the file is not a bigWig file it can read.
bool bw_load_index(const char* path, bw_index& index, std::string& error);

// One thread's open file, with the last blocks it decompressed.
class bw_reader {
 public:
  explicit bw_reader(const bw_index& index) : index_(index) {}
  ~bw_reader();
  bw_reader(const bw_reader&) = delete;
  bw_reader& operator=(const bw_reader&) = delete;

  // Writes the file's values of chromosome `chrom` (its id) over
  // [start, end) into out[0 .. end - start): each base an item covers gets
  // the item's value; the others keep what out held. Returns false with
  // `error` set on a read or decompression failure.
  bool values(uint32_t chrom, int64_t start, int64_t end, double* out, std::string& error);

 private:
  struct cached {
    uint64_t offset = UINT64_MAX;
    std::vector<unsigned char> data;
    uint64_t used = 0;
  };
  const std::vector<unsigned char>* block(const bw_block& b, std::string& error);

  const bw_index& index_;
  FILE* fp_ = nullptr;
  cached cache_[4];
  uint64_t tick_ = 0;
  std::vector<unsigned char> raw_;
};

}  // namespace qc
}  // namespace tolvar

#endif
