#pragma once
// Reading group entries from a text file: one entry per line, an address, a range, a CIDR block,
// a MAC address or a host name. Lines that are none of these are skipped and counted.

#include <memory>
#include <string>
#include <vector>

#include "common/Group.h"

namespace GUI {

// The entry one trimmed, non-empty line stands for; nullptr when the line is none.
// An IPv6 address is tried before a MAC address: "aaaa:bbbb::cccc" also has twelve hex digits.
std::unique_ptr<Common::TGroupAddrItem> ParseGroupImportLine(const std::string& line);

struct TGroupImport {
  std::vector<std::unique_ptr<Common::TGroupAddrItem>> Entries;
  // Lines that were not empty and held no entry.
  int Skipped = 0;
};

// Every line of the text (LF or CR LF); blank lines are neither entries nor skipped.
TGroupImport ParseGroupImportText(const std::string& text);

}  // namespace GUI
