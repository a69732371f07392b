#pragma once
// The address-to-country tables a group can be filled from: CSV lines whose fields 0 and 1 are the
// first and last address of a range and field 5 the country, unpacked from gzip or zlib first.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Group.h"

namespace GUI {

// Country name (case-sensitive) to its ranges, in table order.
using TCountryTable = std::map<std::string, std::vector<std::unique_ptr<Common::TGroupAddrItem>>>;

// Empties the table, then reads the text line by line. A line with fewer than six fields, or an
// address of neither family, ends the parse with an error; what was read before stays. A line
// whose two addresses are of different families names its country but adds no range.
void ParseCountryCSV(std::string_view text, TCountryTable& table);

// Unpacks a gzip or zlib stream (told apart by its header); General::Exception for a damaged
// stream or one that unpacks to more than maxSize bytes.
std::string InflateAuto(std::string_view packed, size_t maxSize);

// The members of a zip archive held in memory whose names end in ".csv" (any letter case), in
// archive order; General::Exception for an archive that does not read, or a member that unpacks to
// more than maxSize bytes.
std::vector<std::string> ReadZipCSVMembers(std::string_view zip, size_t maxSize);

}  // namespace GUI
