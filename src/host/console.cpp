#include <cstring>

#include "host/host.h"

namespace tolvar {

console_buffer new_console_buffer(size_t cap) {
  console_buffer b;
  b.buf = (char*)R_alloc(cap + 1, 1);
  b.used = 0;
  b.cap = cap;
  return b;
}

void flush(console_buffer* b) {
  if (b->used == 0) return;
  // Rprintf may check for interrupts: the buffer is empty before it can jump.
  b->buf[b->used] = '\0';
  b->used = 0;
  Rprintf("%s", b->buf);
}

char* reserve(console_buffer* b, size_t n) {
  if (b->used + n > b->cap) flush(b);
  if (n > b->cap) {
    // Longer than the buffer (a chromosome name of a megabyte): a buffer of
    // its own, for this line only.
    *b = new_console_buffer(n);
  }
  return b->buf + b->used;
}

void append(console_buffer* b, const char* text, size_t n) {
  if (n == 0) return;
  std::memcpy(reserve(b, n), text, n);
  b->used += n;
}

}  // namespace tolvar
