/*
 * Publishes the shaping rule, its conditions, its streams and its live-usage rows as properties,
 * and converts their values to text and back. Each Describe hands the visitor to its base class
 * first and then declares its own members, with a type ahead of the text that depends on it,
 * because the setters parse by the type already held. AsString and SetAsString carry the text that
 * is read back, while ToString builds display text with any inversion prefix. Port texts are
 * gathered as ranges and merged into one sorted list of distinct ports, which the run-finding in
 * TRulePort::AsString relies on.
 */
#include "common/Rule.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "common/DPIGroups.h"

namespace Common {

using General::Format;

namespace {

// The highest port a uint16_t can hold; MergePorts also uses it to cap its reservation at 65536
// entries, ports 0 to 65535.
constexpr int MaxPort = 65535;

}  // namespace

std::string RuleDirectionToString(TRuleDirection direction) {
  switch (direction) {
    case TRuleDirection::rdAny:
      return "Both";
    case TRuleDirection::rdIn:
      return "Incoming";
    case TRuleDirection::rdOut:
      return "Outgoing";
  }
  // Reached only by a value outside the three members, which gives empty text.
  return {};
}

// ---- TInvertible ----

void TInvertible::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Value("Inverted", FInverted);
}

std::string TInvertible::ToString() const { return FInverted ? "Not " : ""; }

// ---- TRuleAddr ----

void TRuleAddr::Describe(TPropertyVisitor& v) {
  TInvertible::Describe(v);
  // LastMember bounds the accepted values, so a member appended to the enumeration needs its
  // LastMember overload moved along with it. AddrType is declared before AsString because
  // SetAsString chooses its parser by FAddrType.
  v.Enum("AddrType", FAddrType, LastMember(TRuleAddrType{}));
  v.Text("AsString", {[this] { return AsString(); }, [this](const std::string& s) { SetAsString(s); }});
}

// Leaves out the inversion, which travels as its own property. The two types that carry no value
// give empty text.
std::string TRuleAddr::AsString() const {
  switch (FAddrType) {
    case TRuleAddrType::atAny:
    case TRuleAddrType::atLocalHost:
      return {};
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6:
      return FIPAddr.ToString();
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6:
      return TDelimiter::Join(std::vector<std::string>{FIPAddr.ToString(), FRangeEnd.ToString()});
    case TRuleAddrType::atSingleHW:
      return FHWAddr.ToString();
    case TRuleAddrType::atGroup:
      return std::to_string(FGroupID);
    case TRuleAddrType::atDomainName:
      return FDomainName.GetAsString();
  }
  return {};
}

void TRuleAddr::SetAsString(const std::string& text) {
  // The address fields are cleared whatever the type, so nothing of an earlier address remains
  // after a type change. The group ID and domain name are left alone and change only in their own
  // cases below.
  FIPAddr = TIPAddr{};
  FRangeEnd = TIPAddr{};
  FHWAddr = THWAddr{};
  switch (FAddrType) {
    case TRuleAddrType::atAny:
    case TRuleAddrType::atLocalHost:
      break;
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6:
      FIPAddr = TIPAddr::Create(text);
      break;
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6: {
      std::vector<std::string> items = TDelimiter::Split(text);
      if (items.size() == 2) {
        // The start waits in a local until the end is parsed too. If either Create throws, neither
        // field has been assigned and both ends stay cleared, so a half-set range cannot remain.
        TIPAddr start = TIPAddr::Create(items[0]);
        FRangeEnd = TIPAddr::Create(items[1]);
        FIPAddr = start;
      }
      break;
    }
    case TRuleAddrType::atSingleHW:
      FHWAddr = THWAddr::Create(text);
      break;
    case TRuleAddrType::atGroup:
      FGroupID = StrToCardinal(text);
      break;
    case TRuleAddrType::atDomainName:
      FDomainName.SetAsString(text);
      break;
  }
}

// Every branch starts from the base class's prefix, so an inverted single address reads "Not "
// followed by the address. Unlike AsString, the types without a value get a wording of their own
// here.
std::string TRuleAddr::ToString() const {
  std::string s = TInvertible::ToString();
  switch (FAddrType) {
    case TRuleAddrType::atAny:
      return s + "Any";
    case TRuleAddrType::atLocalHost:
      return s + "local host";
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6:
      return s + FIPAddr.ToString();
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6:
      return s + FIPAddr.ToString() + " - " + FRangeEnd.ToString();
    case TRuleAddrType::atSingleHW:
      return s + General::HWAddrToStr(FHWAddr, ':');
    case TRuleAddrType::atGroup:
      // The callback is tested first because calling an empty std::function throws
      // std::bad_function_call.
      return s + (FOnGroupName ? FOnGroupName(FGroupID) : std::string("Group"));
    case TRuleAddrType::atDomainName:
      return s + FDomainName.GetAsString();
  }
  return s;
}

