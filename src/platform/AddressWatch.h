#pragma once
// Tells when this machine's IPv4 or IPv6 addresses change: an rtnetlink socket that the kernel
// sends every address added or removed to. The socket never blocks; its descriptor is polled beside
// the watcher's events, and each time it polls readable the watcher takes everything waiting in one
// go and reports one change, however many notifications came together.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Platform {

class AddressWatch {
public:
  // Opens and subscribes the socket. Raises std::system_error when it cannot be created or bound.
  AddressWatch();
  ~AddressWatch();
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // Polls readable while notifications wait. Reading from it is TakeChanges' business.
  int Handle() const { return FSocket; }

  // Reads every notification waiting, without blocking. True when at least one told of an added
  // or removed address, and also when the kernel had to drop notifications because too many came
  // at once (whatever they said is unknown, so it counts as a change). Raises std::system_error
  // when the socket fails for any other reason.
  bool TakeChanges();

private:
  int FSocket = -1;
  std::unique_ptr<uint8_t[]> FBuffer;
};

// Whether one datagram from the kernel tells of an address change (RTM_NEWADDR or RTM_DELADDR).
// A datagram that does not parse counts as a change: a change missed costs more than a refresh.
bool IsAddressChange(const void* data, size_t length);

}  // namespace Platform
