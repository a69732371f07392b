// Reads arbitrary bytes as the payload of a TCP segment to port 443 and as a ClientHello's
// extensions block. The input is exactly as long as the payload, so a read past its end is
// reported; a name found must lie inside it.

#include "engine/DNSMessage.h"
#include "engine/HostNames.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void CheckInside(std::string_view name, const uint8_t* data, size_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  Check(!name.empty() && p >= data && p + name.size() <= data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name;
  if (Core::ClientHelloServerName(data, size, name)) {
    Check(size >= Core::MinClientHelloLength && size <= Core::MaxClientHelloLength);
    CheckInside(name, data, size);
  }
  if (Core::FindServerName(data, size, name)) CheckInside(name, data, size);

  Core::TParsedFrame frame{};
  frame.DstAddr = General::TIPAddr::Create("198.51.100.7");
  Core::TCoreDNSCache cache;
  cache.ParseClientHello(frame, data, size, 1);
  Check(cache.Count() <= 1);
  return 0;
}
