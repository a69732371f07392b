/*
 * Unpacks a compressed address table held in memory and turns its CSV text into ranges grouped by
 * country. InflateAuto takes one gzip or zlib stream and ReadZipCSVMembers a zip archive; the text
 * they return is what ParseCountryCSV reads. For a zip, minizip works through callbacks that share
 * one TMemoryFile instead of a file on disk. Both unpackers test the size limit while data arrives
 * and release the library's state before reporting bad data.
 */
#include "console/CountryTable.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <QString>
#include <QStringList>

#include "common/Types.h"
#include "console/Extensions.h"
#include "console/SavedState.h"
#include "general/IPUtil.h"
#include "general/SysUtils.h"

namespace GUI {

void ParseCountryCSV(std::string_view text, TCountryTable& table) {
  table.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Steps past the newline, so a text that ends in one stops the loop here and yields no blank
    // last line.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const QStringList fields = FromCommaText(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
    if (fields.size() < 6)
      Common::RaiseSoftErrorFmt("List index out of bounds (%d)", static_cast<int>(fields.size()));
    const General::TIPAddr first = General::TIPAddr::Create(fields[0].toStdString());
    const General::TIPAddr last = General::TIPAddr::Create(fields[1].toStdString());
    // The lookup creates the country's entry, so it has to come before the family check for a
    // mixed pair to leave its country in the table.
    auto& ranges = table[fields[5].toStdString()];
    if (first.Ver != last.Ver) continue;
    auto entry = std::make_unique<Common::TGroupAddrItem>();
    // Both ends share a family by now, so the first alone decides the range type.
    entry->SetAddrType(first.Ver == General::TAddrType::atIPv6 ? Common::TRuleAddrType::atRangeIPv6
                                                                : Common::TRuleAddrType::atRangeIPv4);
    entry->SetAsString(first.ToString() + "," + last.ToString());
    ranges.push_back(std::move(entry));
  }
}

std::string InflateAuto(std::string_view packed, size_t maxSize) {
  z_stream stream{};
  // 15 + 32: the largest window, and a gzip or zlib header recognised by itself.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) throw General::Exception("Cannot start decompression");
  // zlib declares its input pointer non-const but inflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string result;
  char buffer[64 * 1024];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    status = inflate(&stream, Z_NO_FLUSH);
    // Empty input ends here too: inflate can make no progress and returns Z_BUF_ERROR. z_stream
    // has no destructor, so each throw below needs its own inflateEnd.
    if (status != Z_OK && status != Z_STREAM_END) {
      inflateEnd(&stream);
      throw General::Exception("The download is not a valid compressed file");
    }
    result.append(buffer, sizeof(buffer) - stream.avail_out);
    // Tested after every chunk, so an oversized stream is stopped at most one 64 KB buffer past
    // the limit; exactly maxSize bytes still pass.
    if (result.size() > maxSize) {
      inflateEnd(&stream);
      throw General::Exception("The download unpacks to more than " + std::to_string(maxSize) + " bytes");
    }
    // Input used up with output room to spare and no end marker means a truncated stream. With a
    // full buffer zlib may still hold pending output, so the loop goes round again.
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      inflateEnd(&stream);
      throw General::Exception("The download is not a valid compressed file");
    }
  }
  inflateEnd(&stream);
  return result;
}

namespace {

// The archive's bytes as minizip's file functions see them.
struct TMemoryFile {
  // A view, not a copy: the archive's bytes must outlive every use of this struct.
  std::string_view Data;
  ZPOS64_T Position = 0;
};

// The opaque pointer is the TMemoryFile itself and comes back as the stream handed to the other
// callbacks.
voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* file = static_cast<TMemoryFile*>(stream);
  // A position at or past the end leaves 0 bytes, which keeps the unsigned subtraction from
  // wrapping.
  const ZPOS64_T left = file->Position < file->Data.size() ? file->Data.size() - file->Position : 0;
  const auto count = static_cast<uLong>(std::min<ZPOS64_T>(left, size));
  std::memcpy(buffer, file->Data.data() + file->Position, count);
  file->Position += count;
  return count;
}

// The archive is read-only; 0 bytes written reports failure.
uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) { return static_cast<TMemoryFile*>(stream)->Position; }

long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* file = static_cast<TMemoryFile*>(stream);
  ZPOS64_T base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = file->Position;
  else if (origin == ZLIB_FILEFUNC_SEEK_END) base = file->Data.size();
  // Seeking exactly to the end is allowed. A refused seek leaves Position as it was.
  if (base + offset > file->Data.size()) return -1;
  file->Position = base + offset;
  return 0;
}

int ZCALLBACK MemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

bool EndsWithCSV(const std::string& name) {
  // Without this the unsigned size() - 4 below would wrap for short names.
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".csv";
}

}  // namespace

std::vector<std::string> ReadZipCSVMembers(std::string_view zip, size_t maxSize) {
  // Lives on this stack frame because the callbacks use it until the archive is closed.
  TMemoryFile file{zip};
  zlib_filefunc64_def functions{MemOpen, MemRead, MemWrite, MemTell, MemSeek, MemClose, MemError, &file};
  unzFile archive = unzOpen2_64("memory", &functions);
  if (archive == nullptr) throw General::Exception("The download is not a valid zip archive");
  std::vector<std::string> members;
  // Does not return: it closes the archive and throws, so the code after each call can rely on the
  // checked condition.
  auto fail = [&](const std::string& message) {
    unzClose(archive);
    throw General::Exception(message);
  };
  for (int status = unzGoToFirstFile(archive); status == UNZ_OK; status = unzGoToNextFile(archive)) {
    unz_file_info64 info{};
    char name[1024] = {};
    // One byte is held back because minizip adds no terminator to a name that fills the buffer.
    if (unzGetCurrentFileInfo64(archive, &info, name, sizeof(name) - 1, nullptr, 0, nullptr, 0) != UNZ_OK)
      fail("The download is not a valid zip archive");
    if (!EndsWithCSV(name)) continue;
    if (unzOpenCurrentFile(archive) != UNZ_OK) fail("The download is not a valid zip archive");
    std::string content;
    char buffer[64 * 1024];
    int read = 0;
    while ((read = unzReadCurrentFile(archive, buffer, sizeof(buffer))) > 0) {
      content.append(buffer, static_cast<size_t>(read));
      // The limit applies to each member by itself, since content starts empty for every one.
      if (content.size() > maxSize) {
        unzCloseCurrentFile(archive);
        fail("The download unpacks to more than " + std::to_string(maxSize) + " bytes");
      }
    }
    // A damaged member reports its error here, or as a bad checksum when closed.
    if (unzCloseCurrentFile(archive) != UNZ_OK || read < 0) fail("The download is not a valid zip archive");
    members.push_back(std::move(content));
  }
  unzClose(archive);
  return members;
}

}  // namespace GUI
