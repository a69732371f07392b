#pragma once
// The shaping rule as engine and console both hold it: the rule with its conditions and actions,
// the per-address stream with its rate history, and the live-usage row. The published properties,
// in the order Describe() declares them, are the records' XML form; the engine's table mapping
// reads the same values through the accessors.

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/DomainName.h"
#include "common/Remoting.h"
#include "common/Types.h"
#include "general/IPUtil.h"

namespace Common {

using General::THWAddr;
using General::TIPAddr;

// ---- enumerations (stored and sent as the member's position) ----

enum class TRuleDirection : uint8_t { rdAny, rdIn, rdOut };
enum class TRuleProtocol : uint8_t {
  rpAny,
  rpIPv4Based,
  rpIPv4TCP,
  rpIPv4UDP,
  rpIPv4TCPUDP,
  rpIPv4AHESP,
  rpIPv4ICMP,
  rpIPv4GRE,
  rpIPv6Based,
  rpIPv6TCP,
  rpIPv6UDP,
  rpIPv6TCPUDP,
  rpIPv6AHESP,
  rpIPv6ICMP,
  rpIPv6GRE,
  rpPPPPoE,
  rpARP
};
// rtValue: the rule's own rate; rtQuota: the rate comes from the quota QuotaID.
enum class TRuleRateType : uint8_t { rtValue, rtQuota };
// rtNone: all connections share the limit and quota; the others keep one stream per address.
enum class TRuleTracking : uint8_t { rtNone, rtSrcIPAddr, rtDstIPAddr, rtSrcHWAddr, rtDstHWAddr };
enum class TRuleValidityType : uint8_t { vtAlways, vtBefore, vtAfter, vtMonthly };
enum class TRuleAddrType : uint8_t {
  atAny,
  atLocalHost,
  atSingleIPv4,
  atSingleIPv6,
  atRangeIPv4,
  atRangeIPv6,
  atSingleHW,
  atGroup,
  atDomainName
};
enum class TRulePortType : uint8_t { ptAny, ptSpecific };
enum class TRuleHWAddrMatchKind : uint8_t { mkNoHWAddr, mkEnabled };
// mkDiffServ: ToS/DSCP byte; mkHopLimit: TTL/hop limit; mkProtocol: protocol/next header.
enum class TRuleIPHeadMatchKind : uint8_t { mkNoIPHead, mkDiffServ, mkHopLimit, mkProtocol };
enum class TCommonRuleStreamAddrType : uint8_t { atIPAddr, atHWAddr };

// The last member of each enumeration above; the bound of every checked conversion.
constexpr TRuleDirection LastMember(TRuleDirection) { return TRuleDirection::rdOut; }
constexpr TRuleProtocol LastMember(TRuleProtocol) { return TRuleProtocol::rpARP; }
constexpr TRuleRateType LastMember(TRuleRateType) { return TRuleRateType::rtQuota; }
constexpr TRuleTracking LastMember(TRuleTracking) { return TRuleTracking::rtDstHWAddr; }
constexpr TRuleValidityType LastMember(TRuleValidityType) { return TRuleValidityType::vtMonthly; }
constexpr TRuleAddrType LastMember(TRuleAddrType) { return TRuleAddrType::atDomainName; }
constexpr TRulePortType LastMember(TRulePortType) { return TRulePortType::ptSpecific; }
constexpr TRuleHWAddrMatchKind LastMember(TRuleHWAddrMatchKind) { return TRuleHWAddrMatchKind::mkEnabled; }
constexpr TRuleIPHeadMatchKind LastMember(TRuleIPHeadMatchKind) { return TRuleIPHeadMatchKind::mkProtocol; }
constexpr TCommonRuleStreamAddrType LastMember(TCommonRuleStreamAddrType) {
  return TCommonRuleStreamAddrType::atHWAddr;
}

// "Both", "Incoming", "Outgoing".
std::string RuleDirectionToString(TRuleDirection direction);

// ---- conditions ----

// A condition that can be turned around: it matches when the address or port does NOT match.
class TInvertible : public TRemotable {
public:
  void Describe(TPropertyVisitor& v) override;
  bool Inverted() const { return FInverted; }
  void SetInverted(bool value) { FInverted = value; }
  // "Not " when inverted, otherwise empty; the display texts of the conditions start with it.
  virtual std::string ToString() const;

protected:
  bool FInverted = false;
};

// One address condition. Only the value that AddrType names applies; the others are kept as they
// are, so a group ID or domain name survives a change of type.
class TRuleAddr : public TInvertible {
public:
  // Gives a group's name for its ID (set by the console for display).
  using TGroupNameEvent = std::function<std::string(uint32_t groupID)>;