// ---- TRulePort ----

void TRulePort::Describe(TPropertyVisitor& v) {
  TInvertible::Describe(v);
  // PortType goes through SetPortType rather than straight to the field, so assigning it also
  // empties the port list. AsString must therefore come after it: in the reverse order the ports
  // would be parsed under the old type and then cleared.
  v.Ordinal("PortType", {[this] { return static_cast<int32_t>(FPortType); },
                         [this](const int32_t& x) {
                           SetPortType(TPropertyVisitor::CheckedEnum("PortType", x, LastMember(TRulePortType{})));
                         }});
  v.Text("AsString", {[this] { return AsString(); }, [this](const std::string& s) { SetAsString(s); }});
}

void TRulePort::SetPortType(TRulePortType value) {
  FPortType = value;
  FPorts.clear();
}

// Walks the sorted list once and folds each run of consecutive ports into one item: 21, 80, 81, 82
// become the items "21" and "80-82". A run of two is also written as a range.
std::string TRulePort::AsString() const {
  if (FPortType == TRulePortType::ptAny) return {};
  std::vector<std::string> items;
  for (size_t i = 0; i < FPorts.size();) {
    // j advances to the last port of the run that starts at i. The addition is done in int, so
    // 65535 + 1 is 65536 and cannot wrap round to match port 0.
    size_t j = i;
    while (j + 1 < FPorts.size() && FPorts[j + 1] == FPorts[j] + 1) ++j;
    items.push_back(j == i ? std::to_string(FPorts[i]) : Format("%u-%u", unsigned{FPorts[i]}, unsigned{FPorts[j]}));
    i = j + 1;
  }
  return TDelimiter::Join(items);
}

namespace {

using TPortRange = std::pair<uint16_t, uint16_t>;

// The check runs on the 32-bit number, before the caller narrows it to uint16_t; otherwise 65616
// would silently become port 80.
int32_t CheckedPort(const std::string& number) {
  int32_t port = General::StrToInt(number);
  if (port < 0 || port > MaxPort) RaiseSoftErrorFmt("%d is out of range", port);
  return port;
}

// The sorted, distinct union of a sorted, distinct port list and some ranges, built in one merge:
// a whole-range text costs one append per port, not one sorted insertion per port.
TRulePort::TPortList MergePorts(const TRulePort::TPortList& held, std::vector<TPortRange>& ranges) {
  // The merge needs the ranges in ascending order of their first port. They may still overlap or
  // repeat, which the last written port takes care of. The caller's vector is reordered in place.
  std::sort(ranges.begin(), ranges.end());
  size_t total = held.size();
  // Both ends count, hence the + 1: 80 to 82 is three ports. Overlaps are counted more than once,
  // so the total is only an upper bound, and it is capped when reserving.
  for (const TPortRange& r : ranges) total += static_cast<size_t>(r.second - r.first) + 1;
  TRulePort::TPortList out;
  out.reserve(std::min<size_t>(total, MaxPort + 1));
  // Starting at -1 lets port 0 count as new.
  int32_t last = -1;  // the highest port written so far
  size_t i = 0, j = 0;
  while (i < held.size() || j < ranges.size()) {
    // Takes whichever source starts lower, the range on a tie. With 21 and 80 held and a range
    // 80-82, 21 is copied, the range writes 80 to 82, and the held 80 is then skipped as already
    // written.
    if (j < ranges.size() && (i == held.size() || ranges[j].first <= held[i])) {
      // Starts past what is already written, so overlapping ranges give no duplicates: after
      // 80-90, the range 85-95 adds only 91 to 95. A range wholly inside, such as 82-85, yields
      // from = 91 and adds nothing.
      const int32_t from = std::max<int32_t>(ranges[j].first, last + 1);
      if (from <= ranges[j].second) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(ranges[j].second - from) + 1);
        std::iota(out.begin() + static_cast<ptrdiff_t>(at), out.end(), static_cast<uint16_t>(from));
      }
      // The maximum keeps a contained range from moving last backwards. After 80-90 and 82-85, a
      // last of 85 would let a following 86-88 be written a second time.
      last = std::max<int32_t>(last, ranges[j].second);
      ++j;
    } else {
      if (held[i] > last) {
        out.push_back(held[i]);
        last = held[i];
      }
      ++i;
    }
  }
  return out;
}

}  // namespace

