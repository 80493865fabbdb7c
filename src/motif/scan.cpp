#include "motif/scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tolvar {
namespace motif {

namespace {

constexpr unsigned A = 1, C = 2, G = 4, T = 8;

unsigned complement_bits(unsigned bits) {
  return ((bits & A) ? T : 0) | ((bits & C) ? G : 0) | ((bits & G) ? C : 0) | ((bits & T) ? A : 0);
}

// Genome letters that can be part of a site.
unsigned base_bits(unsigned char b) {
  switch (b) {
    case 'A': case 'a': return A;
    case 'C': case 'c': return C;
    case 'G': case 'g': return G;
    case 'T': case 't': return T;
    default: return 0;
  }
}

struct byte_table {
  bool sequence[256];
  unsigned char invalid[256];
  byte_table() {
    static const char letters[] = "ACGTMRWSYKVHDBN";
    std::memset(sequence, 0, sizeof sequence);
    for (const char* c = letters; *c; ++c) {
      sequence[(unsigned char)*c] = true;
      sequence[(unsigned char)(*c - 'A' + 'a')] = true;
    }
    sequence[(unsigned char)'-'] = sequence[(unsigned char)'+'] = sequence[(unsigned char)'.'] = true;
    for (int b = 0; b < 256; ++b) invalid[b] = !sequence[b];
  }
};

const byte_table& table() {
  static const byte_table t;
  return t;
}

// The hot loop. Every base may end a site, so the position of each window is
// written unconditionally and kept by moving on only where a site ends: no
// branch on the bases. A window matching on both strands ends at the same
// base and is recorded once. `bad` gathers the bytes that are no DNA letters.
template <bool two_words, bool unit_init, bool store>
int64_t run(const pattern& p, scan_state* st, const unsigned char* s, size_t n, int32_t* out,
            bool* bad) {
  const byte_table& t = table();
  uint64_t d = st->d, d2 = st->d2;
  const uint64_t init = p.init, accept = p.accept, accept2 = p.accept2;
  // 1-based start of the window ending at s[k] is base0 + k.
  const int32_t base0 = (int32_t)(st->bases + 2 - p.length);
  int32_t* w = out;
  int64_t found = 0;
  unsigned invalid = 0;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char c = s[k];
    invalid |= t.invalid[c];
    d = (unit_init ? d * 2 + 1 : ((d << 1) | init)) & p.mask[c];
    uint64_t hit = d & accept;
    if (two_words) {
      d2 = (d2 * 2 + 1) & p.mask2[c];
      hit |= d2 & accept2;
    }
    if (store) {
      *w = base0 + (int32_t)k;
      w += hit != 0;
    } else {
      found += hit != 0;
    }
  }
  st->d = d;
  st->d2 = d2;
  st->bases += (int64_t)n;
  if (invalid) *bad = true;
  return store ? (int64_t)(w - out) : found;
}

template <bool store>
int64_t dispatch(const pattern& p, scan_state* st, const unsigned char* s, size_t n,
                 int32_t* out, bool* bad) {
  if (p.two_words) return run<true, true, store>(p, st, s, n, out, bad);
  if (p.init == 1) return run<false, true, store>(p, st, s, n, out, bad);
  return run<false, false, store>(p, st, s, n, out, bad);
}

}  // namespace

unsigned iupac_bits(unsigned char letter) {
  switch (letter | 0x20) {
    case 'a': return A;
    case 'c': return C;
    case 'g': return G;
    case 't': return T;
    case 'r': return A | G;
    case 'y': return C | T;
    case 's': return C | G;
    case 'w': return A | T;
    case 'k': return G | T;
    case 'm': return A | C;
    case 'b': return C | G | T;
    case 'd': return A | G | T;
    case 'h': return A | C | T;
    case 'v': return A | C | G;
    case 'n': return A | C | G | T;
    default: return 0;
  }
}

bool is_palindrome(const char* motif, size_t length) {
  for (size_t j = 0; j < length; ++j) {
    if (iupac_bits((unsigned char)motif[j]) !=
        complement_bits(iupac_bits((unsigned char)motif[length - 1 - j]))) {
      return false;
    }
  }
  return true;
}

