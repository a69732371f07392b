#pragma once
// The engine-wide settings record, fetched, edited and sent back whole by the console, with its
// mail settings and local-network filter, and the display formatters both programs show rates,
// volumes and dates with.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <locale>
#include <string>

#include "common/Remoting.h"
#include "general/IPUtil.h"

namespace Common {

class TVolumeThreshold;
class TRuleRateValue;

enum class TRateDisplay : uint8_t { rdBytesPerSec, rdBitsPerSec };
enum class TValueFormat : uint8_t { vfAuto, vfKilo, vfMega, vfGiga, vfTera };
enum class TDBKeepRecords : uint8_t {
  krOneWeek,
  krOneMonth,
  krThreeMonths,
  krSixMonths,
  krOneYear,
  krIndefinitely,
  krOneDay
};
enum class TLimitedEnabled : uint8_t {
  leRuleAdd,
  leRuleEdit,
  leRuleRemove,
  leRuleReset,
  leRuleMove,
  leQuotaAdd,
  leQuotaEdit,
  leQuotaRemove,
  leQuotaBoost,
  leViewQuotaManager,
  leViewReportGlobal,
  leViewReportLive,
  leViewEventLog
};
// The bounds of checked conversions from stored ordinals.
constexpr TRateDisplay LastMember(TRateDisplay) { return TRateDisplay::rdBitsPerSec; }
constexpr TValueFormat LastMember(TValueFormat) { return TValueFormat::vfTera; }
constexpr TDBKeepRecords LastMember(TDBKeepRecords) { return TDBKeepRecords::krOneDay; }
constexpr TLimitedEnabled LastMember(TLimitedEnabled) { return TLimitedEnabled::leViewEventLog; }

// Bit n stands for the member at position n.
using TLimitedEnabledSet = uint16_t;
constexpr TLimitedEnabledSet LimitedEnabledBit(TLimitedEnabled member) {
  return static_cast<TLimitedEnabledSet>(1u << static_cast<unsigned>(member));
}

class TEmailSettings : public TRemotable {
public:
  enum class TAuthType : uint8_t { atNone, atAuth, atSASL };
  enum class TConnType : uint8_t { ctRegular, ctStartTLS, ctTLS };

  void Describe(TPropertyVisitor& v) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  // A host, or a host, ":" and a port. An IPv6 address with a port is written in brackets
  // ("[2001:db8::25]:587"); one without brackets is a host alone.
  const std::string& ServName() const { return FServName; }
  void SetServName(const std::string& value) { FServName = value; }
  const std::string& FromAddr() const { return FFromAddr; }
  void SetFromAddr(const std::string& value) { FFromAddr = value; }
  const std::string& FromName() const { return FFromName; }
  void SetFromName(const std::string& value) { FFromName = value; }
  TAuthType AuthType() const { return FAuthType; }
  void SetAuthType(TAuthType value) { FAuthType = value; }
  const std::string& AuthUser() const { return FAuthUser; }
  void SetAuthUser(const std::string& value) { FAuthUser = value; }
  const std::string& AuthPass() const { return FAuthPass; }
  void SetAuthPass(const std::string& value) { FAuthPass = value; }
  TConnType ConnType() const { return FConnType; }
  void SetConnType(TConnType value) { FConnType = value; }

  // Without the brackets of an IPv6 address.
  std::string GetServerHost() const;
  // 25 when ServName names no port; a port that is not a number, or brackets that are not closed
  // or followed by something other than ":" and a port, raise EConvertError.
  uint16_t GetServerPort() const;

protected:
  bool FEnabled = false;
  std::string FServName;
  std::string FFromAddr;
  std::string FFromName;
  TAuthType FAuthType = TAuthType::atNone;
  std::string FAuthUser;
  std::string FAuthPass;
  TConnType FConnType = TConnType::ctRegular;
};

constexpr TEmailSettings::TAuthType LastMember(TEmailSettings::TAuthType) { return TEmailSettings::TAuthType::atSASL; }
constexpr TEmailSettings::TConnType LastMember(TEmailSettings::TConnType) { return TEmailSettings::TConnType::ctTLS; }

// One range of the local network: first and last address.
class TFilterItem : public TRemotable {
public:
  void Describe(TPropertyVisitor& v) override;

