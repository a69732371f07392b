/*
 * Decides on plain strings what the address edits accept; nothing here keeps state. A nullopt
 * means the input is refused, while a returned value may be an adjusted form of it.
 */
#include "console/IPEdit.h"

#include "console/Extensions.h"
#include "general/IPUtil.h"
#include "general/SysUtils.h"

namespace GUI {

std::optional<TOctets> ParseDottedQuad(const std::string& text) {
  const std::string trimmed = General::Trim(text);
  TOctets octets{};
  size_t pos = 0;
  for (size_t part = 0; part < octets.size(); ++part) {
    if (part > 0) {
      if (pos >= trimmed.size() || trimmed[pos] != '.') return std::nullopt;
      ++pos;
    }
    unsigned value = 0;
    size_t digits = 0;
    // Takes up to four digits so that a fourth is seen and refused below, and value cannot
    // overflow however long the run is.
    while (pos < trimmed.size() && trimmed[pos] >= '0' && trimmed[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(trimmed[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    octets[part] = static_cast<uint8_t>(value);
  }
  // Refuses leftovers, such as the last part of "1.2.3.4.5".
  if (pos != trimmed.size()) return std::nullopt;
  return octets;
}

// An empty field stays empty, "007" keeps its zeros and "300" becomes "255".
std::optional<std::string> OctetFieldText(const std::string& digits) {
  if (digits.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::string("255");
  return digits;
}

bool IsIPv6EditChar(char32_t c) {
  return (c >= '0' && c <= '9') || c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::string> IPv6PasteText(const std::string& text) {
  General::TIn6_addr address;
  if (!TryStrToIPv6Text(text, address)) return std::nullopt;
  // Keeps the user's own spelling: "2001:DB8:0::1" becomes "2001:db8:0::1", its written zero group
  // left in.
  std::string result = General::LowerCase(General::Trim(text));
  // Groups written with more digits than needed ("00000001") may make a valid text longer than
  // the edit holds; the canonical form always fits.
  if (result.size() > static_cast<size_t>(MaxIPv6TextLength)) result = General::IPv6ToStr(address);
  return result;
}

}  // namespace GUI