  void Describe(TPropertyVisitor& v) override;

  TRuleAddrType AddrType() const { return FAddrType; }
  void SetAddrType(TRuleAddrType value) { FAddrType = value; }
  // The held value as text, by AddrType: address, "first,last", 12 hex digits, group ID or name.
  std::string AsString() const;
  // Parses the text by the current AddrType. A range that is not exactly two items leaves both
  // ends zero without an error; the address family comes from the text, not from the type.
  void SetAsString(const std::string& text);

  const TIPAddr& GetIPAddr() const { return FIPAddr; }
  const TIPAddr& GetRangeStart() const { return FIPAddr; }
  const TIPAddr& GetRangeEnd() const { return FRangeEnd; }
  const THWAddr& GetHWAddr() const { return FHWAddr; }
  uint32_t GetGroupID() const { return FGroupID; }
  const TDomainName& GetDomainName() const { return FDomainName; }

  const TGroupNameEvent& OnGroupName() const { return FOnGroupName; }
  void SetOnGroupName(TGroupNameEvent value) { FOnGroupName = std::move(value); }

  // The display text: "Any", "local host", the address, "first - last", the MAC with ":",
  // the group's name ("Group" without a name source) or the domain name.
  std::string ToString() const override;

protected:
  TRuleAddrType FAddrType = TRuleAddrType::atAny;
  TIPAddr FIPAddr{};  // single address or range start
  TIPAddr FRangeEnd{};
  THWAddr FHWAddr{};
  uint32_t FGroupID = 0;
  TDomainName FDomainName;
  TGroupNameEvent FOnGroupName;
};

// One port condition: its type and a sorted list of distinct ports, ranges held expanded so that
// matching is one binary search.
class TRulePort : public TInvertible {
public:
  using TPortList = std::vector<uint16_t>;

  void Describe(TPropertyVisitor& v) override;

  TRulePortType PortType() const { return FPortType; }
  // Also empties the port list: a loaded port text is added after its type cleared the list.
  void SetPortType(TRulePortType value);
  const TPortList& Ports() const { return FPorts; }

  // Empty for ptAny; otherwise the ports with every run written as "first-last" (21,80,8000-8080).
  std::string AsString() const;
  // Adds the ports of the text to the list (ignored for ptAny). Numbers outside 0..65535 and
  // reversed ranges raise ESoftException; the items before the failing one stay added.
  void SetAsString(const std::string& text);

  // "Any" or the port text with ", " between items, after the inversion prefix.
  std::string ToString() const override;

protected:
  TRulePortType FPortType = TRulePortType::ptAny;
  TPortList FPorts;
};

// A rate pair in bytes per second. 0 is unlimited, -1 blocked, -2 suspended (the rule is skipped);
// the special values are always set on both directions and only In is tested.
class TRuleRateValue : public TIOValuePair {
public:
  static constexpr int32_t Unlimited = 0;
  static constexpr int32_t Blocked = -1;
  static constexpr int32_t Suspended = -2;

  std::string GetAsString() const override;
  void SetAsString(const std::string& text) override;

