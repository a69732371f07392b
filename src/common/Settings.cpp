/*
 * Describes the settings records to a property visitor and turns counts, rates and dates into
 * display text. Each Describe names its fields one by one, passing getter and setter pairs where a
 * value has to be parsed, computed or read from an atomic. Byte and bit counts meet in
 * FormatScaled, which picks a unit and the decimals, while dates go through PutTime. Both take the
 * separator, patterns and locale from one process-wide format record, which is guarded by a mutex
 * and filled from the environment on first use unless SetFormatSettings came earlier.
 */
#include "common/Settings.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <sstream>

#include "common/Rule.h"
#include "common/Types.h"

namespace Common {

// ---- TEmailSettings ----

void TEmailSettings::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Value("Enabled", FEnabled);
  v.Value("ServName", FServName);
  v.Value("FromAddr", FFromAddr);
  v.Value("FromName", FFromName);
  // LastMember gives the highest ordinal the enum has; the empty braces serve only to select the
  // overload for this type.
  v.Enum("AuthType", FAuthType, LastMember(TAuthType{}));
  v.Value("AuthUser", FAuthUser);
  v.Value("AuthPass", FAuthPass);
  v.Enum("ConnType", FConnType, LastMember(TConnType{}));
}

namespace {

// ServName taken apart. An IPv6 address has colons of its own, so it names a port only when it is
// written in brackets ("[2001:db8::25]:587"); without them a text of more than one colon is all host.
struct TServerParts {
  std::string Host;
  std::string Port;  // the text after the port's colon
  // Set even when Port is empty, so "host:" is not mistaken for a host that names no port.
  bool HasPort = false;
  const char* Fault = nullptr;  // why the text is neither a host nor a host and a port
};

// Never raises: a malformed text is reported through Fault, and each caller decides whether that
// matters. "host:587" gives Host "host" and Port "587", while "[::1]:587" gives Host "::1" and the
// same port. The port stays text here and is not checked.
TServerParts SplitServName(const std::string& servName) {
  TServerParts parts;
  const std::string text = General::Trim(servName);
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) {
      // What follows the bracket is still kept as the host, so GetServerHost has something to
      // return.
      parts.Host = text.substr(1);
      parts.Fault = "has no ']' to close the address";
      return parts;
    }
    parts.Host = text.substr(1, close - 1);
    const std::string_view rest = std::string_view(text).substr(close + 1);
    if (rest.empty()) return parts;
    if (rest[0] != ':') {
      parts.Fault = "has something other than ':' and a port after ']'";
      return parts;
    }
    parts.Port = rest.substr(1);
    parts.HasPort = true;
    return parts;
  }
  const size_t colon = text.find(':');
  // The second find starts after the first colon; a hit means a bare IPv6 address such as "::1",
  // which must not be cut at a colon.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    parts.Host = text;
    return parts;
  }
  parts.Host = text.substr(0, colon);
  parts.Port = text.substr(colon + 1);
  parts.HasPort = true;
  return parts;
}

}  // namespace

// Ignores Fault, so a text for which GetServerPort raises still yields a host here.
std::string TEmailSettings::GetServerHost() const { return SplitServName(FServName).Host; }

uint16_t TEmailSettings::GetServerPort() const {
  const TServerParts parts = SplitServName(FServName);
  // Tested before HasPort, because a faulty text also has HasPort false and would otherwise pass
  // as port 25.
  if (parts.Fault != nullptr) throw General::EConvertError(General::Format("'%s' %s", FServName.c_str(), parts.Fault));
  // 25 is the standard SMTP port.
  if (!parts.HasPort) return 25;
  int32_t port = General::StrToInt(parts.Port);
  // Keeping only the low 16 bits would send the mail to another service ("host:70000" to 4464).
  if (port < 0 || port > 65535)
    throw General::EConvertError(General::Format("'%s' is not a valid port number", parts.Port.c_str()));
  return static_cast<uint16_t>(port);
}

// ---- TFilterItem, TFilterList ----

void TFilterItem::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Text("AsString", {[this] { return GetAsString(); }, [this](const std::string& s) { SetAsString(s); }});
}

// AddUnique compares against this text, so changing its form changes what counts as a duplicate.
std::string TFilterItem::GetAsString() const { return FFirst.ToString() + "-" + FLast.ToString(); }

