/*
 * Converts IP and MAC addresses between text and fixed-size records, compares them, and asks the
 * system about neighbours, host names and local addresses. Parsed text becomes bytes in network
 * order, and the family tag stored beside them picks the branch in the later TIPAddr operations.
 * Range tests swap the address and both bounds to host order before comparing, while equality
 * works on the bytes as they stand. Reverse lookup chooses between two system calls by a probe
 * whose answer is kept for the life of the process.
 */
#include "general/IPUtil.h"

#include "general/SysUtils.h"
#include "platform/Interfaces.h"
#include "platform/Netlink.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace General {

// ---------------------------------------------------------------------------------------------
// 128-bit helpers

bool TIn6_addr::GreaterThanOrEqual(const TIn6_addr& a, const TIn6_addr& b) {
  // The high halves decide unless they are equal; only then do the low halves count.
  if (a.Half(1) != b.Half(1)) return a.Half(1) > b.Half(1);
  return a.Half(0) >= b.Half(0);
}

// a <= b is the same test as b >= a, so the arguments are passed in reverse.
bool TIn6_addr::LessThanOrEqual(const TIn6_addr& a, const TIn6_addr& b) { return GreaterThanOrEqual(b, a); }

bool TIn6_addr::Equal(const TIn6_addr& a, const TIn6_addr& b) {
  return a.Half(0) == b.Half(0) && a.Half(1) == b.Half(1);
}

TIn6_addr ByteSwap128(const TIn6_addr& addr) {
  TIn6_addr result{};
  // Swapping the bytes inside each half is not enough, the halves must trade places too. For ::1
  // the last address byte is 1, so half 0 becomes 1 and half 1 becomes 0, which is the number 1.
  result.SetHalf(0, ByteSwap64(addr.Half(1)));
  result.SetHalf(1, ByteSwap64(addr.Half(0)));
  return result;
}

// ---------------------------------------------------------------------------------------------
// TIPAddr

TIPAddr TIPAddr::Create(uint32_t v4Addr) {
  TIPAddr result{};
  result.Ver = TAddrType::atIPv4;
  result.V4Addr = v4Addr;
  return result;
}

TIPAddr TIPAddr::Create(const TIn6_addr& v6Addr) {
  TIPAddr result{};
  result.Ver = TAddrType::atIPv6;
  result.V6Addr = v6Addr;
  return result;
}

TIPAddr TIPAddr::Create(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return Create(StrToIPv6(text));
  if (text.find('.') != std::string_view::npos) return Create(StrToIPv4(text));
  throw EConvertError(
      Format("Unrecoginised IP address format (%.*s)", static_cast<int>(text.size()), text.data()));
}

bool TIPAddr::Equal(const TIPAddr& a, const TIPAddr& b) {
  if (a.Ver != b.Ver) return false;
  switch (a.Ver) {
    case TAddrType::atIPv4:
      return a.V4Addr == b.V4Addr;
    case TAddrType::atIPv6:
      return TIn6_addr::Equal(a.V6Addr, b.V6Addr);
  }
  // Reached only when the family byte is neither enumerator; such records are unequal even to
  // themselves.
  return false;
}

std::string TIPAddr::ToString() const {
  switch (Ver) {
    case TAddrType::atIPv4:
      return IPv4ToStr(V4Addr);
    case TAddrType::atIPv6:
      return IPv6ToStr(V6Addr);
  }
  return std::string();
}

bool TIPAddr::IsEmpty() const {
  switch (Ver) {
    case TAddrType::atIPv4:
      return V4Addr == 0;
    case TAddrType::atIPv6:
      return V6Addr.Half(0) == 0 && V6Addr.Half(1) == 0;
  }
  return false;
}

bool TIPAddr::InRange(const TIPAddr& low, const TIPAddr& high) const {
  if (low.Ver != Ver || high.Ver != Ver) return false;
  switch (Ver) {
    case TAddrType::atIPv4: {
      const uint32_t self = ByteSwap32(V4Addr);
      return ByteSwap32(low.V4Addr) <= self && self <= ByteSwap32(high.V4Addr);
    }
    case TAddrType::atIPv6: {
      const TIn6_addr self = ByteSwap128(V6Addr);
      return TIn6_addr::LessThanOrEqual(ByteSwap128(low.V6Addr), self) &&
             TIn6_addr::LessThanOrEqual(self, ByteSwap128(high.V6Addr));
    }
  }
  return false;
}

