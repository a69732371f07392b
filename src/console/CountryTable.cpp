#include "console/CountryTable.h"

#include <zlib.h>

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
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const QStringList fields = FromCommaText(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
    if (fields.size() < 6)
      Common::RaiseSoftErrorFmt("List index out of bounds (%d)", static_cast<int>(fields.size()));
    const General::TIPAddr first = General::TIPAddr::Create(fields[0].toStdString());
    const General::TIPAddr last = General::TIPAddr::Create(fields[1].toStdString());
    auto& ranges = table[fields[5].toStdString()];
    if (first.Ver != last.Ver) continue;
    auto entry = std::make_unique<Common::TGroupAddrItem>();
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
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string result;
  char buffer[64 * 1024];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      inflateEnd(&stream);
      throw General::Exception("The download is not a valid compressed file");
    }
    result.append(buffer, sizeof(buffer) - stream.avail_out);
    if (result.size() > maxSize) {
      inflateEnd(&stream);
      throw General::Exception("The download unpacks to more than " + std::to_string(maxSize) + " bytes");
    }
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      inflateEnd(&stream);
      throw General::Exception("The download is not a valid compressed file");
    }
  }
  inflateEnd(&stream);
  return result;
}

}  // namespace GUI
