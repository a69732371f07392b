// The engine test program's operator new and delete: plain malloc and free, except that every
// allocation fails while the thread holds a TestSupport::TNoMemory. Not under ThreadSanitizer, whose
// own operators take their place.

#include "support/NoMemory.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#ifndef PW_TSAN

namespace {

void* Allocate(std::size_t size, std::size_t alignment) {
  if (TestSupport::NoMemoryOnThisThread) throw std::bad_alloc();
  void* p;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size != 0 ? size : 1);
  } else {
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    p = std::aligned_alloc(alignment, rounded != 0 ? rounded : alignment);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return Allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#endif  // PW_TSAN
