#pragma once
// A waitable event with the two reset behaviours worker threads rely on: manual reset (stays
// signalled until Reset) and auto reset (one successful wait takes the signal). Each event is an
// eventfd, so one poll can wait on several events at once, and on sockets beside them through
// Handle().

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace Platform {

class Event {
public:
  // A time-out that never expires.
  static constexpr uint32_t Infinite = 0xFFFFFFFF;
  // WaitAny's result when the time-out expired.
  static constexpr int WaitTimeout = -1;
  // The most events one WaitAny may watch.
  static constexpr size_t MaxWaitObjects = 64;

  // Raises std::system_error when the system has no event to give.
  explicit Event(bool manualReset = false, bool initialState = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool ManualReset() const { return FManualReset; }

  // Signals the event. Setting a signalled event changes nothing: an auto-reset event set twice
  // still releases one wait.
  void Set();
  // Clears the signal.
  void Reset();
  // True when the event was signalled within timeoutMs milliseconds (0 only tests it); an
  // auto-reset event is cleared by the wait that returns true. A failed wait raises
  // std::system_error.
  bool Wait(uint32_t timeoutMs = Infinite);

  // Waits until one of the events is signalled and returns its index (the lowest one when
  // several are); only that event is taken when it is auto-reset. Returns WaitTimeout when
  // timeoutMs passed first. Raises std::invalid_argument for an empty list, a null entry or more
  // than MaxWaitObjects events, std::system_error when the wait fails.
  static int WaitAny(std::span<Event* const> events, uint32_t timeoutMs = Infinite);
  static int WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs = Infinite) {
    return WaitAny(std::span<Event* const>(events.begin(), events.size()), timeoutMs);
  }

  // A descriptor that polls readable while the event is signalled, for waits that also watch
  // sockets. Reading from it is the event's business: use TryTake after the poll.
  int Handle() const { return FHandle; }
  // Takes the signal when it is there (auto reset) or reports it (manual reset); never blocks.
  bool TryTake();

private:
  int FHandle;
  bool FManualReset;
};

}  // namespace Platform
