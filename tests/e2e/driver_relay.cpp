// A stand-in for the engine on the Linux packet driver, for the end-to-end tests: it opens the
// driver, waits for the named adapter and then either carries its frames itself in tunnel mode
// (frames from the wire go up the stack, frames from the stack go onto the wire) or leaves the
// adapter in normal mode, where the driver forwards on its own. On SIGTERM or SIGINT it prints
// what it saw and the driver's counters on one line and ends.
//
//   driver_relay IFACE tunnel|normal
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/LinuxDriver.h"

namespace {

std::atomic<bool> Stop{false};

void OnSignal(int) { Stop = true; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "tunnel") != 0 && std::strcmp(argv[2], "normal") != 0)) {
    std::fprintf(stderr, "usage: driver_relay IFACE tunnel|normal\n");
    return 2;
  }
  const std::string name = argv[1];
  const bool tunnel = std::strcmp(argv[2], "tunnel") == 0;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  Platform::LinuxDriver driver;
  if (!driver.OpenFilterDriver()) {
    std::fprintf(stderr, "driver_relay: %s\n", driver.LastError().c_str());
    return 1;
  }
  Platform::TAdapterHandle handle = 0;
  for (int tries = 0; tries < 100 && handle == 0 && !Stop; ++tries) {
    std::vector<Platform::TAdapterInfo> adapters;
    driver.GetTcpipBoundAdaptersInfo(adapters);
    for (const auto& a : adapters)
      if (a.Name == name) handle = a.Handle;
    if (handle == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (handle == 0) {
    std::fprintf(stderr, "driver_relay: %s is not an attached interface\n", name.c_str());
    return 1;
  }
  Platform::Event packets;
  uint64_t read[3] = {}, vlan = 0;
  unsigned lastTci = 0;
  if (tunnel && !(driver.SetPacketEvent(handle, &packets) && driver.SetAdapterMode(handle, Platform::AdapterModeTunnel))) {
    std::fprintf(stderr, "driver_relay: cannot tunnel %s\n", name.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<Platform::INTERMEDIATE_BUFFER> buffers(Platform::MaxPacketBatch);
  Platform::TMultiPacketRequest request{};
  request.Adapter = handle;
  Platform::TMultiPacketRequest up{}, down{};
  up.Adapter = down.Adapter = handle;
  for (size_t i = 0; i < buffers.size(); ++i) request.Buffers[i] = &buffers[i];
  while (!Stop) {
    if (!packets.Wait(100) || !tunnel) continue;
    for (;;) {
      request.PacketCount = Platform::MaxPacketBatch;
      if (!driver.ReadPackets(request)) break;
      up.PacketCount = down.PacketCount = 0;
      for (uint32_t i = 0; i < request.SuccessCount; ++i) {
        Platform::INTERMEDIATE_BUFFER& b = buffers[i];
        ++read[b.Direction];
        if (b.Length >= 18 && b.Buffer[12] == 0x81 && b.Buffer[13] == 0x00) {
          ++vlan;
          lastTci = static_cast<unsigned>(b.Buffer[14] << 8 | b.Buffer[15]);
        }
        if (b.Direction == Platform::DirectionReceived)
          up.Buffers[up.PacketCount++] = &b;
        else
          down.Buffers[down.PacketCount++] = &b;
      }
      if (up.PacketCount > 0) driver.SendPacketsToMstcp(up);
      if (down.PacketCount > 0) driver.SendPacketsToAdapter(down);
    }
  }
  Platform::TLinuxDriverCounters counters;
  driver.GetCounters(handle, counters);
  if (tunnel) driver.SetAdapterMode(handle, Platform::AdapterModeNormal);
  driver.SetPacketEvent(handle, nullptr);
  std::printf("received=%llu sent=%llu vlan=%llu tci=%u oversized=%llu senddropped=%llu forwarded=%llu\n",
              static_cast<unsigned long long>(read[Platform::DirectionReceived]),
              static_cast<unsigned long long>(read[Platform::DirectionSent]), static_cast<unsigned long long>(vlan),
              lastTci, static_cast<unsigned long long>(counters.Oversized),
              static_cast<unsigned long long>(counters.SendDropped),
              static_cast<unsigned long long>(counters.Forwarded));
  driver.CloseFilterDriver();
  return 0;
}
