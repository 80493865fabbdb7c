// An allocator whose large blocks are pages of their own, given back to the
// system when freed. malloc keeps the blocks of a few megabytes that the
// window counts use in its arenas once they are freed (its threshold for
// mapping a block by itself rises to 32 MB as blocks are freed), so that the
// staging of the counts would still take resident memory while R's copy of
// them is written. No R header.
#ifndef TOLVAR_READS_PAGES_H
#define TOLVAR_READS_PAGES_H

#include <cstddef>
#include <new>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define TOLVAR_PAGES_MMAP 1
#endif

namespace tolvar {
namespace reads {

template <class T>
struct page_allocator {
  using value_type = T;
  // Below this a block comes from operator new: a page of its own would waste
  // most of it.
  static constexpr size_t own_pages = size_t(1) << 18;

  page_allocator() noexcept = default;
  template <class U>
  page_allocator(const page_allocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
    size_t bytes = n * sizeof(T);
#ifdef TOLVAR_PAGES_MMAP
    if (bytes >= own_pages) {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
#endif
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
#ifdef TOLVAR_PAGES_MMAP
    if (n * sizeof(T) >= own_pages) {
      munmap(p, n * sizeof(T));
      return;
    }
#endif
    ::operator delete(p);
  }
};

template <class T, class U>
bool operator==(const page_allocator<T>&, const page_allocator<U>&) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const page_allocator<T>&, const page_allocator<U>&) noexcept {
  return false;
}

template <class T>
using page_vector = std::vector<T, page_allocator<T>>;

}  // namespace reads
}  // namespace tolvar

#endif
