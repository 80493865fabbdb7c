// Numbers as text, exactly as R's write.table() writes a double when the
// option scipen is 100 (as rtracklayer sets it for bedGraph files): R's own
// choice of significant digits (at most 15), of fixed or scientific notation,
// and of the field width, which can hold a leading space. No R header: the
// text is made on the pool's threads.
#ifndef TOLVAR_TRACKS_NUMBER_TEXT_H
#define TOLVAR_TRACKS_NUMBER_TEXT_H

#include <cstddef>
#include <cstdint>

namespace tolvar {
namespace tracks {

// Room for any double's text, sign, digits and exponent included.
constexpr size_t number_text_max = 400;

// Writes the text of `x` (not NA or NaN: those rows are never written) at
// `out`, which has number_text_max bytes, and returns its length.
size_t format_score(double x, char* out);

// Writes a whole number in decimal, as R writes an integer column.
size_t format_whole(int64_t x, char* out);

}  // namespace tracks
}  // namespace tolvar

#endif
