#pragma once
// Readers for the two places a frame names a host: the records of a DNS answer and the server name
// a TLS client sends in its ClientHello. Both read a payload as it came off the wire, bounds-checked
// at every step: a length that runs past the end stops the walk there, so no input reads a byte
// outside the payload, whatever it claims. Neither allocates nor raises; they run on the packet
// threads.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Core {

// DNS record types the host-name cache keeps.
constexpr uint16_t DNSTypeA = 1;
constexpr uint16_t DNSTypeCNAME = 5;
constexpr uint16_t DNSTypeAAAA = 28;
constexpr uint16_t DNSTypeDNAME = 39;

// The longest name text a reader hands out (a DNS name on the wire is at most 255 bytes).
constexpr size_t MaxHostNameLength = 255;

// One A, AAAA, CNAME or DNAME record. The texts point into the reader and hold until its next call.
struct TDNSRecord {
  uint16_t Type = 0;
  uint32_t TTL = 0;
  // The owner name, lower case, without the trailing dot (the root is the empty text); a byte
  // outside ASCII is given as "?".
  std::string_view Name;
  // CNAME and DNAME: the name the owner stands for, in the same form.
  std::string_view Target;
  // A: 4 bytes, AAAA: 16 bytes in network order; points into the message.
  const uint8_t* Address = nullptr;
};

// Walks the records of a DNS message: the questions are skipped, then the answer, authority and
// additional records come in message order, each of a kept type. Compression pointers are followed
// backwards only (a pointer to itself or further on ends the name as unreadable), and a name may
// not exceed 255 bytes or hold a label of over 63.
//
// A record that does not fit the message ends the walk: the records before it are good, since a
// frame may hold only the first part of a large answer (a first fragment). A record of a kept type
// whose own data is malformed (an A record of other than 4 bytes, a CNAME whose name leaves its
// data) is passed over, since its length still says where the next one starts.
class TDNSReader {
public:
  // False, and nothing to walk, unless the message is longer than its 12-byte header and is a
  // successful answer to a standard query (QR set, opcode 0, response code 0) whose questions fit.
  bool Open(const uint8_t* Message, size_t Length) noexcept;
  // The next kept record; false at the end of the records or at the first one that does not fit.
  bool Next(TDNSRecord& Record) noexcept;

private:
  // Reads the name at Pos into Out (lower case, labels joined by "."); Pos moves past the name's
  // bytes in place (a pointer ends them). False when the name is unreadable.
  bool ReadName(size_t& Pos, char* Out, size_t& OutLength) const noexcept;

  const uint8_t* FMessage = nullptr;
  size_t FLength = 0;
  size_t FPos = 0;
  uint32_t FRemaining = 0;
  size_t FNameLength = 0;
  size_t FTargetLength = 0;
  char FName[MaxHostNameLength + 1];
  char FTarget[MaxHostNameLength + 1];
};

// TLS ClientHello sizes the reader looks at: a greeting in one segment of this many payload bytes.
constexpr size_t MinClientHelloLength = 128;
constexpr size_t MaxClientHelloLength = 512;

// The server name of a TLS ClientHello at the start of a TCP payload of MinClientHelloLength to
// MaxClientHelloLength bytes: a handshake record (TLS 1.0 or later) holding a whole ClientHello, its
// session ID, cipher suites, compression methods and extensions all within the record. Name
// points into the payload, as sent (neither lower-cased nor checked for ASCII). False when the
// payload is no such greeting or names no server.
bool ClientHelloServerName(const uint8_t* Payload, size_t Length, std::string_view& Name) noexcept;

// Walks the extensions block of a ClientHello (2-byte type, 2-byte length, data) while at least
// 4 bytes remain; an extension whose length runs past the block ends the walk. A server-name
// extension (type 0) longer than 4 bytes whose first entry is a host name (type 0) of 1 to
// length - 5 bytes gives that name; the last such extension wins. Name points into Extensions.
bool FindServerName(const uint8_t* Extensions, size_t Length, std::string_view& Name) noexcept;

}  // namespace Core
