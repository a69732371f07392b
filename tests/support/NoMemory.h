#pragma once
// Memory that runs out on demand: while a TNoMemory lives on a thread, every allocation of that
// thread through operator new fails with std::bad_alloc, so that a test can run one call as if the
// machine had no memory left. The replacement operators live in the test program that includes
// this (tests/engine/NoMemory.cpp for the engine tests).

namespace TestSupport {

inline thread_local bool NoMemoryOnThisThread = false;

struct TNoMemory {
  TNoMemory() { NoMemoryOnThisThread = true; }
  ~TNoMemory() { NoMemoryOnThisThread = false; }
  TNoMemory(const TNoMemory&) = delete;
  TNoMemory& operator=(const TNoMemory&) = delete;
};

}  // namespace TestSupport