void TRulePort::SetAsString(const std::string& text) {
  // Without ptSpecific the text is dropped unparsed, so even a malformed one raises nothing.
  if (FPortType != TRulePortType::ptSpecific) return;

  std::vector<TPortRange> ranges;
  try {
    // Items are only collected here and merged once at the end. An item joins the ranges after all
    // its checks have passed, so the list merged in the handler holds complete, ordered ranges
    // only.
    for (const std::string& item : TDelimiter::Split(text)) {
      size_t dash = item.find('-');
      int32_t first, last;
      if (dash == std::string::npos) {
        // A single port is treated as a range of one, so the merge has just one form to handle.
        first = last = CheckedPort(item);
      } else {
        first = CheckedPort(item.substr(0, dash));
        last = CheckedPort(item.substr(dash + 1));
        if (last < first) RaiseSoftError("in ranges from must be less than to");
      }
      ranges.emplace_back(static_cast<uint16_t>(first), static_cast<uint16_t>(last));
    }
  } catch (...) {
    // The items before the failing one stay added.
    FPorts = MergePorts(FPorts, ranges);
    // Rethrown after the merge, so the caller still learns of the bad item.
    throw;
  }
  FPorts = MergePorts(FPorts, ranges);
}

std::string TRulePort::ToString() const {
  std::string s = TInvertible::ToString();
  if (FPortType == TRulePortType::ptAny) return s + "Any";
  return s + TDelimiter::ToDisplay(AsString());
}

// ---- TRuleRateValue ----

std::string TRuleRateValue::GetAsString() const {
  // Only In is examined: a special value there decides the whole text whatever Out holds, and
  // other values use the base class's pair text.
  switch (In()) {
    case Unlimited:
      return "Unlimited";
    case Blocked:
      return "Blocked";
    case Suspended:
      return "Suspended";
    default:
      return TIOValuePair::GetAsString();
  }
}

void TRuleRateValue::SetAsString(const std::string& text) {
  // The three words are tried before the pair parser. A match writes the value to both directions,
  // which keeps the pair consistent with the tests on In alone.
  for (auto [name, value] : {std::pair{"Unlimited", Unlimited}, std::pair{"Blocked", Blocked},
                             std::pair{"Suspended", Suspended}}) {
    if (General::SameText(text, name)) {
      SetIn(value);
      SetOut(value);
      return;
    }
  }
  TIOValuePair::SetAsString(text);
}

// ---- penalties and throttle ----

void TRulePenalty::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Value("Enabled", FEnabled);
  v.Value("Threshold", FThreshold);
  v.Value("Reduction", FReduction);
}

void TWideThrottle::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Value("DPIMask", FDPIMask);
  v.Value("Reduction", FReduction);
  v.Value("Duration", FDuration);
}

std::string TWideThrottle::ToString() const {
  if (!IsEnabled()) return {};
  std::string names;
  // Joins the group names of the mask with "/". The mask is not 0 here, because IsEnabled has
  // already returned empty text for that case.
  for (const std::string& name : DPIGroupNames(FDPIMask)) {
    if (!names.empty()) names += '/';
    names += name;
  }
  return Format("%s throttle to %u%% for %us", names.c_str(), FReduction, FDuration);
}

// ---- extra header matches ----

void TRuleHWAddrMatch::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Enum("Kind", FKind, LastMember(TRuleHWAddrMatchKind{}));
  v.Text("Value",
         {[this] { return FValue.ToString(); }, [this](const std::string& s) { FValue = THWAddr::Create(s); }});
}

// Compares values only and does not look at Kind, so the caller has to decide from Kind whether
// the condition applies.
bool TRuleHWAddrMatch::Matches(const THWAddr& packetValue) const { return packetValue == FValue; }

std::string TRuleHWAddrMatch::ToString() const {
  return FKind == TRuleHWAddrMatchKind::mkEnabled ? "MAC = " + FValue.ToString() : std::string();
}

void TRuleIPHeadMatch::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Enum("Kind", FKind, LastMember(TRuleIPHeadMatchKind{}));
  v.Value("Value", FValue);
}

// Kind is not consulted here either: the caller must pick the header byte that Kind names, since a
// TTL of 6 and a protocol of 6 compare alike.
bool TRuleIPHeadMatch::Matches(const uint8_t& packetValue) const { return packetValue == FValue; }

