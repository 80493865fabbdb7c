/*
 * Turns the lines of a BED, GTF or GFF file into rows of a region_table. read_region_file opens
 * the file and turns exceptions into messages; read_lines pulls lines from a line_reader, settles
 * the attribute style and hands each feature line to bed_line or annotation_line. Those split the
 * line into views, check the coordinates first and then append one cell per column. The views
 * point into the reader's memory and last only until the next line, so text that is kept goes
 * through intern, which copies it. The first bad line ends the read, and the columns may then
 * differ in length, so a table is usable only after success.
 */
#include "regions/region_file.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace tolvar {
namespace regions {

// Gives equal texts equal ids, counted up from 0: "chr1", "gene", "chr1" give 0, 1, 0. The index
// keys are views into `strings`, which works because a deque leaves its elements in place when it
// grows at the end; a vector would move them and leave the keys dangling.
uint32_t region_table::intern(std::string_view s) {
  auto hit = index.find(s);
  if (hit != index.end()) return hit->second;
  uint32_t id = uint32_t(strings.size());
  strings.emplace_back(s);
  // The key must view the stored copy: `s` may point into a read buffer that is soon overwritten.
  index.emplace(std::string_view(strings.back()), id);
  return id;
}

namespace {

// Lines of a plain or gzip-compressed file (gzread passes plain files through
// and reads the concatenated members of BGZF). A line longer than the buffer
// is gathered in `long_line`, so every byte is copied at most twice.
class line_reader {
 public:
  explicit line_reader(gzFile f) : file_(f), buf_(1 << 20) {}

  // False at the end of the file or on a read error (see failed()).
  bool next(std::string_view& line) {
    // The line handed out is a view of `buf_` or `long_line_`, so it is valid only until the next
    // call.
    long_line_.clear();
    bool gathering = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) break;
        int got = gzread(file_, buf_.data(), unsigned(buf_.size()));
        if (got < 0) {
          failed_ = true;
          return false;
        }
        if (got == 0) {
          eof_ = true;
          break;
        }
        pos_ = 0;
        len_ = size_t(got);
      }
      const char* start = buf_.data() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (nl) {
        size_t n = size_t(nl - start);
        pos_ += n + 1;
        if (!gathering) {
          line = std::string_view(start, n);
        } else {
          long_line_.append(start, n);
          line = long_line_;
        }
        return true;
      }
      // No newline in the rest of the buffer: save this part before the next gzread overwrites it.
      // The loop then refills and appends until a newline or the end turns up.
      long_line_.append(start, len_ - pos_);
      gathering = true;
      pos_ = len_;
    }
    // A last line without a newline still counts: "a\nb" gives "a" and "b", while "a\n" gives only
    // "a".
    if (gathering && !long_line_.empty()) {
      line = long_line_;
      return true;
    }
    return false;
  }

  // A compressed file that is cut short can end without a negative gzread, so zlib's own error
  // state is asked as well. Meaningful once next() has returned false, which by itself does not
  // tell the end from an error.
  bool failed() {
    if (failed_) return true;
    int err = Z_OK;
    gzerror(file_, &err);
    return err != Z_OK && err != Z_STREAM_END;
  }

 private:
  gzFile file_;
  std::vector<char> buf_;
  std::string long_line_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false, failed_ = false;
};

// Empty columns in the middle are kept so that later ones hold their positions: "a\t\tb\t" gives
// "a", "" and "b". There is at least one field, even for an empty line.
void split_tabs(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  size_t from = 0;
  for (;;) {
    size_t tab = line.find('\t', from);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(from));
      break;
    }
    fields.push_back(line.substr(from, tab - from));
    from = tab + 1;
  }
  // A trailing tab leaves no column behind it.
  while (fields.size() > 1 && fields.back().empty()) fields.pop_back();
}

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A BED header line: the word alone or followed by its settings.
bool keyword_line(std::string_view line, std::string_view word) {
  // The character after the word decides: "track name=x" is a header, but "track1\t5\t9" is a
  // region on a chromosome called track1.
  return starts_with(line, word) &&
         (line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\t');
}

// A whole number that fits a region coordinate (R's integers).
bool whole(std::string_view s, int64_t& out) {
  // Accepts an optional sign and then digits only; an empty text or a lone sign fails. The result
  // lies within plus or minus 2147483647.
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // Tested after each digit, so that `v` cannot overflow however long the text is.
    if (v > 2147483647) return false;
  }
  out = negative ? -v : v;
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// GFF3 escapes its reserved characters as %XX.
std::string_view percent_decoded(std::string_view s, std::string& scratch) {
  // Without a '%' the input view itself comes back; otherwise the result views `scratch` and lasts
  // until that is next changed. "a%3Bb" becomes "a;b", and a '%' without two hex digits after it
  // stays as it is, as in "50%".
  if (s.find('%') == std::string_view::npos) return s;
  scratch.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    if (s[i] == '%' && i + 2 < s.size() &&
        (hi = hex(s[i + 1])) >= 0 && (lo = hex(s[i + 2])) >= 0) {
      scratch.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      scratch.push_back(s[i]);
    }
  }
  return scratch;
}

