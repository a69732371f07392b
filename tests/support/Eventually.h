#pragma once
// Waits for what another thread does: true once the condition holds, false after half a minute.
// A guard against a hang, never a speed goal.
//
//   ASSERT_TRUE(TestSupport::Eventually([&] { return server.ConnectionCount() == 0; }));

#include <chrono>
#include <thread>

namespace TestSupport {

template <class Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace TestSupport
