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

// Sixteen window starts at a time. A byte folded to lower case equals 'a',
// 'c', 'g' or 't' only when it is that base in either case, so a window
// matches where every position's byte equals one of the position's bases.
// Bytes are checked to be DNA letters on the way: blocks of A, C, G, T and N
// only (nearly all of a genome) pass at once, others go through the table.
typedef unsigned char v16 __attribute__((vector_size(16)));

inline v16 load16(const unsigned char* p) {
  v16 v;
  std::memcpy(&v, p, 16);
  return v | (unsigned char)0x20;
}

inline v16 position_match(v16 v, const unsigned char* bases, int count) {
  v16 hit = (v == bases[0]);
  for (int b = 1; b < count; ++b) hit |= (v == bases[b]);
  return hit;
}

// The bases of every motif position as vectors, held in locals: stores of
// sites could alias the pattern's bytes, so the compiler would reload them.
struct position_bases {
  v16 base[4];
  int count;
};

inline v16 match_any(v16 v, const position_bases& pb) {
  v16 hit = (v == pb.base[0]);
  for (int b = 1; b < pb.count; ++b) hit |= (v == pb.base[b]);
  return hit;
}

// M is the motif length when it is small enough to unroll for, else 0.
template <int M>
int64_t blocks_of(const pattern& p, const unsigned char* s, size_t starts, int64_t first_pos,
                  int32_t* out, bool* bad) {
  const byte_table& t = table();
  const int m = M ? M : p.length;
  constexpr int room = M ? M : max_motif_length;
  position_bases fwd_at[room], rev_at[room];
  for (int j = 0; j < m; ++j) {
    fwd_at[j].count = p.fwd_count[j];
    rev_at[j].count = p.rev_count[j];
    for (int b = 0; b < 4; ++b) {
      const unsigned char fb = b < p.fwd_count[j] ? p.fwd_bases[j][b] : 0;
      const unsigned char rb = b < p.rev_count[j] ? p.rev_bases[j][b] : 0;
      for (int k = 0; k < 16; ++k) {
        fwd_at[j].base[b][k] = fb;
        rev_at[j].base[b][k] = rb;
      }
    }
  }
  const bool both = p.both_strands;
  int32_t* w = out;
  unsigned invalid = 0;
  for (size_t i = 0; i < starts; i += 16) {
    const v16 first = load16(s + i);
    const v16 plain = (first == (unsigned char)'a') | (first == (unsigned char)'c') |
                      (first == (unsigned char)'g') | (first == (unsigned char)'t') |
                      (first == (unsigned char)'n');
    uint64_t lanes[2];
    std::memcpy(lanes, &plain, 16);
    if (__builtin_expect((lanes[0] & lanes[1]) != ~(uint64_t)0, 0)) {
      for (int k = 0; k < 16; ++k) invalid |= t.invalid[s[i + k]];
    }
    v16 fwd = match_any(first, fwd_at[0]);
    for (int j = 1; j < m; ++j) fwd &= match_any(load16(s + i + j), fwd_at[j]);
    if (both) {
      v16 rev = match_any(first, rev_at[0]);
      for (int j = 1; j < m; ++j) rev &= match_any(load16(s + i + j), rev_at[j]);
      fwd |= rev;
    }
    std::memcpy(lanes, &fwd, 16);
    uint64_t lo = lanes[0] & 0x8080808080808080ull, hi = lanes[1] & 0x8080808080808080ull;
    if (__builtin_expect((lo | hi) == 0, 1)) continue;
    const int64_t at = first_pos + (int64_t)i;
    while (lo) {
      *w++ = (int32_t)(at + (__builtin_ctzll(lo) >> 3));
      lo &= lo - 1;
    }
    while (hi) {
      *w++ = (int32_t)(at + 8 + (__builtin_ctzll(hi) >> 3));
      hi &= hi - 1;
    }
  }
  // The bytes past the last block's first ones are checked by the shift-and
  // scan that follows; those inside the windows were compared as bases.
  if (invalid) *bad = true;
  return (int64_t)(w - out);
}

