// Reading a BED file of reads: plain text, gzip or BGZF, through htslib's BGZF
// reader, which takes all three. Lines are parsed by hand over large buffers;
// per line there is no allocation and no string search beyond the fields.
#include <fcntl.h>
#include <htslib/bgzf.h>
#include <unistd.h>

#include <cerrno>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "reads/qc.h"
#include "reads/reads.h"
#include "reads/windows.h"

namespace tolvar {
namespace reads {

namespace {

struct bgzf_closer {
  void operator()(BGZF* fp) const {
    if (fp) bgzf_close(fp);
  }
};

// Every line handed to the parser ends in '\n' (the last one of a file gets
// one), so the scans below stop at the line's end without a bounds test.
// Any byte up to ' ' ends a field: tab, space, '\r', '\n'.
inline bool ends_field(char ch) { return static_cast<unsigned char>(ch) <= ' '; }
inline bool is_blank(char ch) { return ch == '\t' || ch == ' '; }
inline const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}
// Eight bytes at a time: the lowest byte below 0x21 of a word is found
// exactly by the borrow of the subtraction (higher bytes may be flagged
// falsely, lower ones never). Reads up to seven bytes past a line's end, which
// the reading buffer keeps as initialised padding.
inline const char* skip_field(const char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (;;) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t m = (x - 0x2121212121212121ull) & ~x & 0x8080808080808080ull;
    if (m) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
#else
  while (!ends_field(*p)) ++p;
  return p;
#endif
}
inline bool at_line_end(char ch) { return ch == '\n' || ch == '\r'; }

// A whole non-negative number filling its field; at most 15 digits, so that
// no sum below can overflow. The field's end is found first, so the digits
// are summed without a branch per digit.
inline bool parse_position(const char*& p, int64_t& value) {
  const char* end = skip_field(p);
  size_t n = end - p;
  if (n == 0 || n > 15) return false;
  int64_t v = 0;
  unsigned bad = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned d = static_cast<unsigned char>(p[i]) - unsigned('0');
    bad |= d > 9u;
    v = v * 10 + d;
  }
  if (bad) return false;
  p = end;
  value = v;
  return true;
}

template <class Sink>
struct bed_state {
  const char* path;
  const layout& lay;
  const options& opt;
  Sink& sink;
  std::unordered_map<std::string, int> index;
  std::vector<char> seen;  // chromosomes already left behind
  std::string last_name;   // name of the previous line's chromosome
  int last_chr = -2;       // its layout index, -1 when not counted, -2 before the first line
  bool last_known = false;  // whether the genome knows it (counted or not)
  std::vector<std::string> spelled;  // the name each counted chromosome was first seen under
  name_tally names;
  int64_t last_start = -1;
  std::unique_ptr<dup_filter> dups;
  int64_t length = 0;  // of the current chromosome
  double counted = 0;
  double span = 0;
  int64_t line = 0;
  std::string message;

  bed_state(const char* p, const layout& l, const options& o, Sink& s)
      : path(p), lay(l), opt(o), sink(s) {
    for (int j = 0; j < lay.n_chr; ++j) index.emplace(lay.names[j], j);
    for (int a = 0; a < lay.n_alias; ++a) index.emplace(lay.alias_names[a], lay.alias_chr[a]);
    seen.assign(lay.n_chr, 0);
    spelled.assign(lay.n_chr, std::string());
  }