void TFilterItem::SetAsString(const std::string& text) {
  std::string trimmed = General::Trim(text);
  size_t dash = trimmed.find('-');
  // Without a dash, substr(0, npos) takes the whole text as the first address and the last one is
  // left empty.
  std::string first = General::Trim(trimmed.substr(0, dash));
  std::string last = dash == std::string::npos ? std::string() : General::Trim(trimmed.substr(dash + 1));
  // Both sides are parsed before either is stored, so a bad text leaves the range as it was.
  General::TIPAddr a = General::TIPAddr::Create(first);
  General::TIPAddr b = General::TIPAddr::Create(last);
  FFirst = a;
  FLast = b;
}

void TFilterList::AddUnique(const std::string& text) {
  for (const auto& item : *this)
    if (item->GetAsString() == text) return;
  auto item = std::make_unique<TFilterItem>();
  // Parsed before Add: if this raises, the unique_ptr frees the item and the list is unchanged.
  item->SetAsString(text);
  Add(std::move(item));
}

// ---- format settings ----

namespace {

// Guards both gFormatSet and gFormat; take it before touching either.
std::mutex gFormatLock;
bool gFormatSet = false;
TFormatSettings gFormat;

// Renders a date-time with a strftime pattern in the given locale.
std::string PutTime(TDateTime value, const std::string& pattern, const std::locale& locale) {
  const std::tm tm = General::DateTimeToTm(value);
  std::ostringstream out;
  out.imbue(locale);
  out << std::put_time(&tm, pattern.c_str());
  return out.str();
}

// Fixed-point text of value with the given number of decimals and the user's separator.
std::string FixedText(double value, int decimals, char separator) {
  // 64 characters are ample for FormatScaled: a 64-bit count has at most 20 digits, and at most
  // two decimals are asked for. If to_chars did fail, the text would be empty.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  std::string text(buffer, result.ec == std::errc() ? result.ptr : buffer);
  // to_chars writes '.' whatever the locale, so the separator has to be put in afterwards.
  for (char& c : text)
    if (c == '.') c = separator;
  return text;
}

}  // namespace

TFormatSettings UserFormatSettings() {
  TFormatSettings settings;
  try {
    // An empty name selects the environment's locale; the constructor throws runtime_error when
    // the system does not have it.
    settings.Locale = std::locale("");
  } catch (const std::runtime_error&) {
    settings.Locale = std::locale::classic();
  }
  settings.DecimalSeparator = std::use_facet<std::numpunct<char>>(settings.Locale).decimal_point();
  return settings;
}

// Returns a copy made while the lock is held, so a caller can format with it while another thread
// replaces the settings.
TFormatSettings GetFormatSettings() {
  std::lock_guard<std::mutex> guard(gFormatLock);
  if (!gFormatSet) {
    gFormat = UserFormatSettings();
    gFormatSet = true;
  }
  return gFormat;
}

void SetFormatSettings(const TFormatSettings& value) {
  std::lock_guard<std::mutex> guard(gFormatLock);
  gFormat = value;
  // Without this the first GetFormatSettings would overwrite the given value with the user's own
  // preferences.
  gFormatSet = true;
}

// ---- TCommonSettings ----

void TCommonSettings::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Value("WeekBeginsOn", FWeekBeginsOn);
  v.Value("MonthBeginsOn", FMonthBeginsOn);
  v.Enum("RateDisplay", FRateDisplay, LastMember(TRateDisplay{}));
  v.Enum("RateFormat", FRateFormat, LastMember(TValueFormat{}));
  v.Enum("SizeFormat", FSizeFormat, LastMember(TValueFormat{}));
  v.Value("SimpleData", FSimpleData);
  v.Value("FilterUsed", FFilterUsed);
  v.Value("FilterList", FFilterList);
  v.Value("UserPassword", FUserPassword);
  // This field and the next three are atomics, so the visitor works on plain values through the
  // accessors.
  v.Ordinal("MaxQueueSize", {[this] { return MaxQueueSize(); }, [this](const int32_t& x) { SetMaxQueueSize(x); }});
  v.Boolean("DontQueueACK", {[this] { return DontQueueACK(); }, [this](const bool& x) { SetDontQueueACK(x); }});
  v.Ordinal("FloodThreshold",
            {[this] { return FloodThreshold(); }, [this](const int32_t& x) { SetFloodThreshold(x); }});
  v.Ordinal("FloodPadding", {[this] { return FloodPadding(); }, [this](const int32_t& x) { SetFloodPadding(x); }});
  v.Text("DPIOffString", {[this] { return GetDPIOffString(); }, [this](const std::string& s) { SetDPIOffString(s); }});
  v.Value("EnableWebInfo", FEnableWebInfo);
  v.Value("WebInfoPortNo", FWebInfoPortNo);
  v.Value("WebPageHeader", FWebPageHeader);
  v.Value("WebPageFooter", FWebPageFooter);
  v.Value("WebPageUsage", FWebPageUsage);
  v.Enum("DBKeepRecords", FDBKeepRecords, LastMember(TDBKeepRecords{}));
  v.Value("Email", FEmail);
  v.Value("RecvLabel", FRecvLabel);
  v.Value("SendLabel", FSendLabel);
  v.Value("LimitedPassword", FLimitedPassword);
  v.SetValue("LimitedEnabledSet", FLimitedEnabledSet);
  // The last three properties go through virtual accessors, so a derived class that overrides them
  // supplies the values the visitor sees.
  v.Text("RunTimeDBPath",
         {[this] { return GetRunTimeDBPath(); }, [this](const std::string& s) { SetRunTimeDBPath(s); }});
  v.UInt64("RunTimeDBSize",
           {[this] { return GetRunTimeDBSize(); }, [this](const uint64_t& x) { SetRunTimeDBSize(x); }});
  v.Text("VersionString",
         {[this] { return GetVersionString(); }, [this](const std::string& s) { SetVersionString(s); }});
}

