#pragma once
// The memory the engine's state per address and per connection may take: the streams of tracking
// rules, the connections they track, the flows inspection follows, the client connections the port
// mappings redirected, and the usage rows of streams that gave way, kept for the next flush. A
// flood of new source addresses grows all of them; the budget holds each to a share of one sum,
// so that the engine stays up and the parts that count usage keep room whatever the others do.
//
// When a part is full: a tracking rule's new sender takes the place of an idle stream, whose usage
// is kept for the next flush first (its row brings the bytes back when the address returns), or,
// when no stream can give way, is counted on the rule's shared stream; a new connection is not
// tracked, a new flow not inspected, and a new mapped connection not redirected, until the purges
// make room. The event log says so once for each part.
//
// The counts are atomics, so that the packet threads and the purges change them without a lock of
// the budget's own.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace Core {

class TStateBudget {
public:
  static constexpr uint32_t DefaultMiB = 64;
  // The least budget that holds a useful share of each part.
  static constexpr uint32_t MinMiB = 4;

  enum TPart : uint8_t { bpStreams, bpConnections, bpInspectedFlows, bpMappedConnections, bpKeptRows, PartCount };

  // Bytes of one entry of each part as held in memory, from the sizes of its blocks with the
  // allocator's overhead (bench/bench_flood measures what a flood really takes).
  static const std::array<uint32_t, PartCount>& EntryBytes();
  // The share of the budget each part may take, in sixteenths.
  static const std::array<uint32_t, PartCount>& Sixteenths();

  // Bytes 0: no budget, every part unbounded (a list made for a test or a tool).
  explicit TStateBudget(uint64_t Bytes = 0);
  TStateBudget(const TStateBudget&) = delete;
  TStateBudget& operator=(const TStateBudget&) = delete;

  uint64_t Bytes() const { return FBytes; }
  // The most entries of the part (UINT32_MAX without a budget).
  uint32_t Limit(TPart Part) const { return FLimits[Part]; }
  uint32_t Count(TPart Part) const { return FCounts[Part].load(std::memory_order_relaxed); }
  bool Full(TPart Part) const { return Count(Part) >= FLimits[Part]; }

  // One entry more when the part has room for it; false, and the part's one log line (the first
  // time), when it has none.
  bool Take(TPart Part) noexcept;
  // Entries counted without asking: what was there before the part was counted, or what a part
  // that makes room by other means holds.
  void Add(TPart Part, uint32_t N) noexcept { FCounts[Part].fetch_add(N, std::memory_order_relaxed); }
  void Release(TPart Part, uint32_t N) noexcept { FCounts[Part].fetch_sub(N, std::memory_order_relaxed); }
  // The part's log line, once; for a part that makes room by other means than refusing.
  void NoteReached(TPart Part) noexcept;

  // Where the lines go (the engine's event log); none until set.
  void SetLog(std::function<void(const std::string&)> Log) { FLog = std::move(Log); }

private:
  const uint64_t FBytes;
  std::array<uint32_t, PartCount> FLimits{};
  std::array<std::atomic<uint32_t>, PartCount> FCounts{};
  std::array<std::atomic<bool>, PartCount> FReached{};
  std::function<void(const std::string&)> FLog;
};

}  // namespace Core
