// The address-to-country tables: the CSV lines read into ranges per country, the lines that end
// the parse, and the unpacking of gzip and zlib streams told apart by their headers.

#include "console/CountryTable.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <string>

#include "general/SysUtils.h"
#include "support/TempDir.h"

namespace {

// Looks the country up with at(), so a missing one throws and fails the test instead of reading as
// an empty list. The texts keep the order in which the ranges are stored.
std::vector<std::string> Texts(const GUI::TCountryTable& table, const std::string& country) {
  std::vector<std::string> texts;
  for (const auto& entry : table.at(country)) texts.push_back(entry->ToString());
  return texts;
}

TEST(CountryTable, RangesAreCollectedPerCountry) {
  GUI::TCountryTable table;
  // An entry put in before the parse. The lines below name four countries, so a size of 4 rather
  // than 5 shows that the parse clears the table first.
  table["Stale"];
  GUI::ParseCountryCSV(
      "\"1.0.0.0\",\"1.0.0.255\",\"16777216\",\"16777471\",\"AU\",\"Australia\"\r\n"
      "\"1.0.1.0\",\"1.0.3.255\",\"16777472\",\"16778239\",\"CN\",\"China\"\n"
      "\"1.0.4.0\",\"1.0.7.255\",\"16778240\",\"16779263\",\"AU\",\"Australia\"\n"
      "\"2001:200::\", \"2001:200:ffff:ffff:ffff:ffff:ffff:ffff\", \"x\", \"y\", \"JP\", \"Japan\"\n"
      "\"1.0.8.0\",\"2001:200::\",\"a\",\"b\",\"XX\",\"Mixed\"\n",
      table);
  EXPECT_EQ(table.size(), 4u) << "the table starts empty";
  EXPECT_EQ(Texts(table, "Australia"), (std::vector<std::string>{"1.0.0.0 - 1.0.0.255", "1.0.4.0 - 1.0.7.255"}));
  EXPECT_EQ(Texts(table, "Japan"),
            (std::vector<std::string>{"2001:200:: - 2001:200:ffff:ffff:ffff:ffff:ffff:ffff"}));
  EXPECT_TRUE(table.at("Mixed").empty()) << "different families add no range, the country stays";
}

TEST(CountryTable, ABadLineEndsTheParseAndKeepsWhatWasRead) {
  const char* bad[] = {
      "\"1.0.0.0\",\"1.0.0.255\",\"a\",\"b\",\"AU\"\n",              // five fields
      "\n\"1.0.0.0\",\"1.0.0.255\",\"a\",\"b\",\"AU\",\"Australia\"\n",  // an empty line
      "\"start\",\"1.0.0.255\",\"a\",\"b\",\"AU\",\"Australia\"\n",  // neither family
  };
  for (const char* line : bad) {
    GUI::TCountryTable table;
    // The good line in front is unquoted and adds one range. In the second case a valid line
    // follows the empty one, so a size of 1 rather than 2 shows that the parse stops there and
    // does not skip on.
    const std::string text = std::string("1.2.3.0,1.2.3.255,a,b,AU,Australia\n") + line;
    EXPECT_ANY_THROW(GUI::ParseCountryCSV(text, table)) << line;
    EXPECT_EQ(table.at("Australia").size(), 1u) << line;
  }
}

// Packs the text in one deflate call. The window bits choose the wrapper: 15 writes a zlib header,
// 15 + 16 a gzip one, both with the same 32 KB window.
std::string Pack(const std::string& text, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream, as the bound depends on its settings. The room must
  // hold the whole result, because a single Z_FINISH call is made and no loop would supply more.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(CountryTable, GzipAndZlibAreToldApartByTheirHeaders) {
  const std::string text(200000, 'x');
  EXPECT_EQ(GUI::InflateAuto(Pack(text, 15 + 16), 1 << 20), text) << "gzip";
  EXPECT_EQ(GUI::InflateAuto(Pack(text, 15), 1 << 20), text) << "zlib";
  // The cap counts unpacked bytes: 200000 exceed 100000, although the packed stream is far smaller
  // than either.
  EXPECT_THROW(GUI::InflateAuto(Pack(text, 15 + 16), 100000), General::Exception) << "larger than the cap";
  const std::string packed = Pack(text, 15 + 16);
  // Half a stream still has a valid gzip header, so it is the missing end that must raise the
  // error rather than yield partial text.
  EXPECT_THROW(GUI::InflateAuto(packed.substr(0, packed.size() / 2), 1 << 20), General::Exception) << "cut off";
  EXPECT_THROW(GUI::InflateAuto("not packed at all", 1 << 20), General::Exception);
}

// A zip archive of the members, as its bytes.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& members) {
  TestSupport::TempDir dir{"pw-country-zip"};
  const std::string path = dir / "table.zip";
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const auto& [name, content] : members) {
    zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          Z_DEFAULT_COMPRESSION, 0);
    zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size()));
    zipCloseFileInZip(zip);
  }
  // Closing writes the central directory at the end of the archive, so the file must not be read
  // back before this.
  zipClose(zip, nullptr);
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CountryTable, TheCSVMembersOfAZipAreReadFromMemoryInArchiveOrder) {
  // The extension selects the members whatever its case, and a member inside a folder counts too.
  const std::string zip = Zip({{"readme.txt", "not a table"}, {"first.CSV", "one"}, {"data/second.csv", "two"}});
  EXPECT_EQ(GUI::ReadZipCSVMembers(zip, 1 << 20), (std::vector<std::string>{"one", "two"}));
  EXPECT_THROW(GUI::ReadZipCSVMembers(Zip({{"big.csv", std::string(5000, 'x')}}), 1000), General::Exception);
  // Cutting the archive in half loses the directory at its end, without which the members cannot
  // be listed.
  EXPECT_THROW(GUI::ReadZipCSVMembers(zip.substr(0, zip.size() / 2), 1 << 20), General::Exception);
  EXPECT_THROW(GUI::ReadZipCSVMembers("no archive", 1 << 20), General::Exception);
}

}  // namespace