  bool fail(const std::string& what) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, line);
    message = std::string(path) + ", line " + buf + ": " + what;
    return false;
  }

  bool switch_chromosome(const char* name, size_t len) {
    last_name.assign(name, len);
    if (last_chr >= 0) seen[last_chr] = 1;
    auto it = index.find(last_name);
    last_known = it != index.end();
    last_chr = last_known ? it->second : -1;
    last_start = -1;
    if (!last_known) names.add_unknown_name(name, len);
    if (last_chr < 0) return true;
    // Two spellings of one chromosome in one file would be merged unseen.
    if (spelled[last_chr].empty()) {
      spelled[last_chr] = last_name;
    } else if (spelled[last_chr] != last_name) {
      return fail("the file names one chromosome both \"" + spelled[last_chr] + "\" and \"" +
                  last_name + "\"; it can be counted in one spelling only");
    }
    if (seen[last_chr] && opt.uniq > 0) {
      return fail("the reads are not sorted by chromosome and start (\"" + last_name +
                  "\" appears again after other chromosomes); sort them (`sort -k1,1 -k2,2n`) "
                  "to keep duplicates out with `uniq`");
    }
    length = lay.lengths[last_chr];
    sink.select(last_chr);
    if (opt.uniq > 0) dups.reset(new dup_filter(opt.uniq, opt.uniq_five_prime));
    return true;
  }

  // Parses the line at p, which ends in '\n'; returns the start of the next
  // line, or null on failure with `message` set.
  const char* parse_line(const char* p) {
    ++line;
    if (at_line_end(*p) || *p == '#' ||
        ((*p == 't' || *p == 'b') && (std::memcmp(p, "track", 5) == 0 || std::memcmp(p, "brows", 5) == 0))) {
      return next_line(p);
    }
    const char* name = p;
    p = skip_field(p);
    size_t name_len = p - name;
    if (last_chr == -2 || !same_name(name, name_len)) {
      if (!switch_chromosome(name, name_len)) return nullptr;
    }
    p = skip_blanks(p);
    int64_t start, stop;
    if (!parse_position(p, start)) return fail_at("the start (column 2) is not a whole number");
    p = skip_blanks(p);
    if (!parse_position(p, stop)) return fail_at("the end (column 3) is not a whole number");
    if (stop < start) return fail_at("the end (column 3) lies before the start (column 2)");
    bool reverse = false;
    // The name is skipped; the score (column 5) is the mapping quality, as
    // `bedtools bamtobed` writes it, and read only for `min_mapq`; a strand
    // column, when there is one, is the sixth.
    int64_t score = -1;
    p = skip_blanks(p);
    if (!at_line_end(*p)) {
      p = skip_blanks(skip_field(p));  // past the name
      if (!at_line_end(*p)) {
        if (opt.min_mapq > 0) {
          if (!parse_position(p, score))
            return fail_at("the score (column 5) is not a whole number, and `min_mapq` compares it "
                           "as the mapping quality");
        } else {
          p = skip_field(p);
        }
        p = skip_blanks(p);  // past the score
        if (!at_line_end(*p)) {
          char strand = *p;
          if (!ends_field(p[1]) || (strand != '+' && strand != '-' && strand != '.'))
            return fail_at("the strand (column 6) must be +, - or .");
          reverse = strand == '-';
          ++p;
        }
      }
    }
    if (opt.min_mapq > 0 && score < 0)
      return fail_at("the line has no score (column 5), which `min_mapq` compares as the mapping "
                     "quality");
    p = next_line(p);
    if (last_known) {
      names.known += 1;
    } else {
      names.unknown += 1;
    }
    if (last_chr < 0) return p;
    if (start >= length) {
      char buf[96];
      std::snprintf(buf, sizeof buf, " starts at %" PRId64 ", beyond the chromosome's length %" PRId64,
                    start + 1, length);
      return fail_at("the read on \"" + last_name + "\"" + buf + " in `chr_lengths`");
    }
    if (start < last_start && opt.uniq > 0) {
      return fail_at("the reads are not sorted by start within \"" + last_name +
                     "\"; sort them (`sort -k1,1 -k2,2n`) to keep duplicates out with `uniq`");
    }
    last_start = start;
    if (stop == start) return p;
    if (score >= 0 && score < opt.min_mapq) return p;
    if (!strand_kept(opt, reverse)) return p;
    if (opt.uniq > 0 && !dups->keep(start, reverse ? stop - 1 : start, -1, reverse)) return p;
    const int64_t length = opt.extend > 0 ? opt.extend : stop - start;
    if (!adjust(opt, start, stop, reverse, false, stop - start)) return p;
    if (sink.take(start, stop, reverse)) {
      counted += 1;
      span += double(length);
    }
    return p;
  }

  // Nearly every line names the chromosome of the line before: a short inline
  // comparison, no library call.
  bool same_name(const char* name, size_t len) const {
    if (len != last_name.size()) return false;
    const char* held = last_name.data();
    for (size_t i = 0; i < len; ++i)
      if (name[i] != held[i]) return false;
    return true;
  }

  const char* chunk_end = nullptr;  // one past the chunk's last newline

  const char* next_line(const char* p) const {
    if (*p == '\n') return p + 1;
    return static_cast<const char*>(std::memchr(p, '\n', chunk_end - p)) + 1;
  }

  const char* fail_at(const std::string& what) {
    fail(what);
    return nullptr;
  }
};

}  // namespace

