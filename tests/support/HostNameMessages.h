#pragma once
// DNS answers and TLS ClientHellos built field by field, for the host-name tests, benchmarks and
// fuzz seeds: names compressed or not, any section counts, records cut short or with lengths that
// lie, greetings padded to a chosen size. Free of GoogleTest so the benchmark programs can share it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/FrameBuilder.h"
#include "support/Payloads.h"

namespace TestSupport {

// A DNS message. Records go to the answer section unless a section is chosen first.
class DnsMessage {
public:
  enum Section { Answer, Authority, Additional };

  // The header's flags: a successful answer to a recursive standard query by default.
  DnsMessage& Flags(uint16_t flags) {
    FFlags = flags;
    return *this;
  }
  // Names that end the same as a name written before point back at it.
  DnsMessage& Compress(bool on = true) {
    FCompress = on;
    return *this;
  }
  DnsMessage& Question(const std::string& name, uint16_t type = 1) {
    FQuestions.push_back({name, type});
    return *this;
  }
  DnsMessage& In(Section section) {
    FSection = section;
    return *this;
  }
  DnsMessage& A(const std::string& name, const std::string& addr, uint32_t ttl = 300) {
    return Record(name, 1, ttl, AddressBytes(addr));
  }
  DnsMessage& AAAA(const std::string& name, const std::string& addr, uint32_t ttl = 300) {
    return Record(name, 28, ttl, AddressBytes(addr));
  }
  DnsMessage& CNAME(const std::string& name, const std::string& target, uint32_t ttl = 300) {
    FRecords.push_back({FSection, name, 5, ttl, {}, target, true});
    return *this;
  }
  DnsMessage& DNAME(const std::string& name, const std::string& target, uint32_t ttl = 300) {
    FRecords.push_back({FSection, name, 39, ttl, {}, target, true});
    return *this;
  }
  // A record with its data as given.
  DnsMessage& Record(const std::string& name, uint16_t type, uint32_t ttl, Bytes data) {
    FRecords.push_back({FSection, name, type, ttl, std::move(data), {}, false});
    return *this;
  }

  Bytes Build() const {
    Bytes m{0x12, 0x34, static_cast<uint8_t>(FFlags >> 8), static_cast<uint8_t>(FFlags)};
    size_t counts[3] = {};
    for (const TRecord& r : FRecords) ++counts[r.Where];
    Put16(m, FQuestions.size());
    for (size_t c : counts) Put16(m, c);
    std::map<std::string, size_t> written;
    for (const auto& [name, type] : FQuestions) {
      PutName(m, name, written);
      Put16(m, type);
      Put16(m, 1);
    }
    for (int section = Answer; section <= Additional; ++section) {
      for (const TRecord& r : FRecords) {
        if (r.Where != section) continue;
        PutName(m, r.Name, written);
        Put16(m, r.Type);
        Put16(m, 1);
        Put16(m, r.TTL >> 16);
        Put16(m, r.TTL & 0xFFFF);
        const size_t lengthAt = m.size();
        Put16(m, 0);
        if (r.HasTarget) {
          PutName(m, r.Target, written);
        } else {
          Append(m, r.Data);
        }
        PutBE16(&m[lengthAt], static_cast<uint16_t>(m.size() - lengthAt - 2));
      }
    }
    return m;
  }

private:
  struct TRecord {
    Section Where;
    std::string Name;
    uint16_t Type;
    uint32_t TTL;
    Bytes Data;
    std::string Target;
    bool HasTarget;
  };

  void PutName(Bytes& m, const std::string& name, std::map<std::string, size_t>& written) const {
    size_t start = 0;
    while (start < name.size()) {
      const std::string rest = name.substr(start);
      if (FCompress) {
        const auto it = written.find(rest);
        if (it != written.end()) {
          Put16(m, 0xC000 | it->second);
          return;
        }
        if (m.size() < 0x3FFF) written.emplace(rest, m.size());
      }
      start = PutDnsLabel(m, name, start);
    }
    m.push_back(0);
  }

  uint16_t FFlags = 0x8180;
  bool FCompress = false;
  Section FSection = Answer;
  std::vector<std::pair<std::string, uint16_t>> FQuestions;
  std::vector<TRecord> FRecords;
};

// A TLS extension.
inline Bytes TlsExtension(uint16_t type, const Bytes& data) {
  Bytes e;
  Put16(e, type);
  Put16(e, data.size());
  Append(e, data);
  return e;
}

// The server-name extension naming one host.
inline Bytes ServerNameExtension(const std::string& name) {
  Bytes data;
  Put16(data, name.size() + 3);
  data.push_back(0);  // host name
  Put16(data, name.size());
  data.insert(data.end(), name.begin(), name.end());
  return TlsExtension(0, data);
}

// A ClientHello record holding the extensions, with a session ID and cipher suites of the given
// sizes, padded (by a padding extension at the end) to Size bytes when Size is larger than it
// would be without.
inline Bytes TlsClientHello(const std::vector<Bytes>& extensions, size_t size = 0, size_t sessionID = 32,
                            size_t cipherSuites = 8) {
  Bytes hello;
  Put16(hello, 0x0303);
  for (uint8_t i = 0; i < 32; ++i) hello.push_back(static_cast<uint8_t>(i * 13));  // random
  hello.push_back(static_cast<uint8_t>(sessionID));
  for (size_t i = 0; i < sessionID; ++i) hello.push_back(static_cast<uint8_t>(i));
  Put16(hello, cipherSuites * 2);
  for (size_t i = 0; i < cipherSuites; ++i) Put16(hello, 0x1301 + i);
  hello.push_back(1);  // compression: null
  hello.push_back(0);
  Bytes all;
  for (const Bytes& e : extensions) Append(all, e);
  // Record header 5, handshake header 4, extensions length 2.
  const size_t bare = 5 + 4 + hello.size() + 2 + all.size();
  if (size >= bare + 4) Append(all, TlsExtension(21, Bytes(size - bare - 4, 0)));
  Put16(hello, all.size());
  Append(hello, all);

  Bytes handshake{0x01};
  Put24(handshake, hello.size());
  Append(handshake, hello);
  Bytes record{0x16};
  Put16(record, 0x0301);
  Put16(record, handshake.size());
  Append(record, handshake);
  return record;
}

}  // namespace TestSupport