  bool IsUnlimited() const { return In() == Unlimited; }
  bool IsBlocked() const { return In() == Blocked; }
  bool IsSuspended() const { return In() == Suspended; }
};

// One of a rule's three penalties (time, size, connection).
class TRulePenalty : public TRemotable {
public:
  void Describe(TPropertyVisitor& v) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  uint32_t Threshold() const { return FThreshold; }
  void SetThreshold(uint32_t value) { FThreshold = value; }
  // Percent of the rate to reduce to.
  uint32_t Reduction() const { return FReduction; }
  void SetReduction(uint32_t value) { FReduction = value; }

protected:
  bool FEnabled = false;
  uint32_t FThreshold = 0;
  uint32_t FReduction = 0;
};

// Throttles everything to Reduction percent for Duration seconds once traffic of one of the
// categories in DPIMask is seen. Enabled when DPIMask is not 0.
class TWideThrottle : public TRemotable {
public:
  void Describe(TPropertyVisitor& v) override;

  uint32_t DPIMask() const { return FDPIMask; }
  void SetDPIMask(uint32_t value) { FDPIMask = value; }
  uint32_t Reduction() const { return FReduction; }
  void SetReduction(uint32_t value) { FReduction = value; }
  uint32_t Duration() const { return FDuration; }
  void SetDuration(uint32_t value) { FDuration = value; }

  bool IsEnabled() const { return FDPIMask != 0; }
  // "P2P/Streaming throttle to 20% for 30s"; empty when not enabled.
  std::string ToString() const;

protected:
  uint32_t FDPIMask = 0;
  uint32_t FReduction = 0;
  uint32_t FDuration = 0;
};

// An extra header condition of kind K comparing a value of the frame with Value.
template <class K, class V>
class TRuleExtraMatch : public TRemotable {
public:
  K Kind() const { return FKind; }
  void SetKind(K value) { FKind = value; }
  const V& Value() const { return FValue; }
  void SetValue(const V& value) { FValue = value; }

  virtual bool Matches(const V& packetValue) const = 0;

protected:
  K FKind{};
  V FValue{};
};

// Matches a frame's MAC address; the value travels as 12 hexadecimal digits.
class TRuleHWAddrMatch : public TRuleExtraMatch<TRuleHWAddrMatchKind, THWAddr> {
public:
  void Describe(TPropertyVisitor& v) override;
  bool Matches(const THWAddr& packetValue) const override;
  // "MAC = 001122AABBCC" when enabled, otherwise empty.
  std::string ToString() const;
};

// Matches one byte of the IP header (DSCP, TTL or protocol).
class TRuleIPHeadMatch : public TRuleExtraMatch<TRuleIPHeadMatchKind, uint8_t> {
public:
  void Describe(TPropertyVisitor& v) override;
  bool Matches(const uint8_t& packetValue) const override;
  // "ToS/DSCP = 46", "TTL/HopLimit = 64", "Proto/NextHeader = 6"; empty for mkNoIPHead.
  std::string ToString() const;
};

// ---- the rule ----

class TCommonRuleItem : public TManagedItem {
public:
  // ValidityDate starts as today at midnight; everything else 0, False or empty.
  TCommonRuleItem();

  void Describe(TPropertyVisitor& v) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  bool Scheduled() const { return FScheduled; }
  void SetScheduled(bool value) { FScheduled = value; }
  bool Mapped() const { return FMapped; }
  void SetMapped(bool value) { FMapped = value; }
  TRuleDirection Direction() const { return FDirection; }
  void SetDirection(TRuleDirection value) { FDirection = value; }
  TRuleProtocol Protocol() const { return FProtocol; }
  void SetProtocol(TRuleProtocol value) { FProtocol = value; }
  TRuleRateType RateType() const { return FRateType; }
  void SetRateType(TRuleRateType value) { FRateType = value; }
  bool Combined() const { return FCombined; }
  void SetCombined(bool value) { FCombined = value; }
  // 0 for all adapters.
  uint32_t AdapterID() const { return FAdapterID; }
  void SetAdapterID(uint32_t value) { FAdapterID = value; }