  // "first-last".
  std::string GetAsString() const;
  void SetAsString(const std::string& text);
  const General::TIPAddr& First() const { return FFirst; }
  const General::TIPAddr& Last() const { return FLast; }

protected:
  General::TIPAddr FFirst{};
  General::TIPAddr FLast{};
};

class TFilterList : public TRemotableList<TFilterItem> {
public:
  // Appends a range from text unless an item already has exactly that text.
  void AddUnique(const std::string& text);
};

// The user's regional display preferences.
struct TFormatSettings {
  char DecimalSeparator = '.';
  // strftime patterns, rendered with Locale.
  std::string ShortDateFormat = "%x";
  std::string ShortTimeFormat = "%H:%M";
  std::locale Locale = std::locale::classic();
};

// The preferences of the process's environment locale (the classic one where it has none).
TFormatSettings UserFormatSettings();
// What the formatters use: the user's unless replaced.
TFormatSettings GetFormatSettings();
void SetFormatSettings(const TFormatSettings& value);

class TCommonSettings : public TRemotable {
public:
  // Protocol numbers of the inspection engine that can be switched off.
  static constexpr size_t DPIProtocolCount = 248;
  using TDPIProtocolSet = std::bitset<DPIProtocolCount>;

  void Describe(TPropertyVisitor& v) override;

  // 1 = Monday .. 7 = Sunday.
  uint8_t WeekBeginsOn() const { return FWeekBeginsOn; }
  void SetWeekBeginsOn(uint8_t value) { FWeekBeginsOn = value; }
  // 1..31.
  uint8_t MonthBeginsOn() const { return FMonthBeginsOn; }
  void SetMonthBeginsOn(uint8_t value) { FMonthBeginsOn = value; }
  TRateDisplay RateDisplay() const { return FRateDisplay; }
  void SetRateDisplay(TRateDisplay value) { FRateDisplay = value; }
  TValueFormat RateFormat() const { return FRateFormat; }
  void SetRateFormat(TValueFormat value) { FRateFormat = value; }
  TValueFormat SizeFormat() const { return FSizeFormat; }
  void SetSizeFormat(TValueFormat value) { FSizeFormat = value; }
  bool SimpleData() const { return FSimpleData; }
  void SetSimpleData(bool value) { FSimpleData = value; }
  bool FilterUsed() const { return FFilterUsed; }
  void SetFilterUsed(bool value) { FFilterUsed = value; }
  TFilterList& FilterList() { return FFilterList; }
  const TFilterList& FilterList() const { return FFilterList; }
  const std::string& UserPassword() const { return FUserPassword; }
  void SetUserPassword(const std::string& value) { FUserPassword = value; }
  // The packet threads read these four without the settings lock.
  int32_t MaxQueueSize() const { return FMaxQueueSize.load(std::memory_order_relaxed); }
  void SetMaxQueueSize(int32_t value) { FMaxQueueSize.store(value, std::memory_order_relaxed); }
  bool DontQueueACK() const { return FDontQueueACK.load(std::memory_order_relaxed); }
  void SetDontQueueACK(bool value) { FDontQueueACK.store(value, std::memory_order_relaxed); }
  int32_t FloodThreshold() const { return FFloodThreshold.load(std::memory_order_relaxed); }
  void SetFloodThreshold(int32_t value) { FFloodThreshold.store(value, std::memory_order_relaxed); }
  int32_t FloodPadding() const { return FFloodPadding.load(std::memory_order_relaxed); }
  void SetFloodPadding(int32_t value) { FFloodPadding.store(value, std::memory_order_relaxed); }
  // The inactive inspection protocols as ascending comma text (7,35,91).
  std::string GetDPIOffString() const;
  // Numbers outside 0..247 are ignored; a non-numeric item raises EConvertError and keeps the
  // numbers before it.
  void SetDPIOffString(const std::string& text);
  const TDPIProtocolSet& DPIOffSet() const { return FDPIOffSet; }
  void SetDPIOffSet(const TDPIProtocolSet& value) { FDPIOffSet = value; }
  bool EnableWebInfo() const { return FEnableWebInfo; }
  void SetEnableWebInfo(bool value) { FEnableWebInfo = value; }
  uint16_t WebInfoPortNo() const { return FWebInfoPortNo; }
  void SetWebInfoPortNo(uint16_t value) { FWebInfoPortNo = value; }
  TStringList& WebPageHeader() { return FWebPageHeader; }
  const TStringList& WebPageHeader() const { return FWebPageHeader; }
  TStringList& WebPageFooter() { return FWebPageFooter; }
  const TStringList& WebPageFooter() const { return FWebPageFooter; }
  TStringList& WebPageUsage() { return FWebPageUsage; }
  const TStringList& WebPageUsage() const { return FWebPageUsage; }
  TDBKeepRecords DBKeepRecords() const { return FDBKeepRecords; }
  void SetDBKeepRecords(TDBKeepRecords value) { FDBKeepRecords = value; }
  TEmailSettings& Email() { return FEmail; }
  const TEmailSettings& Email() const { return FEmail; }
  const std::string& RecvLabel() const { return FRecvLabel; }
  void SetRecvLabel(const std::string& value) { FRecvLabel = value; }
  const std::string& SendLabel() const { return FSendLabel; }
  void SetSendLabel(const std::string& value) { FSendLabel = value; }
  const std::string& LimitedPassword() const { return FLimitedPassword; }
  void SetLimitedPassword(const std::string& value) { FLimitedPassword = value; }
  TLimitedEnabledSet LimitedEnabledSet() const { return FLimitedEnabledSet; }
  void SetLimitedEnabledSet(TLimitedEnabledSet value) { FLimitedEnabledSet = value; }