bool TIPAddr::ResolveHWAddr(THWAddr& mac) const {
  mac = THWAddr{};
  Platform::NeighbourEntry entry{};
  bool usable = false;
  switch (Ver) {
    case TAddrType::atIPv4: {
      if (!Platform::LookupNeighbour(AF_INET, V6Addr.Bytes, entry)) return false;
      // A stale or probing IPv4 entry may point at a host that has gone; only a confirmed or
      // configured one counts. No-ARP entries are configured mappings, as good as permanent.
      usable = entry.State == Platform::NeighbourState::Reachable ||
               entry.State == Platform::NeighbourState::Permanent || entry.State == Platform::NeighbourState::NoARP;
      break;
    }
    case TAddrType::atIPv6: {
      if (!Platform::LookupNeighbour(AF_INET6, V6Addr.Bytes, entry)) return false;
      // The IPv6 test is wider than the IPv4 one: every state except failed and incomplete counts,
      // so a stale entry is accepted here.
      usable = entry.State != Platform::NeighbourState::Failed && entry.State != Platform::NeighbourState::Incomplete;
      break;
    }
  }
  // An entry without a link-layer address has nothing to report, whatever its state says.
  if (!usable || entry.LinkAddrLen == 0) return false;
  std::memcpy(mac.Bytes, entry.LinkAddr, sizeof(mac.Bytes));
  return true;
}

bool TIPAddr::LookupHostName(std::string& name) const {
  name.clear();
  int family;
  socklen_t length;
  switch (Ver) {
    case TAddrType::atIPv4:
      family = AF_INET;
      length = 4;
      break;
    case TAddrType::atIPv6:
      family = AF_INET6;
      length = 16;
      break;
    default:
      return false;
  }

  if (IsGetNameInfoUsable()) {
    // The port plays no part in a host name lookup, and no service name is asked for below.
    const TSockInfo info(*this, 0);
    char host[1025];
    if (getnameinfo(info.SockAddr(), info.SockSize(), host, sizeof(host), nullptr, 0, 0) != 0) return false;
    name = host;
    return true;
  }

  std::vector<char> buffer(1024);
  for (;;) {
    hostent entry;
    hostent* result = nullptr;
    int hostError = 0;
    // V6Addr and V4Addr share the same storage, so these bytes serve both families; length limits
    // an IPv4 lookup to the first four.
    const int rc = gethostbyaddr_r(V6Addr.Bytes, length, family, &entry, buffer.data(), buffer.size(), &result,
                                   &hostError);
    // ERANGE means the buffer was too small for the answer. It doubles from 1024 bytes up to 1
    // MiB; if that is still too small, the lookup fails with name left empty.
    if (rc == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->h_name == nullptr) return false;
    // h_name points into buffer, so the text must be copied before the function returns.
    name = result->h_name;
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// IPv4 text

std::string IPv4ToStr(uint32_t v4Addr) {
  uint8_t b[4];
  // The value is already in network order, so its bytes in memory are the four parts from left to
  // right and need no swap.
  std::memcpy(b, &v4Addr, sizeof(b));
  return Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

uint32_t StrToIPv4(std::string_view text) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  // The C parser would stop at an embedded NUL and read only the part before it.
  if (text.find('\0') != std::string_view::npos) return kNone;
  // A string_view need not end in a NUL, which inet_aton relies on to find the end.
  const std::string zeroTerminated(text);
  in_addr addr{};
  if (inet_aton(zeroTerminated.c_str(), &addr) == 0) return kNone;
  return addr.s_addr;
}

// ---------------------------------------------------------------------------------------------
// IPv6 text

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hexadecimal digits; more than four keep the low 16 bits.
bool ParseGroup(const std::string& item, uint16_t& value) {
  if (item.empty()) return false;
  uint32_t v = 0;
  for (char c : item) {
    const int digit = HexValue(c);
    if (digit < 0) return false;
    // The mask after each digit keeps v within 16 bits however long the item is: 12345 ends as
    // 0x2345.
    v = ((v << 4) | static_cast<uint32_t>(digit)) & 0xFFFF;
  }
  value = static_cast<uint16_t>(v);
  return true;
}

void SetGroup(TIn6_addr& addr, int index, uint16_t value) {
  // The high byte goes first, as network order wants: group 0x2001 is stored as 20 01.
  addr.Bytes[2 * index] = static_cast<uint8_t>(value >> 8);
  addr.Bytes[2 * index + 1] = static_cast<uint8_t>(value);
}

uint16_t GetGroup(const TIn6_addr& addr, int index) {
  return static_cast<uint16_t>((addr.Bytes[2 * index] << 8) | addr.Bytes[2 * index + 1]);
}

}  // namespace

bool TryStrToIPv6(std::string_view text, TIn6_addr& addr) {
  addr = TIn6_addr{};
  // The splitter takes a NUL for a blank; text that holds one is refused instead of read around it.
  if (text.find('\0') != std::string_view::npos) return false;

  std::vector<std::string> items;
  items.reserve(11);
  // More items than any address could have stop the split early.
  if (!SplitDelimitedText(text, ':', items, 10)) return false;

  // "::" at either end yields two empty items where one gap is meant. Counted as they stand,
  // "::2:3:4:5:6:7:8" and "1:2:3:4:5:6:7::" would have nine items and be refused, although they
  // are what IPv6ToStr writes for such addresses; the surplus empty item goes.
  if (items.size() >= 2 && items[0].empty() && items[1].empty()) items.erase(items.begin());
  // When the text yields three empty items, both trims apply and one remains, which the loop below
  // reads as a gap over all eight groups.
  if (items.size() >= 2 && items[items.size() - 1].empty() && items[items.size() - 2].empty()) items.pop_back();

  // After the trims a gap takes up one item, so eight is the limit with or without it.
  if (items.empty() || items.size() > 8) return false;

  TIn6_addr result{};
  int group = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].empty()) {
      // A gap: the items after it fill the address from its end.
      int back = 7;
      // Items are placed from the last one backwards, starting at group 7. For 1::2 the items are
      // 1, empty and 2: group 0 gets 1, group 7 gets 2, and the groups between keep the zeros
      // result began with.
      for (size_t j = items.size(); j-- > i + 1;) {
        if (items[j].empty()) break;
        uint16_t value;
        if (!ParseGroup(items[j], value)) return false;
        SetGroup(result, back--, value);
      }
      break;
    }
    uint16_t value;
    if (!ParseGroup(items[i], value)) return false;
    SetGroup(result, group++, value);
  }
  // The output is written only once all parsing has succeeded, so a failure midway leaves it all
  // zero.
  addr = result;
  return true;
}

