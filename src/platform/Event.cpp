#include "platform/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <system_error>

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void RaiseSystemError(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Milliseconds to hand to poll: -1 for no limit, otherwise what is left until the deadline,
// rounded up so that a wait never ends before its time-out, and kept within poll's int.
int PollTimeout(uint32_t timeoutMs, Clock::time_point deadline) {
  if (timeoutMs == Event::Infinite) {
    return -1;
  }
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Takes the counter of an auto-reset event; false when another waiter was faster.
bool TakeSignal(int handle) {
  uint64_t value;
  for (;;) {
    if (read(handle, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    if (errno != EINTR) {
      RaiseSystemError(errno, "event read");
    }
  }
}

bool IsSignalled(int handle) {
  pollfd p{handle, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, 0);
    if (n >= 0) {
      return n == 1 && (p.revents & POLLIN) != 0;
    }
    if (errno != EINTR) {
      RaiseSystemError(errno, "event poll");
    }
  }
}

}  // namespace

Event::Event(bool manualReset, bool initialState) : FManualReset(manualReset) {
  FHandle = eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FHandle < 0) {
    RaiseSystemError(errno, "eventfd");
  }
}

Event::~Event() { close(FHandle); }

void Event::Set() {
  const uint64_t one = 1;
  // The counter only overflows after 2^64 - 2 sets, so EAGAIN cannot happen in practice; the
  // event is signalled in that case anyway.
  while (write(FHandle, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::Reset() { TakeSignal(FHandle); }

bool Event::TryTake() { return FManualReset ? IsSignalled(FHandle) : TakeSignal(FHandle); }

bool Event::Wait(uint32_t timeoutMs) {
  Event* self = this;
  return WaitAny(std::span<Event* const>(&self, 1), timeoutMs) == 0;
}

int Event::WaitAny(std::span<Event* const> events, uint32_t timeoutMs) {
  if (events.empty() || events.size() > MaxWaitObjects) {
    throw std::invalid_argument("Event::WaitAny needs 1 to 64 events");
  }
  pollfd fds[MaxWaitObjects];
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == nullptr) {
      throw std::invalid_argument("Event::WaitAny was given no event");
    }
    fds[i] = pollfd{events[i]->FHandle, POLLIN, 0};
  }
  const auto deadline =
      timeoutMs == Infinite ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = PollTimeout(timeoutMs, deadline);
    int n = poll(fds, events.size(), wait);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      RaiseSystemError(errno, "event poll");
    }
    if (n == 0) {
      if (wait == 0) {
        return WaitTimeout;
      }
      continue;  // poll's own clock ended a hair early: go round for the rest
    }
    for (size_t i = 0; i < events.size(); ++i) {
      if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) {
        RaiseSystemError(EBADF, "event poll");
      }
      if ((fds[i].revents & POLLIN) != 0 && (events[i]->FManualReset || TakeSignal(fds[i].fd))) {
        return static_cast<int>(i);
      }
    }
    // Every signal seen was taken by another waiter first; wait again for what time is left.
    if (wait == 0) {
      return WaitTimeout;
    }
  }
}

}  // namespace Platform