std::string TRuleIPHeadMatch::ToString() const {
  const char* prefix = nullptr;
  switch (FKind) {
    case TRuleIPHeadMatchKind::mkNoIPHead:
      return {};
    case TRuleIPHeadMatchKind::mkDiffServ:
      prefix = "ToS/DSCP = ";
      break;
    case TRuleIPHeadMatchKind::mkHopLimit:
      prefix = "TTL/HopLimit = ";
      break;
    case TRuleIPHeadMatchKind::mkProtocol:
      prefix = "Proto/NextHeader = ";
      break;
  }
  // The prefix stays null only for a Kind outside the enumeration, which gives empty text. The
  // uint8_t value is promoted to int, so it prints as a number and not as a character.
  return prefix ? prefix + std::to_string(FValue) : std::string();
}

// ---- TCommonRuleItem ----

TCommonRuleItem::TCommonRuleItem() : FValidityDate(General::Today()) {}

// The order of these calls is part of the stored form, so a new property has to be placed with
// that in mind. RateType and ValidityType say how the rate and date beside them are to be read;
// this method checks only each enumeration's range, not whether such values fit together.
void TCommonRuleItem::Describe(TPropertyVisitor& v) {
  TManagedItem::Describe(v);
  v.Value("Enabled", FEnabled);
  v.Value("Scheduled", FScheduled);
  v.Value("Mapped", FMapped);
  v.Enum("Direction", FDirection, LastMember(TRuleDirection{}));
  v.Enum("Protocol", FProtocol, LastMember(TRuleProtocol{}));
  v.Enum("RateType", FRateType, LastMember(TRuleRateType{}));
  v.Value("Combined", FCombined);
  v.Value("AdapterID", FAdapterID);
  v.Value("SrcAddr", FSrcAddr);
  v.Value("DstAddr", FDstAddr);
  v.Value("SrcPort", FSrcPort);
  v.Value("DstPort", FDstPort);
  v.Value("QuotaID", FQuotaID);
  v.Value("ScheduleID", FScheduleID);
  v.Value("MappingID", FMappingID);
  v.Value("MappingPort", FMappingPort);
  v.Value("RateValue", FRateValue);
  v.Enum("Tracking", FTracking, LastMember(TRuleTracking{}));
  v.Value("HWAddrMatch", FHWAddrMatch);
  v.Value("IPHeadMatch", FIPHeadMatch);
  v.Value("DPIMask", FDPIMask);
  v.Value("TimePenalty", FTimePenalty);
  v.Value("SizePenalty", FSizePenalty);
  v.Value("ConnPenalty", FConnPenalty);
  v.Value("WideThrottle", FWideThrottle);
  v.Value("FloodPenalty", FFloodPenalty);
  v.Value("UserPassword", FUserPassword);
  v.Value("UserEmail", FUserEmail);
  v.Value("Notifications", FNotifications);
  v.Enum("ValidityType", FValidityType, LastMember(TRuleValidityType{}));
  v.DateTimeValue("ValidityDate", FValidityDate);
}

// ---- TCommonRealTimeSamples ----

void TCommonRealTimeSamples::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Text("AsString", {[this] { return AsString(); }, [this](const std::string& s) { SetAsString(s); }});
}

// Leading zeros can be dropped because SetAsString aligns its values to the newest end and fills
// the front with 0. Zeros after the first non-zero sample are kept, as they hold positions: a
// history ending in 5, 0, 7 gives "5,0,7".
std::string TCommonRealTimeSamples::AsString() const {
  std::string s;
  size_t i = 0;
  while (i < FSamples.size() && FSamples[i] == 0) ++i;
  for (; i < FSamples.size(); ++i) {
    if (!s.empty()) s += ',';
    s += std::to_string(FSamples[i]);
  }
  return s;
}

void TCommonRealTimeSamples::SetAsString(const std::string& text) {
  std::vector<std::string> items;
  General::SplitDelimitedText(text, ',', items);
  // A text longer than the history keeps its newest values.
  size_t skip = items.size() > FSamples.size() ? items.size() - FSamples.size() : 0;
  // Filled as a separate zeroed array and copied over only after every number has parsed, so a
  // throw from StrToInt64 leaves the held history intact.
  TSamples samples{};
  // The first slot to fill, counted from the end. Three items give 30 - 3 = 27 and fill slots 27
  // to 29; 32 items give a skip of 2 and start at slot 0.
  size_t at = FSamples.size() - (items.size() - skip);
  for (size_t i = skip; i < items.size(); ++i) samples[at++] = General::StrToInt64(items[i]);
  FSamples = samples;
}

void TCommonRealTimeSamples::Reset() { FSamples.fill(0); }

