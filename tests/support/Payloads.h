#pragma once
// Application payloads for inspection tests and benchmarks: frames whose protocol the inspection
// engine recognises, frames it never claims, and the category masks to match them against. Free of
// GoogleTest so the benchmark programs can share it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/DPIGroups.h"

namespace TestSupport {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put24(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v & 0xFFFF);
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A TLS 1.3 ClientHello record with a server name and the supported-versions extension.
inline Bytes ClientHello(const std::string& serverName) {
  Bytes name;
  Put16(name, serverName.size() + 3);  // server name list
  name.push_back(0);                   // host name
  Put16(name, serverName.size());
  name.insert(name.end(), serverName.begin(), serverName.end());
  Bytes extensions;
  Put16(extensions, 0x0000);  // server_name
  Put16(extensions, name.size());
  Append(extensions, name);
  Put16(extensions, 0x002B);  // supported_versions: TLS 1.3
  Put16(extensions, 3);
  extensions.push_back(2);
  Put16(extensions, 0x0304);

  Bytes hello;
  Put16(hello, 0x0303);
  for (uint8_t i = 0; i < 32; ++i) hello.push_back(i);  // random
  hello.push_back(0);                                   // no session id
  Put16(hello, 4);                                      // cipher suites
  Put16(hello, 0x1301);
  Put16(hello, 0xC02F);
  hello.push_back(1);  // compression: null
  hello.push_back(0);
  Put16(hello, extensions.size());
  Append(hello, extensions);

  Bytes handshake{0x01};  // ClientHello
  Put24(handshake, hello.size());
  Append(handshake, hello);
  Bytes record{0x16};  // handshake record
  Put16(record, 0x0301);
  Put16(record, handshake.size());
  Append(record, handshake);
  return record;
}

// Writes the label of the dotted name that begins at Start, after its length byte; returns where
// the next label begins.
inline size_t PutDnsLabel(Bytes& b, const std::string& name, size_t start) {
  size_t dot = name.find('.', start);
  if (dot == std::string::npos) dot = name.size();
  b.push_back(static_cast<uint8_t>(dot - start));
  b.insert(b.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
  return dot + 1;
}

// A recursive A query for the name, a frame inspection puts in the "Net Management" category.
inline Bytes DnsQuery(const std::string& name, uint16_t id = 0x4A21) {
  // The header in one piece: gcc 12 at -O3 takes an insert into the two-byte vector for a copy out
  // of its bounds (-Warray-bounds).
  Bytes query{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (size_t start = 0; start <= name.size();) start = PutDnsLabel(query, name, start);
  query.push_back(0);
  Put16(query, 1);  // A
  Put16(query, 1);  // IN
  return query;
}

// Where Opaque writes the number that tells its payloads apart, low byte first at the start, last at the end.
enum class OpaqueTag { AtEnd, AtStart };

// A payload no protocol claims; n makes each one different.
inline Bytes Opaque(int n, size_t size = 120, OpaqueTag tag = OpaqueTag::AtEnd) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  if (size < 2) return b;
  if (tag == OpaqueTag::AtEnd) {
    b[size - 1] = static_cast<uint8_t>(n);
    b[size - 2] = static_cast<uint8_t>(n >> 8);
  } else {
    b[0] = static_cast<uint8_t>(n);
    b[1] = static_cast<uint8_t>(n >> 8);
  }
  return b;
}

// The mask of the named inspection category; an unknown name fails the calling test.
inline uint32_t CategoryMask(const std::string& name) {
  for (const Common::TDPIGroup& g : Common::DPIGroupList())
    if (g.name == name) return g.mask;
  throw std::invalid_argument("no category " + name);
}

}  // namespace TestSupport