struct parse_state {
  region_table& table;
  std::string& message;
  uint64_t line_no = 0;

  // Returns false so that a parser can report and leave in one statement.
  bool fail(const std::string& why) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "line %llu: ", static_cast<unsigned long long>(line_no));
    message = buf + why;
    return false;
  }
};

// `shift` turns the file's start into a 1-based one: 1 for BED, 0 for GTF and GFF. BED 10 to 20 is
// stored as 11 to 20, and the empty BED region 5 to 5 as 6 to 5. Both numbers are appended only
// after all checks, so `start` and `end` keep the same length.
bool coordinates(parse_state& s, std::string_view a, std::string_view b, int64_t shift,
                 const char* a_name, const char* b_name) {
  int64_t start, end;
  if (!whole(a, start)) return s.fail(std::string("the start (") + a_name + ") is not a whole number below 2^31");
  if (!whole(b, end)) return s.fail(std::string("the end (") + b_name + ") is not a whole number below 2^31");
  start += shift;
  // The shift can push a start of 2147483647 past the int32_t range, so it is tested again before
  // the cast below.
  if (start > 2147483647) return s.fail(std::string("the start (") + a_name + ") is not a whole number below 2^31");
  // An end one before the start is an empty region, which both formats allow.
  if (end < start - 1) return s.fail(std::string("the end (") + b_name + ") lies before the start (" + a_name + ")");
  s.table.start.push_back(int32_t(start));
  s.table.end.push_back(int32_t(end));
  return true;
}

bool bed_line(parse_state& s, std::string_view line, std::vector<std::string_view>& f) {
  split_tabs(line, f);
  if (f.size() < 3) {
    return s.fail("a BED line needs at least three tab-separated columns (chromosome, start, end)");
  }
  if (!coordinates(s, f[1], f[2], 1, "column 2", "column 3")) return false;
  region_table& t = s.table;
  t.chr.push_back(t.intern(f[0]));
  // A name that is absent or "." is NA, while an empty column with others after it is an empty
  // text.
  t.text[0].push_back(f.size() >= 4 && f[3] != "." ? t.intern(f[3]) : missing);
  char strand = '*';
  if (f.size() >= 6) {
    if (f[5] == "+" || f[5] == "-") {
      strand = f[5][0];
    } else if (f[5] != ".") {
      return s.fail("the strand (column 6) must be +, - or .");
    }
  }
  t.strand.push_back(strand);
  return true;
}

// GTF attributes: `key "value";` pairs, quotes optional, a semicolon inside
// quotes part of the value; a key given twice keeps its last value.
void gtf_attributes(region_table& t, std::string_view attrs, const char* const* keys, int n_keys,
                    size_t row) {
  // Each turn cuts one piece at the next semicolon outside quotes: `gene_id "G1"; note "a;b"`
  // gives G1 and a;b. With an unclosed quote the rest of the text is one piece.
  size_t i = 0;
  while (i < attrs.size()) {
    size_t j = i;
    bool quoted = false;
    while (j < attrs.size() && (quoted || attrs[j] != ';')) {
      if (attrs[j] == '"') quoted = !quoted;
      ++j;
    }
    std::string_view piece = trim(attrs.substr(i, j - i));
    i = j + 1;
    if (piece.empty()) continue;
    size_t sp = piece.find_first_of(" \t");
    std::string_view key = piece.substr(0, sp);
    std::string_view value = sp == std::string_view::npos ? std::string_view() : trim(piece.substr(sp));
    // The length test keeps a lone quote, which is both front and back, from being stripped as a
    // pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    for (int k = 0; k < n_keys; ++k) {
      // Column 0 holds the type, so key k fills column k + 1. The loop goes on after a match, so a
      // key asked for twice fills both its columns.
      if (key == keys[k]) t.text[k + 1][row] = t.intern(value);
    }
  }
}

// GFF3 attributes: `key=value` pairs separated by semicolons, %-escaped; of a
// Parent with several values, the first.
void gff3_attributes(region_table& t, std::string_view attrs, const char* const* keys, int n_keys,
                     size_t row, std::string& scratch) {
  size_t i = 0;
  while (i <= attrs.size()) {
    size_t j = attrs.find(';', i);
    if (j == std::string_view::npos) j = attrs.size();
    std::string_view piece = attrs.substr(i, j - i);
    i = j + 1;
    size_t eq = piece.find('=');
    // Pieces without '=' are skipped, among them the empty one after a trailing semicolon. The
    // first '=' splits, so "Note=a=b" has the value "a=b".
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(piece.substr(0, eq));
    std::string_view value = piece.substr(eq + 1);
    for (int k = 0; k < n_keys; ++k) {
      if (key != keys[k]) continue;
      // An empty value is an empty text, except a Parent, which then has
      // no parents.
      if (key == "Parent") {
        // Cut before decoding, so that an escaped comma (%2C) stays part of the parent's id.
        value = value.substr(0, value.find(','));
        if (value.empty()) continue;
      }
      // The decoded view may lie in `scratch`; intern copies a new text before the next decoding
      // reuses it.
      t.text[k + 1][row] = t.intern(percent_decoded(value, scratch));
    }
  }
}

