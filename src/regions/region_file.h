// Reading region files (BED, GTF, GFF3), plain or gzip-compressed, in one pass
// over their bytes: time and memory grow with the file, whatever the length
// of its lines. No R here: the shim turns a table into R vectors.
#ifndef TOLVAR_REGIONS_REGION_FILE_H
#define TOLVAR_REGIONS_REGION_FILE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvar {
namespace regions {

enum class region_format : int { bed = 0, gtf = 1, gff = 2 };

// Text cells are numbers into `strings`, each distinct text stored once (a GTF
// repeats its chromosome, type and ids on line after line); `missing` is NA.
constexpr uint32_t missing = UINT32_MAX;

struct region_table {
  std::vector<int32_t> start;  // 1-based, inclusive
  std::vector<int32_t> end;
  std::vector<char> strand;  // '+', '-' or '*'
  std::vector<uint32_t> chr;
  // BED: one column, the name. GTF and GFF: the type, then one per wanted
  // attribute, in the order asked for.
  std::vector<std::vector<uint32_t>> text;
  std::deque<std::string> strings;
  std::unordered_map<std::string_view, uint32_t> index;

  uint32_t intern(std::string_view s);
  size_t size() const { return start.size(); }
};

// Reads `path`, keeping for GTF and GFF the attributes named in `keys`. For a
// GFF3 attribute with several values (Parent=a,b) the first is kept, and
// values are %-decoded as GFF3 writes them. On failure returns false with
// `message` naming the line and what is wrong with it. Never throws.
bool read_region_file(const char* path, region_format format, const char* const* keys,
                      int n_keys, region_table& table, std::string& message) noexcept;

}  // namespace regions
}  // namespace tolvar

#endif