  TRuleAddr& SrcAddr() { return FSrcAddr; }
  const TRuleAddr& SrcAddr() const { return FSrcAddr; }
  void SetSrcAddr(const TRuleAddr& value) { FSrcAddr.Assign(value); }
  TRuleAddr& DstAddr() { return FDstAddr; }
  const TRuleAddr& DstAddr() const { return FDstAddr; }
  void SetDstAddr(const TRuleAddr& value) { FDstAddr.Assign(value); }
  TRulePort& SrcPort() { return FSrcPort; }
  const TRulePort& SrcPort() const { return FSrcPort; }
  void SetSrcPort(const TRulePort& value) { FSrcPort.Assign(value); }
  TRulePort& DstPort() { return FDstPort; }
  const TRulePort& DstPort() const { return FDstPort; }
  void SetDstPort(const TRulePort& value) { FDstPort.Assign(value); }

  uint32_t QuotaID() const { return FQuotaID; }
  void SetQuotaID(uint32_t value) { FQuotaID = value; }
  uint32_t ScheduleID() const { return FScheduleID; }
  void SetScheduleID(uint32_t value) { FScheduleID = value; }
  uint32_t MappingID() const { return FMappingID; }
  void SetMappingID(uint32_t value) { FMappingID = value; }
  TRulePort& MappingPort() { return FMappingPort; }
  const TRulePort& MappingPort() const { return FMappingPort; }
  void SetMappingPort(const TRulePort& value) { FMappingPort.Assign(value); }
  TRuleRateValue& RateValue() { return FRateValue; }
  const TRuleRateValue& RateValue() const { return FRateValue; }
  void SetRateValue(const TRuleRateValue& value) { FRateValue.Assign(value); }
  TRuleTracking Tracking() const { return FTracking; }
  void SetTracking(TRuleTracking value) { FTracking = value; }
  TRuleHWAddrMatch& HWAddrMatch() { return FHWAddrMatch; }
  const TRuleHWAddrMatch& HWAddrMatch() const { return FHWAddrMatch; }
  void SetHWAddrMatch(const TRuleHWAddrMatch& value) { FHWAddrMatch.Assign(value); }
  TRuleIPHeadMatch& IPHeadMatch() { return FIPHeadMatch; }
  const TRuleIPHeadMatch& IPHeadMatch() const { return FIPHeadMatch; }
  void SetIPHeadMatch(const TRuleIPHeadMatch& value) { FIPHeadMatch.Assign(value); }
  // Traffic categories the rule matches; 0 = no inspection condition.
  uint32_t DPIMask() const { return FDPIMask; }
  void SetDPIMask(uint32_t value) { FDPIMask = value; }
  TRulePenalty& TimePenalty() { return FTimePenalty; }
  const TRulePenalty& TimePenalty() const { return FTimePenalty; }
  void SetTimePenalty(const TRulePenalty& value) { FTimePenalty.Assign(value); }
  TRulePenalty& SizePenalty() { return FSizePenalty; }
  const TRulePenalty& SizePenalty() const { return FSizePenalty; }
  void SetSizePenalty(const TRulePenalty& value) { FSizePenalty.Assign(value); }
  TRulePenalty& ConnPenalty() { return FConnPenalty; }
  const TRulePenalty& ConnPenalty() const { return FConnPenalty; }
  void SetConnPenalty(const TRulePenalty& value) { FConnPenalty.Assign(value); }
  TWideThrottle& WideThrottle() { return FWideThrottle; }
  const TWideThrottle& WideThrottle() const { return FWideThrottle; }
  void SetWideThrottle(const TWideThrottle& value) { FWideThrottle.Assign(value); }
  bool FloodPenalty() const { return FFloodPenalty; }
  void SetFloodPenalty(bool value) { FFloodPenalty = value; }
  const std::string& UserPassword() const { return FUserPassword; }
  void SetUserPassword(const std::string& value) { FUserPassword = value; }
  // Notification recipients, comma-separated.
  const std::string& UserEmail() const { return FUserEmail; }
  void SetUserEmail(const std::string& value) { FUserEmail = value; }
  TRemotableIdentifierList& Notifications() { return FNotifications; }
  const TRemotableIdentifierList& Notifications() const { return FNotifications; }
  void SetNotifications(const TRemotableIdentifierList& value) { FNotifications.Assign(value); }
  TRuleValidityType ValidityType() const { return FValidityType; }
  void SetValidityType(TRuleValidityType value) { FValidityType = value; }
  // The date and time of vtBefore/vtAfter; for vtMonthly the day of the month (1..31) itself.
  TDateTime ValidityDate() const { return FValidityDate; }
  void SetValidityDate(TDateTime value) { FValidityDate = value; }

protected:
  bool FEnabled = false;
  bool FScheduled = false;
  bool FMapped = false;
  TRuleDirection FDirection = TRuleDirection::rdAny;
  TRuleProtocol FProtocol = TRuleProtocol::rpAny;
  TRuleRateType FRateType = TRuleRateType::rtValue;
  bool FCombined = false;
  uint32_t FAdapterID = 0;
  TRuleAddr FSrcAddr;
  TRuleAddr FDstAddr;
  TRulePort FSrcPort;
  TRulePort FDstPort;
  uint32_t FQuotaID = 0;
  uint32_t FScheduleID = 0;
  uint32_t FMappingID = 0;
  TRulePort FMappingPort;
  TRuleRateValue FRateValue;
  TRuleTracking FTracking = TRuleTracking::rtNone;
  TRuleHWAddrMatch FHWAddrMatch;
  TRuleIPHeadMatch FIPHeadMatch;
  uint32_t FDPIMask = 0;
  TRulePenalty FTimePenalty;
  TRulePenalty FSizePenalty;
  TRulePenalty FConnPenalty;
  TWideThrottle FWideThrottle;
  bool FFloodPenalty = false;
  std::string FUserPassword;
  std::string FUserEmail;
  TRemotableIdentifierList FNotifications;
  TRuleValidityType FValidityType = TRuleValidityType::vtAlways;
  TDateTime FValidityDate = 0;
};

// ---- streams and live usage ----

// The recent rate history of one direction: 30 samples, oldest first.
class TCommonRealTimeSamples : public TRemotable {
public:
  static constexpr int SampleCount = 30;
  using TSamples = std::array<int64_t, SampleCount>;