TIn6_addr StrToIPv6(std::string_view text) {
  TIn6_addr addr;
  // The result can be ignored because the parser clears addr before anything else, which also
  // makes the uninitialised declaration harmless.
  TryStrToIPv6(text, addr);
  return addr;
}

std::string IPv6ToStr(const TIn6_addr& addr) {
  int runStart = -1;
  int runLength = 0;
  for (int i = 0; i < 8;) {
    if (GetGroup(addr, i) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && GetGroup(addr, j) == 0) ++j;
    // The strict comparison lets the first of two equally long runs win.
    if (j - i > runLength) {
      runStart = i;
      runLength = j - i;
    }
    i = j;
  }

  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (runLength > 0 && i >= runStart && i < runStart + runLength) {
      // A group written before the run has already added its colon, so one more completes the
      // pair; a run at group 0 has none before it and needs both. 1:0:0:2:0:0:0:3 becomes
      // 1:0:0:2::3.
      if (i == runStart) text += i == 0 ? "::" : ":";
      continue;
    }
    text += Format("%x", GetGroup(addr, i));
    if (i < 7) text += ':';
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// MAC addresses

bool TryStrToHWAddr(std::string_view text, THWAddr& mac) {
  mac = THWAddr{};
  THWAddr result{};
  int digits = 0;
  for (char c : text) {
    if (c == '-' || c == ':') continue;
    const int digit = HexValue(c);
    // Refusing a thirteenth digit here also keeps the index below within the six bytes.
    if (digit < 0 || digits == 12) return false;
    // Two digits share a byte, the first moving up as the second arrives: 1 then A gives 0x01,
    // then 0x1A.
    result.Bytes[digits / 2] = static_cast<uint8_t>((result.Bytes[digits / 2] << 4) | digit);
    ++digits;
  }
  if (digits != 12) return false;
  mac = result;
  return true;
}

THWAddr StrToHWAddr(std::string_view text) {
  THWAddr mac;
  TryStrToHWAddr(text, mac);
  return mac;
}

std::string HWAddrToStr(const THWAddr& mac, char separator) {
  const bool separated = separator == '-' || separator == ':';
  std::string text;
  // Room for twelve digits and five separators.
  text.reserve(17);
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && separated) text += separator;
    text += kDigits[mac.Bytes[i] >> 4];
    text += kDigits[mac.Bytes[i] & 0x0F];
  }
  return text;
}