bool annotation_line(parse_state& s, std::string_view line, std::vector<std::string_view>& f,
                     bool gff3, const char* const* keys, int n_keys, std::string& scratch) {
  split_tabs(line, f);
  if (f.size() < 8) {
    return s.fail("a GTF or GFF line needs at least eight tab-separated columns");
  }
  if (!coordinates(s, f[3], f[4], 0, "column 4", "column 5")) return false;
  region_table& t = s.table;
  t.chr.push_back(t.intern(f[0]));
  char strand;
  if (f[6] == "+" || f[6] == "-") {
    strand = f[6][0];
  } else if (f[6] == "." || f[6] == "?") {
    strand = '*';
  } else {
    return s.fail("the strand (column 7) must be +, -, . or ?");
  }
  t.strand.push_back(strand);
  // The row that coordinates() has just appended.
  size_t row = t.start.size() - 1;
  t.text[0].push_back(t.intern(f[2]));
  // The cells must exist before the attributes are parsed, because the parsers only overwrite
  // them; a key the line lacks stays NA.
  for (int k = 0; k < n_keys; ++k) t.text[k + 1].push_back(missing);
  if (f.size() >= 9) {
    if (gff3)
      gff3_attributes(t, f[8], keys, n_keys, row, scratch);
    else
      gtf_attributes(t, f[8], keys, n_keys, row);
  }
  return true;
}

// Whether a GFF file without a version line writes its attributes as GFF3
// does: its first attribute is `key=value`, not `key "value"`.
bool looks_gff3(std::string_view line) {
  // Compares where the first '=' and the first space, tab, quote or semicolon stand. In
  // `ID=g1;Name=x` the '=' comes first (2 before 5), so it is GFF3; in `gene_id "a=b"` the space
  // at 7 comes first, so it is not.
  std::vector<std::string_view> f;
  split_tabs(line, f);
  if (f.size() < 9) return false;
  std::string_view a = trim(f[8]);
  size_t eq = a.find('=');
  size_t other = a.find_first_of(" \t\";");
  return eq != std::string_view::npos && (other == std::string_view::npos || eq < other);
}

bool read_lines(gzFile file, region_format format, const char* const* keys, int n_keys,
                region_table& table, std::string& message) {
  line_reader reader(file);
  parse_state s{table, message};
  std::vector<std::string_view> fields;
  std::string scratch;
  // The text columns are set up before any line is read, as the row parsers index them directly.
  table.text.assign(format == region_format::bed ? 1 : size_t(n_keys) + 1, {});
  int gff3 = format == region_format::gtf ? 0 : -1;  // -1: not known yet
  std::string_view line;
  while (reader.next(line)) {
    ++s.line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) continue;
    if (format == region_format::bed) {
      // `line[0]` exists here and below, because blank() also holds for an empty line and has
      // skipped it.
      if (line[0] == '#' || keyword_line(line, "track") || keyword_line(line, "browser")) continue;
      if (!bed_line(s, line, fields)) return false;
      continue;
    }
    // GFF3 ends its features where sequences begin, with or without the
    // directive that announces them.
    if (line[0] == '>') break;
    if (line[0] == '#') {
      if (starts_with(line, "##FASTA")) break;
      // Only the first version line counts, and none does for GTF, where the style is fixed from
      // the start. "3.1.26" also begins with 3 and so means GFF3.
      if (gff3 < 0 && starts_with(line, "##gff-version")) {
        std::string_view v = trim(line.substr(13));
        gff3 = starts_with(v, "3") ? 1 : 0;
      }
      continue;
    }
    // Without a version line, the first feature line decides the style for the rest of the file.
    if (gff3 < 0) gff3 = looks_gff3(line) ? 1 : 0;
    if (!annotation_line(s, line, fields, gff3 == 1, keys, n_keys, scratch)) return false;
  }
  if (reader.failed()) {
    message = "it is truncated or corrupt (its compressed data end early or are damaged)";
    return false;
  }
  return true;
}

}  // namespace

bool read_region_file(const char* path, region_format format, const char* const* keys,
                      int n_keys, region_table& table, std::string& message) noexcept {
  // Declared outside the try so that the handlers can close it, and null until gzopen has
  // succeeded.
  gzFile file = nullptr;
  try {
    file = gzopen(path, "rb");
    if (!file) {
      message = std::string("it cannot be opened: ") + std::strerror(errno);
      return false;
    }
    // zlib accepts a new buffer size only before the first read.
    gzbuffer(file, 1 << 17);
    bool ok = read_lines(file, format, keys, n_keys, table, message);
    gzclose(file);
    return ok;
  } catch (const std::bad_alloc&) {
    if (file) gzclose(file);
    message = "out of memory reading it";
    return false;
  } catch (...) {
    if (file) gzclose(file);
    message = "it cannot be read";
    return false;
  }
}

}  // namespace regions
}  // namespace tolvar