  void Describe(TPropertyVisitor& v) override;

  const TSamples& Samples() const { return FSamples; }
  TSamples& Samples() { return FSamples; }

  // The samples from the first non-zero one on, joined by ","; all zero gives empty text.
  std::string AsString() const;
  // The values fill the newest end; the samples before them become 0. Of more than 30 values
  // the last 30 are kept. A value that is not a number raises EConvertError and changes nothing.
  void SetAsString(const std::string& text);

  // All samples 0.
  virtual void Reset();
  // The sum of the samples divided by their count (integer division).
  int64_t GetAverage() const;

protected:
  TSamples FSamples{};
};

// Makes the sample objects of a stream or live-usage row; each program passes its own class.
using TSamplesClass = std::unique_ptr<TCommonRealTimeSamples> (*)();
template <class T>
std::unique_ptr<TCommonRealTimeSamples> NewSamples() {
  return std::make_unique<T>();
}

// One tracked address of a rule with its counters and rate history. Keyed in its rule's stream
// list by the hash of its address.
class TCommonRuleStreamItem : public TIdentifiedItem, public IHashable {
public:
  // The sample class is a constructor argument rather than a virtual: the samples must exist
  // before a derived class's constructor runs. SinceDate starts as today.
  explicit TCommonRuleStreamItem(TSamplesClass samplesClass = &NewSamples<TCommonRealTimeSamples>);
  TCommonRuleStreamItem(const TIPAddr& addr, TSamplesClass samplesClass = &NewSamples<TCommonRealTimeSamples>);
  TCommonRuleStreamItem(const THWAddr& addr, TSamplesClass samplesClass = &NewSamples<TCommonRealTimeSamples>);

  void Describe(TPropertyVisitor& v) override;