std::string TCommonSettings::GetDPIOffString() const {
  std::string text;
  for (size_t n = 0; n < DPIProtocolCount; ++n) {
    if (!FDPIOffSet[n]) continue;
    // Text is empty only before the first number, which keeps a comma from leading the list.
    if (!text.empty()) text += ',';
    text += std::to_string(n);
  }
  return text;
}

void TCommonSettings::SetDPIOffString(const std::string& text) {
  // The text replaces the whole set: a protocol it does not list is switched on again.
  FDPIOffSet.reset();
  for (const std::string& item : TDelimiter::Split(text)) {
    int32_t n = General::StrToInt(item);
    // The range check must come before set, which throws out_of_range for a bad position.
    // "7,300,35" leaves bits 7 and 35.
    if (n >= 0 && static_cast<size_t>(n) < DPIProtocolCount) FDPIOffSet.set(static_cast<size_t>(n));
  }
}

std::string TCommonSettings::GetVersionString() const { return FVersionString; }
std::string TCommonSettings::GetRunTimeDBPath() const { return FRunTimeDBPath; }
uint64_t TCommonSettings::GetRunTimeDBSize() const { return FRunTimeDBSize; }
void TCommonSettings::SetVersionString(const std::string& value) { FVersionString = value; }
void TCommonSettings::SetRunTimeDBPath(const std::string& value) { FRunTimeDBPath = value; }
void TCommonSettings::SetRunTimeDBSize(uint64_t value) { FRunTimeDBSize = value; }

namespace {

// A display unit: the raw count is divided by Divisor and followed by Name.
struct TUnit {
  uint64_t Divisor;
  const char* Name;
};

// Indexed by TValueFormat; entry 0 (automatic) is never used directly.
const TUnit kByteUnits[] = {{1, ""},
                            {1024ull, "kB"},
                            {1048576ull, "MB"},
                            {1073741824ull, "GB"},
                            {1099511627776ull, "TB"}};
// Steps of 1000, against 1024 for bytes, but in the same order, so one TValueFormat indexes both
// tables.
const TUnit kBitUnits[] = {{1, ""},
                           {1000ull, "kb"},
                           {1000000ull, "Mb"},
                           {1000000000ull, "Gb"},
                           {1000000000000ull, "Tb"}};

// Picks the unit by decimal size for bytes and bits alike, so 1000 bytes already move to kilo and
// show as 0.98 kB. A vfAuto result means the count is too small for a unit.
TValueFormat AutoFormat(uint64_t count) {
  if (count < 1000ull) return TValueFormat::vfAuto;
  if (count < 1000000ull) return TValueFormat::vfKilo;
  if (count < 1000000000ull) return TValueFormat::vfMega;
  if (count < 1000000000000ull) return TValueFormat::vfGiga;
  return TValueFormat::vfTera;
}

// Shared by the byte and the bit forms; noun names a count below 1000 in automatic format.
std::string FormatScaled(uint64_t count, TValueFormat format, bool simple, const TUnit* units, const char* noun) {
  // Simple data is the bare number, with no unit or separator, whatever format was asked for.
  if (simple) return std::to_string(count);
  if (format == TValueFormat::vfAuto) {
    format = AutoFormat(count);
    // Still automatic means below 1000, so the cast to a signed count cannot overflow and the
    // table's entry 0 is not reached.
    if (format == TValueFormat::vfAuto) return FormatCount(static_cast<int64_t>(count), noun);
  }
  // The enum value is the table index, so a new TValueFormat member needs an entry in both tables.
  const TUnit& unit = units[static_cast<size_t>(format)];
  double value = static_cast<double>(count) / static_cast<double>(unit.Divisor);
  bool fractional = value != std::floor(value);
  // Gives roughly three significant digits, and none after the separator for whole values: with
  // '.' as separator, 1536 bytes give "1.50 kB", 15872 give "15.5 kB", 153856 (150.25) give "150
  // kB" and 2048 give "2 kB".
  int decimals = fractional && value < 10 ? 2 : fractional && value < 100 ? 1 : 0;
  return FixedText(value, decimals, GetFormatSettings().DecimalSeparator) + " " + unit.Name;
}

}  // namespace