int64_t scan_blocks(const pattern& p, const unsigned char* s, size_t starts, int64_t first_pos,
                    int32_t* out, bool* bad) {
  switch (p.length) {
    case 1: return blocks_of<1>(p, s, starts, first_pos, out, bad);
    case 2: return blocks_of<2>(p, s, starts, first_pos, out, bad);
    case 3: return blocks_of<3>(p, s, starts, first_pos, out, bad);
    case 4: return blocks_of<4>(p, s, starts, first_pos, out, bad);
    default: return blocks_of<0>(p, s, starts, first_pos, out, bad);
  }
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
  // The block scan compares every byte once per base a position allows; past
  // a few dozen comparisons per window the shift-and loop is faster.
  static const unsigned char lower[4] = {'a', 'c', 'g', 't'};
  int comparisons = 0;
  out->both_strands = !palindrome;
  for (int j = 0; j < m; ++j) {
    const unsigned fwd = iupac_bits((unsigned char)motif[j]);
    const unsigned rev = complement_bits(iupac_bits((unsigned char)motif[m - 1 - j]));
    out->fwd_count[j] = out->rev_count[j] = 0;
    for (int b = 0; b < 4; ++b) {
      if (fwd & (1u << b)) out->fwd_bases[j][out->fwd_count[j]++] = lower[b];
      if (rev & (1u << b)) out->rev_bases[j][out->rev_count[j]++] = lower[b];
    }
    comparisons += out->fwd_count[j] + (palindrome ? 0 : out->rev_count[j]);
  }
  out->blocks = comparisons <= 24;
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
  const size_t m = (size_t)p.length;
  // Blocks of 16 window starts need 15 + m bytes.
  const size_t blocked = p.blocks && n >= m + 15 ? (n - m + 1) / 16 * 16 : 0;
  if (!blocked || !out) {
    return out ? dispatch<true>(p, st, s, n, out, bad) : dispatch<false>(p, st, s, n, nullptr, bad);
  }
  // Windows ending in the first m - 1 bytes began before this run: the
  // shift-and state carries them. Windows starting in [0, blocked) lie in
  // the run; those after are found by a shift-and started afresh at
  // `blocked`, which also leaves the state of the run's last bytes.
  const int64_t before = st->bases;
  int64_t found = 0;
  if (m > 1) found += dispatch<true>(p, st, s, m - 1, out, bad);
  found += scan_blocks(p, s, blocked, before + 1, out + found, bad);
  scan_state tail;
  tail.bases = before + (int64_t)blocked;
  found += dispatch<true>(p, &tail, s + blocked, n - blocked, out + found, bad);
  st->d = tail.d;
  st->d2 = tail.d2;
  st->bases = before + (int64_t)n;
  return found;
}

fasta_reader::fasta_reader(const pattern* p, std::unordered_set<std::string> wanted)
    : pattern_(p), wanted_(std::move(wanted)) {
  table();
}

fasta_reader::~fasta_reader() {
  std::free(pos_);
  std::free(gathered_);
}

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
  if (!flush()) return false;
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

// Sequence lines are gathered without their line breaks into one buffer,
// scanned when it fills or the record ends: scans of long runs spend their
// time in the block loop rather than at line ends. Where each line's bytes
// begin is kept (one entry for a series of lines of one width) so that a bad
// byte can be reported with its line.
bool fasta_reader::sequence_run(const unsigned char* s, size_t n) {
  if (pending_cr_ && n) {
    return fail("line " + std::to_string(line_) + " holds a carriage return inside the sequence");
  }
  if (n && s[n - 1] == '\r') {
    pending_cr_ = true;
    --n;
  }
  if (!n) return true;
  if (!gathered_) {
    gathered_ = (unsigned char*)std::malloc(gather_bytes);
    if (!gathered_) return fail("there is not enough memory to read it");
  }
  // A line longer than the buffer (a chromosome on one line) is scanned where
  // it lies.
  if (n_gathered_ == 0 && n >= gather_bytes) {
    line_starts_.clear();
    line_starts_.push_back({0, line_, n});
    return scan(s, n);
  }
  while (n) {
    const size_t room = gather_bytes - n_gathered_;
    const size_t take = n < room ? n : room;
    // Lines of one width, one after another, share an entry.
    const line_start* last = line_starts_.empty() ? nullptr : &line_starts_.back();
    if (!last || take != last->width ||
        n_gathered_ != last->offset + (size_t)(line_ - last->line) * last->width) {
      line_starts_.push_back({n_gathered_, line_, take});
    }
    std::memcpy(gathered_ + n_gathered_, s, take);
    n_gathered_ += take;
    s += take;
    n -= take;
    if (n_gathered_ == gather_bytes && !flush()) return false;
  }
  return true;
}

bool fasta_reader::flush() {
  if (!n_gathered_) return true;
  const bool ok = scan(gathered_, n_gathered_);
  n_gathered_ = 0;
  line_starts_.clear();
  return ok;
}

bool fasta_reader::scan(const unsigned char* s, size_t n) {
  bool bad = false;
  // Pieces bound the room reserved for sites.
  constexpr size_t piece = (size_t)1 << 16;
  for (size_t at = 0; at < n && !bad; at += piece) {
    const size_t len = n - at < piece ? n - at : piece;
    if (scanning_) {
      if (!reserve(len + 1)) return false;
      n_pos_ += (size_t)scan_run(*pattern_, &state_, s + at, len, pos_ + n_pos_, &bad);
    } else {
      const byte_table& t = table();
      unsigned invalid = 0;
      for (size_t k = 0; k < len; ++k) invalid |= t.invalid[s[at + k]];
      bad = invalid != 0;
      state_.bases += (int64_t)len;
    }
  }
  if (bad) {
    const byte_table& t = table();
    size_t k = 0;
    while (t.sequence[s[k]]) ++k;
    int64_t line = line_;
    for (const line_start& ls : line_starts_) {
      if (ls.offset > k) break;
      line = ls.line + (int64_t)((k - ls.offset) / ls.width);
    }
    return fail("line " + std::to_string(line) + " holds " + show_byte(s[k]) +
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
