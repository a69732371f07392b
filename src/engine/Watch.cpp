#include "engine/Watch.h"

#include <poll.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/Types.h"
#include "core/Logger.h"
#include "general/SysUtils.h"

namespace Core {

namespace {

// The message the address watch's failures have always carried.
constexpr const char* AddressWatchFailed = "A WSAIoctl() call failed";

}  // namespace

TCoreWatch::TCoreWatch(Platform::PacketDriver& driver, TCallbacks callbacks, TCoreLogger* logger)
    : TWaitableThread(logger), FDriver(driver), FCallbacks(std::move(callbacks)) {
  if (!FDriver.SetAdapterListChangeEvent(&FAdapterChangeEvent))
    throw Common::ESoftException("Error assigning adapter change event");
  FEventAssigned = true;
  try {
    FAddressWatch = std::make_unique<Platform::AddressWatch>();
  } catch (const std::system_error&) {
    // The driver must not keep an event that goes with this object.
    FDriver.SetAdapterListChangeEvent(nullptr);
    throw Common::ESoftException(AddressWatchFailed);
  } catch (...) {
    FDriver.SetAdapterListChangeEvent(nullptr);
    throw;
  }
  Start();
}

TCoreWatch::~TCoreWatch() {
  Stop();
  if (FEventAssigned && !FDriver.SetAdapterListChangeEvent(nullptr))
    LogEvent(Logger(), "Error unassigning adapter change event", Common::TLogItemSeverity::isError);
}

void TCoreWatch::Shutdown() {
  Stop();
  if (!FEventAssigned) return;
  if (!FDriver.SetAdapterListChangeEvent(nullptr))
    throw Common::ESoftException("Error unassigning adapter change event");
  FEventAssigned = false;
}

bool TCoreWatch::Enabled() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FEnabled;
}

void TCoreWatch::SetEnabled(bool value) {
  std::lock_guard<std::mutex> guard(FLock);
  FEnabled = value;
}

bool TCoreWatch::TakeAddressChanges() {
  try {
    return FAddressWatch->TakeChanges();
  } catch (const std::system_error&) {
    throw Common::ESoftException(AddressWatchFailed);
  }
}

void TCoreWatch::Notify(const TNotify& callback) {
  // Enabled is read, not held, while the callback runs: the controller may disable the watcher
  // from inside it.
  if (Enabled() && callback) callback(*this);
}

void TCoreWatch::Execute() {
  enum { StopIndex, AdapterIndex, AddressIndex, Count };
  pollfd fds[Count] = {};
  fds[StopIndex].fd = StopEvent().Handle();
  fds[AdapterIndex].fd = FAdapterChangeEvent.Handle();
  fds[AddressIndex].fd = FAddressWatch->Handle();
  for (pollfd& p : fds) p.events = POLLIN;

  while (!Terminated()) {
    if (poll(fds, Count, -1) < 0) {
      if (errno == EINTR) continue;
      throw Common::EHardException(
          General::Format("Error while waiting for object (%x)", static_cast<unsigned>(errno)));
    }
    // The adapter set first, then the addresses, then the stop, as one wait would report them.
    if (fds[AdapterIndex].revents != 0 && FAdapterChangeEvent.TryTake()) Notify(FCallbacks.OnAdapterListChange);
    // Everything waiting is read, reported or not, so the watch is ready for the next change.
    if (fds[AddressIndex].revents != 0 && TakeAddressChanges()) Notify(FCallbacks.OnAddressChange);
    FWakes.fetch_add(1);
    if (fds[StopIndex].revents != 0) return;
  }
}

}  // namespace Core
