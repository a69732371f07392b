#pragma once
// The message of the exception of type E an action raises, or "(no error)" when it raises none.
// Exceptions of other types pass through, so that the test fails on them.

#include <exception>
#include <string>
#include <utility>

namespace TestSupport {

template <class E = std::exception, class F>
std::string ErrorOf(F&& action) {
  try {
    std::forward<F>(action)();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace TestSupport