  TCommonRuleStreamAddrType AddrType() const { return FAddrType; }
  void SetAddrType(TCommonRuleStreamAddrType value) { FAddrType = value; }
  // IP text for atIPAddr, 12 hexadecimal digits for atHWAddr.
  std::string AddrData() const;
  // Parses the text by the current AddrType.
  void SetAddrData(const std::string& text);
  const TIPAddr& IPAddr() const { return FIPAddr; }
  const THWAddr& HWAddr() const { return FHWAddr; }

  uint64_t RecvBytes() const { return FRecvBytes; }
  void SetRecvBytes(uint64_t value) { FRecvBytes = value; }
  uint64_t SendBytes() const { return FSendBytes; }
  void SetSendBytes(uint64_t value) { FSendBytes = value; }
  TRuleRateValue& RateValue() { return FRateValue; }
  const TRuleRateValue& RateValue() const { return FRateValue; }
  void SetRateValue(const TRuleRateValue& value) { FRateValue.Assign(value); }
  TDate SinceDate() const { return FSinceDate; }
  void SetSinceDate(TDate value) { FSinceDate = value; }
  TDate LastActive() const { return FLastActive; }
  void SetLastActive(TDate value) { FLastActive = value; }
  TCommonRealTimeSamples& RecvSamples() { return *FRecvSamples; }
  const TCommonRealTimeSamples& RecvSamples() const { return *FRecvSamples; }
  TCommonRealTimeSamples& SendSamples() { return *FSendSamples; }
  const TCommonRealTimeSamples& SendSamples() const { return *FSendSamples; }
  // Quota used, in percent.
  uint32_t QuotaUsage() const { return FQuotaUsage; }
  void SetQuotaUsage(uint32_t value) { FQuotaUsage = value; }
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& value) { FHostName = value; }

  // The hash of the 20-byte IP address or of the 6-byte MAC: the stream's key in its rule.
  uint32_t GetHash() const override;
  uint64_t GetTotalBytes() const { return FRecvBytes + FSendBytes; }
  // Clears both histories and counters and starts counting again today.
  virtual void Reset();
  // The rule's shared stream: an IP stream whose address is all zero.
  bool IsNullAddr() const;
  // "---" for the shared stream, otherwise AddrData.
  std::string ToString() const;

protected:
  TCommonRuleStreamAddrType FAddrType = TCommonRuleStreamAddrType::atIPAddr;
  TIPAddr FIPAddr{};
  THWAddr FHWAddr{};
  uint64_t FRecvBytes = 0;
  uint64_t FSendBytes = 0;
  TRuleRateValue FRateValue;
  TDate FSinceDate = 0;
  TDate FLastActive = 0;
  std::unique_ptr<TCommonRealTimeSamples> FRecvSamples;
  std::unique_ptr<TCommonRealTimeSamples> FSendSamples;
  uint32_t FQuotaUsage = 0;
  std::string FHostName;
};

// One row of live usage: a connection count and the two rate histories.
class TCommonLiveUsageItem : public TIdentifiedItem {
public:
  explicit TCommonLiveUsageItem(TSamplesClass samplesClass = &NewSamples<TCommonRealTimeSamples>);

  void Describe(TPropertyVisitor& v) override;

  uint32_t ConnCount() const { return FConnCount; }
  void SetConnCount(uint32_t value) { FConnCount = value; }
  TCommonRealTimeSamples& RecvSamples() { return *FRecvSamples; }
  const TCommonRealTimeSamples& RecvSamples() const { return *FRecvSamples; }
  TCommonRealTimeSamples& SendSamples() { return *FSendSamples; }
  const TCommonRealTimeSamples& SendSamples() const { return *FSendSamples; }

protected:
  uint32_t FConnCount = 0;
  std::unique_ptr<TCommonRealTimeSamples> FRecvSamples;
  std::unique_ptr<TCommonRealTimeSamples> FSendSamples;
};

template <class T>
class TCommonLiveUsageList : public TRemotableList<T> {};

}  // namespace Common
