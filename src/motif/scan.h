// Motif scanning over plain bytes: an IUPAC motif compiled into shift-and
// tables for both strands, and a FASTA reader that keeps its state across
// line breaks and buffer boundaries. No R headers: the R-facing code feeds
// bytes in and copies the sites out.
#ifndef TOLVAR_MOTIF_SCAN_H
#define TOLVAR_MOTIF_SCAN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace tolvar {
namespace motif {

// Shift-and keeps one bit per motif position in a 64-bit word.
constexpr int max_motif_length = 64;

// A compiled motif. Bit j of `mask[b]` is set when byte b (a genome letter)
// may stand at motif position j; only A, C, G and T (either case) can.
// When both strands fit one word (a palindrome, or a motif of at most 32
// letters) `mask` holds them both and `mask2` is unused; otherwise `mask`
// is the forward strand and `mask2` the reverse complement.
struct pattern {
  int length = 0;
  bool two_words = false;
  uint64_t init = 0;     // bits that start a match at every base
  uint64_t accept = 0;   // bits that end a match
  uint64_t init2 = 0;
  uint64_t accept2 = 0;
  uint64_t mask[256] = {};
  uint64_t mask2[256] = {};
  // For the block scan: the lower-case bases allowed at each motif position,
  // on the forward strand and (when not a palindrome) the reverse one.
  bool blocks = false;
  bool both_strands = false;
  unsigned char fwd_bases[max_motif_length][4] = {};
  unsigned char rev_bases[max_motif_length][4] = {};
  unsigned char fwd_count[max_motif_length] = {};
  unsigned char rev_count[max_motif_length] = {};
};

// The IUPAC set of a motif letter as bits A=1, C=2, G=4, T=8; 0 for anything
// else. Either case.
unsigned iupac_bits(unsigned char letter);

// Compiles `motif` (length 1 to max_motif_length, IUPAC letters only, checked
// by the caller). Returns the 1-based index of the first letter that is not
// an IUPAC code, or 0 when the motif compiled.
int compile(const char* motif, size_t length, pattern* out);

// Whether the motif equals its own reverse complement.
bool is_palindrome(const char* motif, size_t length);

// Running state of one sequence: the shift-and words and the bases seen.
struct scan_state {
  uint64_t d = 0;
  uint64_t d2 = 0;
  int64_t bases = 0;
};

// Scans `n` genome letters, writing to `out` the 1-based start of every
// window (on the forward sequence) where the motif or its reverse complement
// matches, in ascending order and each once, and returns their number. `out`
// needs room for n + 1 values (one is written past the last site); a null
// `out` only counts. Sets `*bad` when a byte is not a letter of the DNA
// alphabet (A C G T M R W S Y K V H D B N in either case, and -, +, .); the
// sites are then meaningless.
int64_t scan_run(const pattern& p, scan_state* st, const unsigned char* s, size_t n,
                 int32_t* out, bool* bad);

// One sequence of a FASTA file as read.
struct record {
  std::string name;
  int64_t length = 0;
  int64_t first_site = 0;  // index of its first site in the positions
  int64_t sites = 0;
  bool scanned = false;
};

// Reads FASTA from buffers of any size and scans the records it is asked for.
// After an error the reader takes no more input; `error` says what is wrong.
class fasta_reader {
 public:
  // `wanted`: names of the records to scan; empty scans every record.
  fasta_reader(const pattern* p, std::unordered_set<std::string> wanted);
  ~fasta_reader();
  fasta_reader(const fasta_reader&) = delete;
  fasta_reader& operator=(const fasta_reader&) = delete;

  // Feeds the next bytes of the file. Returns false on an error.
  bool feed(const unsigned char* buf, size_t n);
  // The end of the file. Returns false on an error.
  bool finish();

  const std::string& error() const { return error_; }
  const std::vector<record>& records() const { return records_; }
  // The sites of the scanned records, one record after another.
  const int32_t* positions() const { return pos_; }
  size_t n_positions() const { return n_pos_; }
  int64_t line() const { return line_; }

 private:
  enum class mode { line_start, header, comment, sequence };
  bool fail(const std::string& message);
  bool start_record();
  bool end_record();
  bool sequence_run(const unsigned char* s, size_t n);
  bool reserve(size_t more);
  bool flush();
  bool scan(const unsigned char* s, size_t n);

  static constexpr size_t gather_bytes = (size_t)1 << 18;
  // Lines line, line + 1, ... of `width` bytes each, gathered from `offset` on.
  struct line_start {
    size_t offset;
    int64_t line;
    size_t width;
  };

  const pattern* pattern_;
  std::unordered_set<std::string> wanted_;
  std::unordered_set<std::string> seen_;
  std::vector<record> records_;
  unsigned char* gathered_ = nullptr;
  size_t n_gathered_ = 0;
  std::vector<line_start> line_starts_;
  int32_t* pos_ = nullptr;
  size_t n_pos_ = 0;
  size_t cap_pos_ = 0;
  std::string header_;
  std::string error_;
  mode mode_ = mode::line_start;
  bool in_record_ = false;
  bool scanning_ = false;
  bool pending_cr_ = false;  // a '\r' ended the last run: fine only before '\n'
  scan_state state_;
  int64_t line_ = 1;
};

}  // namespace motif
}  // namespace tolvar

#endif
