// Reading a BED file of reads: plain text, gzip or BGZF, through htslib's BGZF
// reader, which takes all three. Lines are parsed by hand over large buffers;
// per line there is no allocation and no string search beyond the fields.
#include <htslib/bgzf.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "reads/reads.h"

namespace tolvar {
namespace reads {

namespace {

struct bgzf_closer {
  void operator()(BGZF* fp) const {
    if (fp) bgzf_close(fp);
  }
};

inline bool is_blank(char ch) { return ch == '\t' || ch == ' '; }

// Parses a whole non-negative number at p, up to the end of its field.
inline bool parse_position(const char*& p, const char* end, int64_t& value) {
  if (p == end || *p < '0' || *p > '9') return false;
  int64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > (int64_t(1) << 40)) return false;
    ++p;
  }
  if (p < end && !is_blank(*p) && *p != '\r') return false;
  value = v;
  return true;
}

inline const char* next_field(const char* p, const char* end) {
  while (p < end && !is_blank(*p) && *p != '\r') ++p;
  while (p < end && is_blank(*p)) ++p;
  return p;
}

struct bed_state {
  const input_file& file;
  const layout& lay;
  const options& opt;
  std::unordered_map<std::string, int> index;
  std::vector<char> seen;  // chromosomes already left behind
  std::string last_name;   // name of the previous line's chromosome
  int last_chr = -2;       // its layout index, -1 when not counted, -2 before the first line
  int64_t last_start = -1;
  std::unique_ptr<dup_filter> dups;
  chrom_bins bins{nullptr, nullptr, 0, 1};
  double counted = 0;
  int64_t line = 0;
  std::string message;

  bed_state(const input_file& f, const layout& l, const options& o) : file(f), lay(l), opt(o) {
    for (int j = 0; j < lay.n_chr; ++j) index.emplace(lay.names[j], j);
    seen.assign(lay.n_chr, 0);
  }

  bool fail(const std::string& what) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, line);
    message = std::string(file.path) + ", line " + buf + ": " + what;
    return false;
  }

  bool switch_chromosome(const char* name, size_t len) {
    last_name.assign(name, len);
    if (last_chr >= 0) seen[last_chr] = 1;
    auto it = index.find(last_name);
    last_chr = it == index.end() ? -1 : it->second;
    last_start = -1;
    if (last_chr < 0) return true;
    if (seen[last_chr] && opt.uniq > 0) {
      return fail("the reads are not sorted by chromosome and start (\"" + last_name +
                  "\" appears again after other chromosomes); sort them (`sort -k1,1 -k2,2n`) "
                  "to keep duplicates out with `uniq`");
    }
    bins = chrom_bins{file.counts + lay.first_bin[last_chr],
                      lay.mask ? lay.mask + lay.first_bin[last_chr] : nullptr,
                      lay.lengths[last_chr], lay.bin_size};
    if (opt.uniq > 0) dups.reset(new dup_filter(opt.uniq, opt.uniq_five_prime));
    return true;
  }

  // One line without its newline.
  bool parse_line(const char* p, const char* end) {
    ++line;
    if (p == end || *p == '#' || *p == '\r') return true;
    if (end - p >= 5 && (std::memcmp(p, "track", 5) == 0 || std::memcmp(p, "brows", 5) == 0))
      return true;
    const char* name = p;
    while (p < end && !is_blank(*p) && *p != '\r') ++p;
    size_t name_len = p - name;
    if (last_chr == -2 || name_len != last_name.size() ||
        std::memcmp(name, last_name.data(), name_len) != 0) {
      if (!switch_chromosome(name, name_len)) return false;
    }
    while (p < end && is_blank(*p)) ++p;
    int64_t start, stop;
    if (!parse_position(p, end, start)) return fail("the start (column 2) is not a whole number");
    while (p < end && is_blank(*p)) ++p;
    if (!parse_position(p, end, stop)) return fail("the end (column 3) is not a whole number");
    if (stop < start) return fail("the end (column 3) lies before the start (column 2)");
    bool reverse = false;
    // Name and score are skipped; a strand column, when there is one, is the sixth.
    const char* q = p;
    while (q < end && is_blank(*q)) ++q;
    if (q < end && *q != '\r') {
      q = next_field(q, end);  // past the name
      if (q < end && *q != '\r') {
        q = next_field(q, end);  // past the score
        if (q < end && *q != '\r') {
          if (*q == '-')
            reverse = true;
          else if (*q != '+' && *q != '.')
            return fail("the strand (column 6) must be +, - or .");
        }
      }
    }
    if (last_chr < 0) return true;
    if (start >= bins.length) {
      char buf[96];
      std::snprintf(buf, sizeof buf, " starts at %" PRId64 ", beyond the chromosome's length %" PRId64,
                    start + 1, bins.length);
      return fail("the read on \"" + last_name + "\"" + buf + " in `chr_lengths`");
    }
    if (start < last_start && opt.uniq > 0) {
      return fail("the reads are not sorted by start within \"" + last_name +
                  "\"; sort them (`sort -k1,1 -k2,2n`) to keep duplicates out with `uniq`");
    }
    last_start = start;
    if (stop == start) return true;
    if (opt.uniq > 0 && !dups->keep(start, reverse ? stop - 1 : start, -1, reverse)) return true;
    if (place(bins, opt, start, stop, reverse, false)) counted += 1;
    return true;
  }
};

}  // namespace

void count_bed_file(const input_file& file, const layout& lay, const options& opt, int threads,
                    const cancel_flag& cancel, piece_result& result) {
  std::unique_ptr<BGZF, bgzf_closer> fp(bgzf_open(file.path, "r"));
  if (!fp) {
    result.message = std::string(file.path) + ": cannot be opened";
    return;
  }
  if (fp->is_compressed && !fp->is_gzip && bgzf_check_EOF(fp.get()) == 0) {
    result.message = std::string(file.path) + ": is truncated (its end-of-file marker is missing)";
    return;
  }
  if (threads > 1 && fp->is_compressed && !fp->is_gzip) bgzf_mt(fp.get(), threads, 64);
  bed_state state(file, lay, opt);
  const size_t chunk = size_t(4) << 20;
  std::vector<char> buf(chunk * 2);
  size_t held = 0;  // bytes of an unfinished line carried to the front
  for (;;) {
    if (cancel.stop.load(std::memory_order_relaxed)) return;
    if (buf.size() - held < chunk) buf.resize(held + chunk);
    ssize_t got = bgzf_read(fp.get(), buf.data() + held, chunk);
    if (got < 0) {
      result.message = std::string(file.path) + ": is truncated or corrupt (decompression failed)";
      return;
    }
    size_t avail = held + size_t(got);
    const char* begin = buf.data();
    const char* stop = begin + avail;
    const char* p = begin;
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', stop - p));
      if (!nl) break;
      if (!state.parse_line(p, nl)) {
        result.message = state.message;
        return;
      }
      p = nl + 1;
    }
    held = stop - p;
    if (got == 0) {
      if (held > 0 && !state.parse_line(p, stop)) {
        result.message = state.message;
        return;
      }
      break;
    }
    std::memmove(buf.data(), p, held);
  }
  result.counted = state.counted;
}

}  // namespace reads
}  // namespace tolvar