int compile(const char* motif, size_t length, pattern* out) {
  for (size_t j = 0; j < length; ++j) {
    if (!iupac_bits((unsigned char)motif[j])) return (int)j + 1;
  }
  if (length == 0 || length > (size_t)max_motif_length) return -1;
  const int m = (int)length;
  const bool palindrome = is_palindrome(motif, length);
  out->length = m;
  out->two_words = !palindrome && m > 32;
  const int rev_shift = palindrome ? -1 : (out->two_words ? 0 : 32);
  std::memset(out->mask, 0, sizeof out->mask);
  std::memset(out->mask2, 0, sizeof out->mask2);
  out->init = 1;
  out->accept = (uint64_t)1 << (m - 1);
  out->init2 = out->accept2 = 0;
  if (rev_shift == 32) {
    out->init |= (uint64_t)1 << 32;
    out->accept |= (uint64_t)1 << (32 + m - 1);
  } else if (rev_shift == 0) {
    out->init2 = 1;
    out->accept2 = (uint64_t)1 << (m - 1);
  }
  for (int b = 0; b < 256; ++b) {
    const unsigned base = base_bits((unsigned char)b);
    if (!base) continue;
    uint64_t fwd = 0, rev = 0;
    for (int j = 0; j < m; ++j) {
      if (iupac_bits((unsigned char)motif[j]) & base) fwd |= (uint64_t)1 << j;
      if (complement_bits(iupac_bits((unsigned char)motif[m - 1 - j])) & base) {
        rev |= (uint64_t)1 << j;
      }
    }
    if (rev_shift == 32) {
      out->mask[b] = fwd | (rev << 32);
    } else {
      out->mask[b] = fwd;
      if (rev_shift == 0) out->mask2[b] = rev;
    }
  }
  return 0;
}

int64_t scan_run(const pattern& p, scan_state* st, const unsigned char* s, size_t n,
                 int32_t* out, bool* bad) {
  return out ? dispatch<true>(p, st, s, n, out, bad) : dispatch<false>(p, st, s, n, nullptr, bad);
}

bool is_sequence_byte(unsigned char b) { return table().sequence[b]; }

fasta_reader::fasta_reader(const pattern* p, std::unordered_set<std::string> wanted)
    : pattern_(p), wanted_(std::move(wanted)) {
  table();
}

fasta_reader::~fasta_reader() { std::free(pos_); }

bool fasta_reader::fail(const std::string& message) {
  if (error_.empty()) error_ = message;
  return false;
}

namespace {

std::string show_byte(unsigned char b) {
  char buf[32];
  if (b == '\r') return "a carriage return";
  if (b >= 0x21 && b < 0x7f) {
    std::snprintf(buf, sizeof buf, "'%c'", (char)b);
  } else {
    std::snprintf(buf, sizeof buf, "the byte 0x%02X", (unsigned)b);
  }
  return buf;
}

}  // namespace

bool fasta_reader::start_record() {
  // The name is the header up to its first blank, as FASTA readers take it.
  std::string& h = header_;
  if (!h.empty() && h.back() == '\r') h.pop_back();
  size_t end = 0;
  while (end < h.size() && h[end] != ' ' && h[end] != '\t') ++end;
  for (size_t k = 0; k < h.size(); ++k) {
    const unsigned char b = (unsigned char)h[k];
    if (b < 0x20 && b != '\t') {
      return fail("line " + std::to_string(line_) + " (a header) holds " + show_byte(b) +
                  ", which is not text");
    }
  }
  std::string name = h.substr(0, end);
  if (name.empty()) {
    return fail("the sequence header on line " + std::to_string(line_) + " has no name");
  }
  if (!seen_.insert(name).second) {
    return fail("the sequence name \"" + name + "\" appears twice (again on line " +
                std::to_string(line_) + ")");
  }
  record r;
  r.name = std::move(name);
  r.first_site = (int64_t)n_pos_;
  r.scanned = wanted_.empty() || wanted_.count(r.name) > 0;
  records_.push_back(std::move(r));
  in_record_ = true;
  scanning_ = records_.back().scanned;
  state_ = scan_state();
  header_.clear();
  return true;
}

bool fasta_reader::end_record() {
  if (!in_record_) return true;
  record& r = records_.back();
  r.length = state_.bases;
  r.sites = (int64_t)n_pos_ - r.first_site;
  in_record_ = false;
  return true;
}

