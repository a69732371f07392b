// Reads arbitrary bytes as a DNS message: first record by record, checking what the reader hands
// out, then through the name cache, whose alias table and entries the records fill. The input is
// exactly as long as the message, so a read past its end is reported.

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

bool Inside(const uint8_t* p, size_t n, const uint8_t* data, size_t size) { return p >= data && p + n <= data + size; }

void CheckName(std::string_view name) {
  Check(name.size() <= Core::MaxHostNameLength);
  for (char c : name) Check(c < 'A' || c > 'Z');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Core::TDNSReader reader;
  if (reader.Open(data, size)) {
    Check(size > 12);
    Core::TDNSRecord record;
    size_t records = 0;
    while (reader.Next(record)) {
      ++records;
      CheckName(record.Name);
      switch (record.Type) {
        case Core::DNSTypeA:
          Check(Inside(record.Address, 4, data, size));
          break;
        case Core::DNSTypeAAAA:
          Check(Inside(record.Address, 16, data, size));
          break;
        case Core::DNSTypeCNAME:
        case Core::DNSTypeDNAME:
          CheckName(record.Target);
          break;
        default:
          Check(false);
      }
    }
    // Every record takes at least 11 bytes.
    Check(records <= size / 11);
  }
  Core::TCoreDNSCache cache(16);
  cache.ParseDNS(data, size, 1);
  Check(cache.AliasCount() <= 16);
  cache.Purge(0xFFFFFFFFu);
  return 0;
}
