// Progress lines formatted as Rprintf's %i and %s format them, into plain
// memory: the threads write them.
#ifndef TOLVAR_BASE_PROGRESS_TEXT_H
#define TOLVAR_BASE_PROGRESS_TEXT_H

#include <cstddef>
#include <cstring>

namespace tolvar {

// Bytes of the longest int in decimal, sign included.
constexpr size_t int_text_bytes = 11;

inline size_t put_int(char* p, int v) {
  char digits[12];
  size_t n = 0;
  unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  size_t k = 0;
  if (v < 0) p[k++] = '-';
  while (n) p[k++] = digits[--n];
  return k;
}

template <size_t N>
inline size_t put_text(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return N - 1;
}

inline size_t put_bytes(char* p, const char* text, size_t n) {
  std::memcpy(p, text, n);
  return n;
}

}  // namespace tolvar

#endif
