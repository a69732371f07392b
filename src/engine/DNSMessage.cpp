#include "engine/DNSMessage.h"

namespace Core {

namespace {

constexpr size_t HeaderSize = 12;
// A record's fixed part after its name: type, class, time to live, data length.
constexpr size_t RecordFixedSize = 10;
constexpr size_t MaxWireNameLength = 255;
constexpr uint8_t PointerBits = 0xC0;

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Names are kept in lower case, as DNS compares them, and in ASCII: a byte outside it becomes "?".
char Lower(uint8_t c) {
  if (c >= 0x80) return '?';
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

}  // namespace

bool TDNSReader::Open(const uint8_t* Message, size_t Length) noexcept {
  FMessage = Message;
  FLength = Length;
  FRemaining = 0;
  if (Message == nullptr || Length <= HeaderSize) return false;
  const uint8_t flags = Message[2];
  const bool response = (flags & 0x80) != 0;
  const uint8_t opcode = (flags >> 3) & 0x0F;
  const uint8_t rcode = Message[3] & 0x0F;
  if (!response || opcode != 0 || rcode != 0) return false;
  size_t pos = HeaderSize;
  for (uint16_t questions = BE16(Message + 4); questions > 0; --questions) {
    size_t length = 0;
    if (!ReadName(pos, FName, length) || FLength - pos < 4) return false;
    pos += 4;  // type and class
  }
  FPos = pos;
  FRemaining = uint32_t{BE16(Message + 6)} + BE16(Message + 8) + BE16(Message + 10);
  return true;
}

bool TDNSReader::Next(TDNSRecord& Record) noexcept {
  while (FRemaining > 0) {
    --FRemaining;
    size_t pos = FPos;
    if (!ReadName(pos, FName, FNameLength) || FLength - pos < RecordFixedSize) break;
    const uint16_t type = BE16(FMessage + pos);
    const uint32_t ttl = BE32(FMessage + pos + 4);
    const size_t dataLength = BE16(FMessage + pos + 8);
    const size_t data = pos + RecordFixedSize;
    if (FLength - data < dataLength) break;
    FPos = data + dataLength;

    Record.Type = type;
    Record.TTL = ttl;
    Record.Name = std::string_view(FName, FNameLength);
    Record.Target = {};
    Record.Address = nullptr;
    switch (type) {
      case DNSTypeA:
      case DNSTypeAAAA:
        if (dataLength != (type == DNSTypeA ? 4u : 16u)) continue;
        Record.Address = FMessage + data;
        return true;
      case DNSTypeCNAME:
      case DNSTypeDNAME: {
        size_t target = data;
        if (!ReadName(target, FTarget, FTargetLength) || target > FPos) continue;
        Record.Target = std::string_view(FTarget, FTargetLength);
        return true;
      }
      default:
        continue;
    }
  }
  FRemaining = 0;
  return false;
}

bool TDNSReader::ReadName(size_t& Pos, char* Out, size_t& OutLength) const noexcept {
  size_t pos = Pos;
  size_t end = 0;
  bool jumped = false;
  // A pointer must lead before the start of the run of labels it ends, so every jump goes further
  // back and no chain of pointers can come round again.
  size_t runStart = pos;
  size_t wire = 0;
  size_t out = 0;
  for (;;) {
    if (pos >= FLength) return false;
    const uint8_t length = FMessage[pos];
    if ((length & PointerBits) == PointerBits) {
      if (FLength - pos < 2) return false;
      const size_t target = static_cast<size_t>(length & ~PointerBits) << 8 | FMessage[pos + 1];
      if (target >= runStart) return false;
      if (!jumped) end = pos + 2;
      jumped = true;
      runStart = pos = target;
      continue;
    }
    if ((length & PointerBits) != 0) return false;  // the reserved label kinds
    wire += 1 + size_t{length};
    if (wire > MaxWireNameLength) return false;
    if (length == 0) {
      if (!jumped) end = pos + 1;
      break;
    }
    if (FLength - pos - 1 < length) return false;
    if (out != 0) Out[out++] = '.';
    for (size_t i = 0; i < length; ++i) Out[out++] = Lower(FMessage[pos + 1 + i]);
    pos += 1 + size_t{length};
  }
  Pos = end;
  OutLength = out;
  return true;
}

bool ClientHelloServerName(const uint8_t* Payload, size_t Length, std::string_view& Name) noexcept {
  if (Payload == nullptr || Length < MinClientHelloLength || Length > MaxClientHelloLength) return false;
  const uint8_t* p = Payload;
  if (p[0] != 22 || p[1] < 3) return false;  // a handshake record of TLS 1.0 (SSL 3.1) or later
  const size_t end = size_t{BE16(p + 3)} + 5;
  if (end > Length) return false;
  // From here on the record's end bounds every read.
  constexpr size_t SessionIDLength = 43;  // record header 5, handshake header 4, version 2, random 32
  if (end <= SessionIDLength || p[5] != 1) return false;
  size_t pos = SessionIDLength + 1 + size_t{p[SessionIDLength]};
  if (pos > end || end - pos < 2) return false;
  pos += 2 + size_t{BE16(p + pos)};  // cipher suites
  if (pos >= end) return false;
  pos += 1 + size_t{p[pos]};  // compression methods
  if (pos > end || end - pos < 2) return false;
  const size_t extensions = BE16(p + pos);
  pos += 2;
  if (end - pos < extensions) return false;
  return FindServerName(p + pos, extensions, Name);
}

bool FindServerName(const uint8_t* Extensions, size_t Length, std::string_view& Name) noexcept {
  bool found = false;
  size_t pos = 0;
  while (Length - pos >= 4) {
    const uint16_t type = BE16(Extensions + pos);
    const size_t length = BE16(Extensions + pos + 2);
    const size_t data = pos + 4;
    if (Length - data < length) break;
    // Server-name list length (2), name type (1), name length (2), name.
    if (type == 0 && length > 4 && Extensions[data + 2] == 0) {
      const size_t n = BE16(Extensions + data + 3);
      if (n > 0 && n <= length - 5) {
        Name = std::string_view(reinterpret_cast<const char*>(Extensions + data + 5), n);
        found = true;
      }
    }
    pos = data + length;
  }
  return found;
}

}  // namespace Core