bool fasta_reader::reserve(size_t more) {
  if (n_pos_ + more <= cap_pos_) return true;
  size_t cap = cap_pos_ ? cap_pos_ : ((size_t)1 << 20);
  while (cap < n_pos_ + more) cap *= 2;
  void* grown = std::realloc(pos_, cap * sizeof(int32_t));
  if (!grown) return fail("there is not enough memory for its sites");
  pos_ = (int32_t*)grown;
  cap_pos_ = cap;
  return true;
}

bool fasta_reader::sequence_run(const unsigned char* s, size_t n) {
  if (pending_cr_ && n) {
    return fail("line " + std::to_string(line_) + " holds a carriage return inside the sequence");
  }
  if (n && s[n - 1] == '\r') {
    pending_cr_ = true;
    --n;
  }
  bool bad = false;
  // Pieces bound the room reserved for sites when a whole chromosome is one line.
  constexpr size_t piece = (size_t)1 << 16;
  for (size_t at = 0; at < n; at += piece) {
    const size_t len = n - at < piece ? n - at : piece;
    if (!reserve(len + 1)) return false;
    if (scanning_) {
      n_pos_ += (size_t)scan_run(*pattern_, &state_, s + at, len, pos_ + n_pos_, &bad);
    } else {
      scan_state counting = state_;
      scan_run(*pattern_, &counting, s + at, len, nullptr, &bad);
      state_.bases = counting.bases;
    }
    if (bad) break;
  }
  if (bad) {
    const byte_table& t = table();
    size_t k = 0;
    while (t.sequence[s[k]]) ++k;
    return fail("line " + std::to_string(line_) + " holds " + show_byte(s[k]) +
                ", which is not a letter of the DNA alphabet");
  }
  if (state_.bases > INT32_MAX) {
    return fail("the sequence \"" + records_.back().name + "\" is longer than 2147483647 bases");
  }
  return true;
}

bool fasta_reader::feed(const unsigned char* buf, size_t n) {
  if (!error_.empty()) return false;
  try {
    size_t i = 0;
    while (i < n) {
      switch (mode_) {
        case mode::line_start: {
          const unsigned char c = buf[i];
          if (pending_cr_ && c != '\n') {
            return fail("line " + std::to_string(line_) +
                        " holds a carriage return inside the sequence");
          }
          if (c == '\n') {
            pending_cr_ = false;
            ++line_;
            ++i;
          } else if (c == '\r') {
            // An empty line of a file with CRLF line ends.
            pending_cr_ = true;
            ++i;
          } else if (c == '>') {
            if (!end_record()) return false;
            mode_ = mode::header;
            ++i;
          } else if (c == ';') {
            mode_ = mode::comment;
          } else if (!in_record_) {
            return fail(records_.empty()
                            ? "not FASTA: line " + std::to_string(line_) +
                                  " does not start with '>'"
                            : "line " + std::to_string(line_) + " holds sequence outside a record");
          } else {
            mode_ = mode::sequence;
          }
          break;
        }
        case mode::header:
        case mode::comment: {
          const void* e = std::memchr(buf + i, '\n', n - i);
          const size_t end = e ? (size_t)((const unsigned char*)e - buf) : n;
          if (mode_ == mode::header) {
            if (header_.size() + (end - i) > ((size_t)1 << 20)) {
              return fail("the header on line " + std::to_string(line_) +
                          " is longer than 1 MB");
            }
            header_.append((const char*)buf + i, end - i);
          }
          if (e) {
            if (mode_ == mode::header && !start_record()) return false;
            mode_ = mode::line_start;
            ++line_;
            i = end + 1;
          } else {
            i = n;
          }
          break;
        }
        case mode::sequence: {
          const void* e = std::memchr(buf + i, '\n', n - i);
          const size_t end = e ? (size_t)((const unsigned char*)e - buf) : n;
          if (!sequence_run(buf + i, end - i)) return false;
          if (e) {
            pending_cr_ = false;
            mode_ = mode::line_start;
            ++line_;
            i = end + 1;
          } else {
            i = n;
          }
          break;
        }
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    return fail("there is not enough memory for its sites");
  } catch (...) {
    return fail("unreadable");
  }
}

bool fasta_reader::finish() {
  if (!error_.empty()) return false;
  try {
    if (mode_ == mode::header && !start_record()) return false;
    if (!end_record()) return false;
    if (records_.empty()) return fail("not FASTA: no line starts with '>'");
    return true;
  } catch (const std::bad_alloc&) {
    return fail("there is not enough memory for its sites");
  }
}

}  // namespace motif
}  // namespace tolvar
