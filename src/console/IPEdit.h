#pragma once
// What the address edits decide without widgets: the octet fields of the IPv4 edit (what a field
// may hold, a whole address pasted into it) and the characters and pastes the IPv6 edit takes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace GUI {

using TOctets = std::array<uint8_t, 4>;

// Four decimal parts of one to three digits, each at most 255, separated by dots; blanks around
// the whole text are ignored. Leading zeros read as decimal, the way the four fields show them.
std::optional<TOctets> ParseDottedQuad(const std::string& text);

// The text an octet field holds after the user typed: digits only, at most three, never above
// 255 (a larger number becomes "255"). Text with anything but digits gives nullopt.
std::optional<std::string> OctetFieldText(const std::string& digits);

// The longest text the IPv6 edit holds: eight groups of four digits and seven colons.
constexpr int MaxIPv6TextLength = 39;

// Characters typed into the IPv6 edit: decimal digits, colons and the letters a to f in either
// case. Control characters never reach this test.
bool IsIPv6EditChar(char32_t c);

// What a paste puts into the IPv6 edit: the text without the blanks around it, in lower case,
// when it is an IPv6 address (longer forms of it rewritten in the canonical form); nullopt when
// it is no address, and the edit keeps its content.
std::optional<std::string> IPv6PasteText(const std::string& text);

}  // namespace GUI