  // The engine reports live values; the base keeps what was set (what the engine sent).
  virtual std::string GetVersionString() const;
  virtual std::string GetRunTimeDBPath() const;
  virtual uint64_t GetRunTimeDBSize() const;
  virtual void SetVersionString(const std::string& value);
  virtual void SetRunTimeDBPath(const std::string& value);
  virtual void SetRunTimeDBSize(uint64_t value);

  // ---- display formats ----
  std::string FormatBytes(uint64_t count, TValueFormat format) const;
  std::string FormatBits(uint64_t count, TValueFormat format) const;
  std::string FormatSize(uint64_t bytes) const;
  // A megabyte pair: one size, or "in : out" when they differ.
  std::string FormatThreshold(const TVolumeThreshold& threshold) const;
  // "Unlimited", "Blocked", "Suspended", or the rate per direction with "/s".
  std::string FormatRate(const TRuleRateValue& rate) const;
  // "None" for 0; "Today 14:05", "Yesterday ..." and "Tomorrow ..." near today; else the short
  // date and time.
  std::string FormatDateTime(TDateTime value) const;
  std::string FormatDate(TDate value) const;

protected:
  uint8_t FWeekBeginsOn = 0;
  uint8_t FMonthBeginsOn = 0;
  TRateDisplay FRateDisplay = TRateDisplay::rdBytesPerSec;
  TValueFormat FRateFormat = TValueFormat::vfAuto;
  TValueFormat FSizeFormat = TValueFormat::vfAuto;
  bool FSimpleData = false;
  bool FFilterUsed = false;
  TFilterList FFilterList;
  std::string FUserPassword;
  std::atomic<int32_t> FMaxQueueSize{0};
  std::atomic<bool> FDontQueueACK{false};
  std::atomic<int32_t> FFloodThreshold{0};
  std::atomic<int32_t> FFloodPadding{0};
  TDPIProtocolSet FDPIOffSet;
  bool FEnableWebInfo = false;
  uint16_t FWebInfoPortNo = 0;
  TStringList FWebPageHeader;
  TStringList FWebPageFooter;
  TStringList FWebPageUsage;
  TDBKeepRecords FDBKeepRecords = TDBKeepRecords::krOneWeek;
  TEmailSettings FEmail;
  std::string FRecvLabel;
  std::string FSendLabel;
  std::string FLimitedPassword;
  TLimitedEnabledSet FLimitedEnabledSet = 0;
  std::string FRunTimeDBPath;
  uint64_t FRunTimeDBSize = 0;
  std::string FVersionString;
};

}  // namespace Common