std::string TCommonSettings::FormatBytes(uint64_t count, TValueFormat format) const {
  return FormatScaled(count, format, FSimpleData, kByteUnits, "byte");
}

std::string TCommonSettings::FormatBits(uint64_t count, TValueFormat format) const {
  return FormatScaled(count, format, FSimpleData, kBitUnits, "bit");
}

std::string TCommonSettings::FormatSize(uint64_t bytes) const { return FormatBytes(bytes, FSizeFormat); }

std::string TCommonSettings::FormatThreshold(const TVolumeThreshold& threshold) const {
  auto in = static_cast<uint64_t>(threshold.InBytes());
  if (!threshold.IsAsymmetric()) return FormatSize(in);
  return FormatSize(in) + " : " + FormatSize(static_cast<uint64_t>(threshold.OutBytes()));
}

std::string TCommonSettings::FormatRate(const TRuleRateValue& rate) const {
  // These states have words instead of numbers, so they leave before a unit or "/s" is added.
  if (rate.IsUnlimited() || rate.IsBlocked() || rate.IsSuspended()) return rate.GetAsString();
  auto direction = [this](int32_t value) {
    // Sign-extended like any 32-bit value widened to 64 bits.
    uint64_t bytes = static_cast<uint64_t>(static_cast<int64_t>(value));
    // Converted to bits before scaling, so the unit is chosen from the bit count: 125000 bytes
    // become 1000000 bits and, in automatic format, "1 Mb".
    if (FRateDisplay == TRateDisplay::rdBitsPerSec) return FormatBits(bytes * 8, FRateFormat);
    return FormatBytes(bytes, FRateFormat);
  };
  std::string text = direction(rate.In());
  if (rate.IsAsymmetric()) text += " : " + direction(rate.Out());
  // Added once, after both directions, as in "1 Mb : 2 Mb/s"; simple data stays numeric.
  if (!FSimpleData) text += "/s";
  return text;
}

namespace {

// "Today", "Yesterday" or "Tomorrow" for a day next to today, otherwise nullptr.
const char* NearDayName(TDateTime value) {
  // DateOf drops the time of day, so a value one minute before last midnight still gives -1 and
  // counts as yesterday.
  const double offset = General::DateOf(value) - General::Today();
  if (offset == 0) return "Today";
  if (offset == -1) return "Yesterday";
  if (offset == 1) return "Tomorrow";
  return nullptr;
}

}  // namespace

std::string TCommonSettings::FormatDateTime(TDateTime value) const {
  if (value == 0) return "None";
  TFormatSettings format = GetFormatSettings();
  std::string time = PutTime(value, format.ShortTimeFormat, format.Locale);
  // Simple data skips the day names and always gets the date. The parentheses build a std::string
  // first; without them two character pointers would be added, which does not compile.
  if (const char* day = FSimpleData ? nullptr : NearDayName(value)) return day + (" " + time);
  return PutTime(value, format.ShortDateFormat, format.Locale) + " " + time;
}

std::string TCommonSettings::FormatDate(TDate value) const {
  if (value == 0) return "None";
  if (const char* day = FSimpleData ? nullptr : NearDayName(value)) return day;
  // Fetched only after the early returns, since each call takes the lock and copies the settings.
  TFormatSettings format = GetFormatSettings();
  return PutTime(value, format.ShortDateFormat, format.Locale);
}

}  // namespace Common
