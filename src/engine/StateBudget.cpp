#include "engine/StateBudget.h"

#include <algorithm>
#include <cstdio>

#include "engine/ConnTrack.h"
#include "engine/DPI.h"
#include "engine/Flow.h"
#include "engine/Mappings.h"
#include "engine/Streams.h"

namespace Core {

namespace {

// What the general allocator adds to each block it hands out.
constexpr uint32_t BlockOverhead = 16;

}  // namespace

const std::array<uint32_t, TStateBudget::PartCount>& TStateBudget::EntryBytes() {
  static const std::array<uint32_t, PartCount> bytes = [] {
    std::array<uint32_t, PartCount> b{};
    // The stream, its two sample sets, its slot in the rule's table (at most three quarters of the
    // slots in use, and up to twice as many after a doubling) and its places in the rule's sets. A
    // quota rule's stream holds minute rings besides (two more blocks when it counted).
    b[bpStreams] = static_cast<uint32_t>(sizeof(TCoreRuleStreamItem) + 2 * sizeof(TCoreRealTimeSamples) +
                                         3 * BlockOverhead + 2 * 16 * 4 / 3 + 2 * 8);
    // An entry in the stream's connection table with the slots the table keeps free: up to four
    // slots an entry (a stream's first connection has a table of four; a table just doubled is
    // half full and keeps a quarter of its slots free).
    b[bpConnections] = static_cast<uint32_t>((sizeof(TFlowKey) + sizeof(TCoreRuleConnTrackItem) + 8) * 4);
    b[bpInspectedFlows] = static_cast<uint32_t>(TDPIEngine::FlowBytes());
    // The entry, its key and its pointer in the sorted arrays (which grow by a quarter).
    b[bpMappedConnections] = static_cast<uint32_t>(sizeof(TCoreMappingCacheItem) + BlockOverhead + (4 + 8) * 5 / 4);
    // A usage row with the text of an IPv6 address.
    b[bpKeptRows] = static_cast<uint32_t>(sizeof(TCoreUsageRow) + 48 + BlockOverhead);
    return b;
  }();
  return bytes;
}

const std::array<uint32_t, TStateBudget::PartCount>& TStateBudget::Sixteenths() {
  // The streams hold what is counted: half. Inspection's flows are the largest entries.
  static const std::array<uint32_t, PartCount> shares{8, 2, 4, 1, 1};
  return shares;
}

TStateBudget::TStateBudget(uint64_t Bytes) : FBytes(Bytes) {
  for (size_t part = 0; part < PartCount; ++part) {
    if (Bytes == 0) {
      FLimits[part] = UINT32_MAX;
      continue;
    }
    const uint64_t share = Bytes / 16 * Sixteenths()[part];
    FLimits[part] = static_cast<uint32_t>(std::clamp<uint64_t>(share / EntryBytes()[part], 1, UINT32_MAX - 1));
  }
}

bool TStateBudget::Take(TPart Part) noexcept {
  std::atomic<uint32_t>& count = FCounts[Part];
  uint32_t current = count.load(std::memory_order_relaxed);
  do {
    if (current >= FLimits[Part]) {
      NoteReached(Part);
      return false;
    }
  } while (!count.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return true;
}

void TStateBudget::NoteReached(TPart Part) noexcept {
  if (FReached[Part].load(std::memory_order_relaxed) || FReached[Part].exchange(true)) return;
  static const char* const what[PartCount] = {
      "new senders of tracking rules take the places of idle streams (their usage is kept for the next flush)",
      "new connections of the streams are not tracked",
      "new flows are not inspected",
      "new connections of the port mappings are not redirected",
      "new senders of tracking rules are counted on their rules' shared streams until the next usage flush"};
  char text[320];
  std::snprintf(text, sizeof text, "The memory budget (%llu MiB) is reached: %s",
                static_cast<unsigned long long>(FBytes >> 20), what[Part]);
  try {
    if (FLog) FLog(text);
  } catch (...) {
    // A line the log cannot take costs the line only.
  }
}

}  // namespace Core