int64_t TCommonRealTimeSamples::GetAverage() const {
  int64_t sum = 0;
  for (int64_t sample : FSamples) sum += sample;
  // Divides by all 30 slots, including those never filled, so a single sample of 60 averages 2.
  // The division truncates toward zero.
  return sum / SampleCount;
}

// ---- TCommonRuleStreamItem ----

TCommonRuleStreamItem::TCommonRuleStreamItem(TSamplesClass samplesClass)
    : FSinceDate(General::Today()), FRecvSamples(samplesClass()), FSendSamples(samplesClass()) {}

// Delegates to the first constructor, so the sample objects and the start date exist before the
// address and its type are set. The factory must return an object, because Describe and Reset
// dereference both pointers without a test.
TCommonRuleStreamItem::TCommonRuleStreamItem(const TIPAddr& addr, TSamplesClass samplesClass)
    : TCommonRuleStreamItem(samplesClass) {
  FAddrType = TCommonRuleStreamAddrType::atIPAddr;
  FIPAddr = addr;
}

TCommonRuleStreamItem::TCommonRuleStreamItem(const THWAddr& addr, TSamplesClass samplesClass)
    : TCommonRuleStreamItem(samplesClass) {
  FAddrType = TCommonRuleStreamAddrType::atHWAddr;
  FHWAddr = addr;
}

void TCommonRuleStreamItem::Describe(TPropertyVisitor& v) {
  TIdentifiedItem::Describe(v);
  // AddrType comes first because SetAddrData uses it to choose between the IP and hardware
  // parsers.
  v.Enum("AddrType", FAddrType, LastMember(TCommonRuleStreamAddrType{}));
  v.Text("AddrData", {[this] { return AddrData(); }, [this](const std::string& s) { SetAddrData(s); }});
  v.Value("RecvBytes", FRecvBytes);
  v.Value("SendBytes", FSendBytes);
  v.Value("RateValue", FRateValue);
  v.DateValue("SinceDate", FSinceDate);
  v.DateValue("LastActive", FLastActive);
  v.Value("RecvSamples", *FRecvSamples);
  v.Value("SendSamples", *FSendSamples);
  v.Value("QuotaUsage", FQuotaUsage);
  v.Value("HostName", FHostName);
}

std::string TCommonRuleStreamItem::AddrData() const {
  return FAddrType == TCommonRuleStreamAddrType::atIPAddr ? FIPAddr.ToString() : FHWAddr.ToString();
}

// Writes only the address that the type names; the other one keeps its value and has no effect on
// AddrData or GetHash.
void TCommonRuleStreamItem::SetAddrData(const std::string& text) {
  if (FAddrType == TCommonRuleStreamAddrType::atIPAddr)
    FIPAddr = TIPAddr::Create(text);
  else
    FHWAddr = THWAddr::Create(text);
}

// Hashes the raw bytes of the address in use. Changing the address or its type changes the key, so
// set both before the item is filed under its hash.
uint32_t TCommonRuleStreamItem::GetHash() const {
  return FAddrType == TCommonRuleStreamAddrType::atIPAddr ? HashBytes(&FIPAddr, sizeof(FIPAddr))
                                                          : HashBytes(&FHWAddr, sizeof(FHWAddr));
}

// Histories, counters and start date are cleared together so that the totals match the date they
// count from. The address, rate, last active date, quota usage and host name stay as they are.
void TCommonRuleStreamItem::Reset() {
  FRecvSamples->Reset();
  FSendSamples->Reset();
  FRecvBytes = 0;
  FSendBytes = 0;
  FSinceDate = General::Today();
}

bool TCommonRuleStreamItem::IsNullAddr() const {
  // The type is tested as well, so a hardware stream is never taken for the shared one, even when
  // its unused IP address is empty.
  return FAddrType == TCommonRuleStreamAddrType::atIPAddr && FIPAddr.IsEmpty();
}

std::string TCommonRuleStreamItem::ToString() const { return IsNullAddr() ? "---" : AddrData(); }

// ---- TCommonLiveUsageItem ----

TCommonLiveUsageItem::TCommonLiveUsageItem(TSamplesClass samplesClass)
    : FRecvSamples(samplesClass()), FSendSamples(samplesClass()) {}

// Publishes the objects behind the pointers, so both sample objects must exist, as the constructor
// arranges through its factory.
void TCommonLiveUsageItem::Describe(TPropertyVisitor& v) {
  TIdentifiedItem::Describe(v);
  v.Value("ConnCount", FConnCount);
  v.Value("RecvSamples", *FRecvSamples);
  v.Value("SendSamples", *FSendSamples);
}

}  // namespace Common