THWAddr THWAddr::Create(std::string_view text) { return StrToHWAddr(text); }

// NUL is not an accepted separator, so the digits run together.
std::string THWAddr::ToString() const { return HWAddrToStr(*this, '\0'); }

uint64_t THWAddr::ToUInt64() const {
  uint64_t v = 0;
  // Each step moves the earlier bytes up by eight bits, so 00:00:00:00:01:02 gives 0x0102, or 258.
  for (uint8_t b : Bytes) v = (v << 8) | b;
  return v;
}

// ---------------------------------------------------------------------------------------------
// The machine

void TIPAddrList::GetLocal(bool ipv4, bool ipv6) {
  // Clearing comes before the early returns, so a call that wants no family or cannot read the
  // addresses leaves an empty list, not the previous one.
  clear();
  if (!ipv4 && !ipv6) return;
  std::vector<Platform::LocalAddress> addresses;
  if (!Platform::GetLocalAddresses(addresses)) return;
  if (ipv4) {
    for (const auto& a : addresses) {
      if (a.Family != AF_INET) continue;
      uint32_t v4;
      std::memcpy(&v4, a.Addr, sizeof(v4));
      push_back(TIPAddr::Create(v4));
    }
  }
  // A second pass over the same snapshot keeps IPv6 addresses behind the IPv4 ones even when the
  // system mixes the families.
  if (ipv6) {
    for (const auto& a : addresses) {
      if (a.Family != AF_INET6) continue;
      TIn6_addr v6;
      std::memcpy(v6.Bytes, a.Addr, sizeof(v6.Bytes));
      push_back(TIPAddr::Create(v6));
    }
  }
}

TSockInfo::TSockInfo(const TIPAddr& addr, uint16_t port) : FSockSize(0) {
  // The storage is zeroed first so that the bytes beyond the smaller family-specific structure are
  // defined.
  std::memset(&FSockAddr, 0, sizeof(FSockAddr));
  switch (addr.Ver) {
    case TAddrType::atIPv4: {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port);
      sin.sin_addr.s_addr = addr.V4Addr;
      std::memcpy(&FSockAddr, &sin, sizeof(sin));
      FSockSize = sizeof(sin);
      break;
    }
    case TAddrType::atIPv6: {
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = htons(port);
      std::memcpy(&sin6.sin6_addr, addr.V6Addr.Bytes, sizeof(addr.V6Addr.Bytes));
      std::memcpy(&FSockAddr, &sin6, sizeof(sin6));
      FSockSize = sizeof(sin6);
      break;
    }
  }
}

std::string GetLocalComputerName() {
  char name[HOST_NAME_MAX + 1];
  if (gethostname(name, sizeof(name)) != 0) return std::string();
  // A name cut to fit the buffer may come back without a terminator, so one is forced into the
  // last byte.
  name[sizeof(name) - 1] = '\0';
  return name;
}

bool IsGetNameInfoUsable() {
  // The static initialiser runs once, even with several threads calling, and its result stays: a
  // failed probe is not repeated until the process restarts.
  static const bool usable = [] {
    addrinfo* answers = nullptr;
    if (getaddrinfo("localhost", nullptr, nullptr, &answers) != 0 || answers == nullptr) return false;
    char host[NI_MAXHOST];
    // The probe must finish before freeaddrinfo, since it reads the address inside answers. No
    // flag demands a name, so a numeric answer counts as success too.
    const bool ok = getnameinfo(answers->ai_addr, answers->ai_addrlen, host, sizeof(host), nullptr, 0, 0) == 0;
    freeaddrinfo(answers);
    return ok;
  }();
  return usable;
}

}  // namespace General
