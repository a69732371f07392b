#pragma once
// Runs a test body inside a network namespace of its own, so that tests may add links, addresses
// and neighbours without touching this machine's interfaces.

#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace TestSupport {

// Runs body on a thread of its own in a fresh network namespace prepared by the shell commands
// (programs the body starts, such as ip, share the namespace). False when this machine does not
// allow that (no privilege, no ip tool, no veth).
template <class Body>
bool InFreshNetworkNamespace(const std::string& setup, Body body) {
  bool ran = false;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    const std::string command = "(" + setup + ") >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    ran = true;
    body();
  });
  worker.join();
  return ran;
}

}  // namespace TestSupport
