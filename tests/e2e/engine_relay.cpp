// The engine's packet thread over the Linux packet driver, for the end-to-end tests and the
// benchmark: an engine of its own (in a temporary data folder) with rules set in code, and one
// packet thread on the named attached interface. On SIGTERM or SIGINT it stops the thread, prints
// the driver's counters on one line and ends.
//
//   engine_relay IFACE [--rules N] [--block-port PORT]
//     --rules N          N IPv4 TCP rules that match no frame of the tests (each is looked at)
//     --block-port PORT  a rule that blocks IPv4 TCP to PORT, both ways
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PortRule.h"
#include "engine/PacketThread.h"
#include "engine/Rules.h"
#include "platform/LinuxDriver.h"
#include "support/TestEngine.h"

namespace {

volatile sig_atomic_t Stop = 0;

void OnSignal(int) { Stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_relay IFACE [--rules N] [--block-port PORT]\n");
    return 2;
  }
  const std::string name = argv[1];
  int rules = 0;
  std::string blockPort;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rules") == 0) rules = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--block-port") == 0) blockPort = argv[i + 1];
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  Platform::LinuxDriver driver;
  if (!driver.OpenFilterDriver()) {
    std::fprintf(stderr, "engine_relay: %s\n", driver.LastError().c_str());
    return 1;
  }
  Core::TPacketAdapter adapter;
  for (int tries = 0; tries < 100 && adapter.Handle == 0; ++tries) {
    std::vector<Platform::TAdapterInfo> adapters;
    driver.GetTcpipBoundAdaptersInfo(adapters);
    for (const auto& a : adapters)
      if (a.Name == name) {
        adapter.Name = a.Name;
        adapter.Handle = a.Handle;
        std::memcpy(adapter.MAC.Bytes, a.MAC, sizeof a.MAC);
      }
    if (adapter.Handle == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (adapter.Handle == 0) {
    std::fprintf(stderr, "engine_relay: %s is not an attached interface\n", name.c_str());
    return 1;
  }
  adapter.ID = 1;
  {
    TestSupport::TestEngine engine{"pw-engine-relay", {.Driver = &driver}};
    if (!blockPort.empty()) AddPortRule(*engine, "blocked", blockPort, Common::TRuleRateValue::Blocked);
    // Ports no test uses: every frame is held against each of these rules and passes them by.
    for (int i = 0; i < rules; ++i) AddPortRule(*engine, "R" + std::to_string(i), std::to_string(30000 + i), Common::TRuleRateValue::Unlimited);
    Core::TEnginePacketRoutes routes{*engine};
    Core::TCoreThread thread(*engine, driver, routes, adapter);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!Stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Platform::TLinuxDriverCounters counters;
  driver.GetCounters(adapter.Handle, counters);
  std::printf("oversized=%llu senddropped=%llu forwarded=%llu\n", static_cast<unsigned long long>(counters.Oversized),
              static_cast<unsigned long long>(counters.SendDropped),
              static_cast<unsigned long long>(counters.Forwarded));
  driver.CloseFilterDriver();
  return 0;
}
