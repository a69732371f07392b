#pragma once
// Memory that runs out on demand: while a TNoMemory lives on a thread, every allocation of that
// thread through operator new fails with std::bad_alloc, so that a test can run one call as if the
// machine had no memory left. The replacement operators live in the test program that includes
// this (tests/engine/NoMemory.cpp for the engine tests). ThreadSanitizer brings operators of its
// own that cannot be replaced: there allocations never fail, and tests that need them to skip.

#if defined(__SANITIZE_THREAD__)
#define PW_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PW_TSAN 1
#endif
#endif

namespace TestSupport {

#ifdef PW_TSAN
inline constexpr bool AllocationsCanFail = false;
#else
inline constexpr bool AllocationsCanFail = true;
#endif

inline thread_local bool NoMemoryOnThisThread = false;

struct TNoMemory {
  TNoMemory() { NoMemoryOnThisThread = true; }
  ~TNoMemory() { NoMemoryOnThisThread = false; }
  TNoMemory(const TNoMemory&) = delete;
  TNoMemory& operator=(const TNoMemory&) = delete;
};

}  // namespace TestSupport