void name_tally::add_unknown_name(const char* name, size_t len) {
  if (n_names >= max_names) return;
  // Long names are cut, before a UTF-8 continuation byte never: they are only
  // shown in a message.
  size_t kept = len < 60 ? len : 60;
  while (kept < len && kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  size_t used = std::strlen(names);
  for (const char* at = names; *at;) {
    const char* end = std::strchr(at, '\t');
    size_t n = end ? size_t(end - at) : std::strlen(at);
    if (n == kept && std::memcmp(at, name, kept) == 0) return;
    at += n + (end ? 1 : 0);
  }
  if (used + kept + 2 > sizeof names) return;
  if (used) names[used++] = '\t';
  std::memcpy(names + used, name, kept);
  names[used + kept] = '\0';
  ++n_names;
}

void name_tally::add(const name_tally& other) {
  known += other.known;
  unknown += other.unknown;
  for (const char* at = other.names; *at;) {
    const char* end = std::strchr(at, '\t');
    size_t n = end ? size_t(end - at) : std::strlen(at);
    add_unknown_name(at, n);
    at += n + (end ? 1 : 0);
  }
}

template <class Sink>
void read_bed_file(const input_file& file, const layout& lay, const options& opt, int threads,
                   Sink& sink, const cancel_flag& cancel, piece_result& result) {
  const char* path = file.path;
  std::unique_ptr<BGZF, bgzf_closer> fp(bgzf_open(path, "r"));
  if (!fp) {
    result.message = std::string(path) + ": cannot be opened";
    return;
  }
  if (fp->is_compressed && !fp->is_gzip && bgzf_check_EOF(fp.get()) == 0) {
    result.message = std::string(path) + ": is truncated (its end-of-file marker is missing)";
    return;
  }
  if (threads > 1 && fp->is_compressed && !fp->is_gzip) bgzf_mt(fp.get(), threads, 64);
  // Plain text is read straight into the parsing buffer, without the copy
  // through the BGZF reader's own buffer.
  int plain_fd = -1;
  if (!fp->is_compressed) {
    fp.reset();
    plain_fd = ::open(path, O_RDONLY);
    if (plain_fd < 0) {
      result.message = std::string(path) + ": cannot be opened";
      return;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(plain_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  }
  struct fd_closer {
    int fd;
    ~fd_closer() {
      if (fd >= 0) ::close(fd);
    }
  } plain_closer{plain_fd};
  auto read_some = [&](char* into, size_t n) -> ssize_t {
    if (plain_fd < 0) return bgzf_read(fp.get(), into, n);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::read(plain_fd, into + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r == 0) break;
      done += size_t(r);
    }
    return ssize_t(done);
  };
  bed_state<Sink> state(path, lay, opt, sink);
  const size_t chunk = size_t(4) << 20;
  // Room for a chunk, the newline a last line may lack, and the padding that
  // skip_field may read past a line's end.
  const size_t pad = 16;
  std::vector<char> buf(chunk * 2 + 1 + pad);
  size_t held = 0;  // bytes of an unfinished line carried to the front
  for (;;) {
    if (cancel.stop.load(std::memory_order_relaxed)) return;
    if (buf.size() - held < chunk + 1 + pad) buf.resize(held + chunk + 1 + pad);
    ssize_t got = read_some(buf.data() + held, chunk);
    if (got < 0) {
      result.message = std::string(path) +
                       (plain_fd < 0 ? ": is truncated or corrupt (decompression failed)"
                                     : ": cannot be read");
      return;
    }
    size_t avail = held + size_t(got);
    char* begin = buf.data();
    // At the end of the file the last line may lack its newline: give it one.
    if (got == 0 && avail > 0 && begin[avail - 1] != '\n') begin[avail++] = '\n';
    const char* last_nl = avail ? static_cast<const char*>(memrchr(begin, '\n', avail)) : nullptr;
    const char* p = begin;
    if (last_nl) {
      const char* stop = last_nl + 1;
      state.chunk_end = stop;
      while (p < stop) {
        p = state.parse_line(p);
        if (!p) {
          result.message = state.message;
          return;
        }
      }
    }
    held = begin + avail - p;
    if (got == 0) break;
    std::memmove(buf.data(), p, held);
  }
  result.counted = state.counted;
  result.span = state.span;
  result.chromosomes = state.names;
}

template void read_bed_file<bin_sink>(const input_file&, const layout&, const options&, int,
                                      bin_sink&, const cancel_flag&, piece_result&);
template void read_bed_file<window_sink>(const input_file&, const layout&, const options&, int,
                                         window_sink&, const cancel_flag&, piece_result&);
template void read_bed_file<qc_sink>(const input_file&, const layout&, const options&, int,
                                     qc_sink&, const cancel_flag&, piece_result&);

void count_bed_file(const input_file& file, const layout& lay, const options& opt, int threads,
                    const cancel_flag& cancel, piece_result& result) {
  bin_sink sink{file, lay, opt.rule};
  read_bed_file(file, lay, opt, threads, sink, cancel, result);
}

}  // namespace reads
}  // namespace tolvar
