/*
 * Turns the rule editor's plain input values into rule conditions and back, for addresses, ports,
 * protocols, rate limits, penalties, references and MAC lookups. Data makes a round trip: a Load
 * function fills a value struct from the rule, a Check function judges the struct and returns the
 * first failure it meets, and a Save function writes it into the rule. Checks leave the rule alone
 * and return their failure as data, which RaiseCheck turns into an exception. Save functions raise
 * on text that does not parse but repeat only part of the checks, so Check has to pass first.
 * Nothing here keeps state between calls apart from constant tables.
 */
#include "console/RuleFrames.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/DPIGroups.h"
#include "common/Types.h"
#include "console/Ctrl.h"
#include "console/IPEdit.h"

namespace GUI {

using Common::TRuleAddrType;
using Common::TRuleProtocol;

// An empty result returns quietly, so a caller can hand over the outcome of a check without
// testing it. Both exceptions carry the control, which lets whoever catches them find the field at
// fault.
void RaiseCheck(const TCheckResult& failure, QObject* control) {
  if (!failure) return;
  if (failure->Kind == TCheckKind::ckValueNeeded) throw EValueNeeded(failure->Message, control);
  throw EInputError(failure->Message, control);
}

namespace {

// Templates, because each frame has its own field enum while TCheckFailure stores a plain int. The
// number therefore means something only together with the frame whose check returned it.
template <class F>
TCheckResult Needed(F field, const std::string& label) {
  return TCheckFailure{static_cast<int>(field), TCheckKind::ckValueNeeded, label};
}
template <class F>
TCheckResult Refused(F field, const std::string& message) {
  return TCheckFailure{static_cast<int>(field), TCheckKind::ckInputError, message};
}

// An IPv4 text of the address edit: empty, or the dotted address. The all-zero address counts as
// none; the edit can hold 255.255.255.255, which a rule may well mean.
enum class TIPv4Text { Empty, Address, Invalid };
TIPv4Text ReadIPv4(const std::string& text, uint32_t& hostOrder) {
  hostOrder = 0;
  if (IsBlank(text)) return TIPv4Text::Empty;
  // The dotted form is taken apart octet by octet first; TryStrToIPv4 sees only what
  // ParseDottedQuad did not accept.
  if (auto octets = ParseDottedQuad(text)) {
    hostOrder = (uint32_t{(*octets)[0]} << 24) | (uint32_t{(*octets)[1]} << 16) | (uint32_t{(*octets)[2]} << 8) |
                (*octets)[3];
    return hostOrder == 0 ? TIPv4Text::Empty : TIPv4Text::Address;
  }
  uint32_t network = 0;
  if (!TryStrToIPv4(text, network)) return TIPv4Text::Invalid;
  hostOrder = General::ByteSwap32(network);
  return TIPv4Text::Address;
}

// The inverse of ReadIPv4: swaps back to network order, which IPv4ToStr expects.
std::string IPv4Text(uint32_t hostOrder) { return General::IPv4ToStr(General::ByteSwap32(hostOrder)); }

// Strips blanks and tabs only, at both ends; inner blanks stay. Text of nothing but blanks gives
// an empty string, and returning early keeps npos out of the length calculation.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string AddrProtocolMessage(const char* what, const char* protocol) {
  return std::string("For ") + what + " " + protocol +
         " protocol must be used. Choose another address type or change the protocol";
}

}  // namespace

// ---- address condition ----

const std::vector<std::string>& AddrKindTexts() {
  // The position of a text is the numeric value of its TAddrKind, so a new kind needs its entry at
  // the same place here, in the enum and in KindTypes.
  static const std::vector<std::string> texts{"Any",          "Local host",         "MAC address",
                                              "IPv4 address", "IPv4 address range", "IPv6 address",
                                              "IPv6 address range", "Group",        "Domain name"};
  return texts;
}

namespace {
// Indexed by TAddrKind: entry 3, for example, pairs akIPv4 with atSingleIPv4. Swapping two entries
// would load and save rules under the wrong address type without any error.
constexpr std::array<TRuleAddrType, AddrKindCount> KindTypes{
    TRuleAddrType::atAny,       TRuleAddrType::atLocalHost, TRuleAddrType::atSingleHW,
    TRuleAddrType::atSingleIPv4, TRuleAddrType::atRangeIPv4, TRuleAddrType::atSingleIPv6,
    TRuleAddrType::atRangeIPv6, TRuleAddrType::atGroup,     TRuleAddrType::atDomainName};
}

// at() raises std::out_of_range for a value outside the enum instead of reading past the table.
TRuleAddrType AddrTypeOfKind(TAddrKind kind) { return KindTypes.at(static_cast<size_t>(kind)); }

// Searches the same table backwards, so both directions agree. A type the table does not hold is
// shown as "Any".
TAddrKind AddrKindOfType(TRuleAddrType type) {
  for (size_t i = 0; i < KindTypes.size(); ++i)
    if (KindTypes[i] == type) return static_cast<TAddrKind>(i);
  return TAddrKind::akAny;
}

bool IsAddrKindAvailable(TAddrKind kind, TRuleProtocol protocol, bool anyProtocol) {
  if (anyProtocol) return true;
  switch (kind) {
    case TAddrKind::akAny:
      return true;
    case TAddrKind::akIPv4:
    case TAddrKind::akIPv4Range:
      return IsIPv4Protocol(protocol);
    case TAddrKind::akIPv6:
    case TAddrKind::akIPv6Range:
      return IsIPv6Protocol(protocol);
    // Local host, MAC address, group and domain name are not tied to one IP version, so any IP
    // protocol will do for them.
    default:
      return IsIPProtocol(protocol);
  }
}

std::string HWAddrDisplayText(const General::THWAddr& addr) {
  std::string text;
  // Two digits and the terminating zero. %02X keeps a leading zero, so octet 10 gives "0A" and the
  // text has 17 characters.
  char pair[3];
  for (int i = 0; i < 6; ++i) {
    std::snprintf(pair, sizeof(pair), "%02X", addr[i]);
    if (i > 0) text += ':';
    text += pair;
  }
  return text;
}

TAddrValues LoadAddr(const Common::TRuleAddr& addr) {
  TAddrValues values;
  values.Kind = AddrKindOfType(addr.AddrType());
  values.Inverted = addr.Inverted();
  // An unset address becomes empty text, not a written-out zero address, so the edit shows up
  // blank.
  const auto ipText = [](const General::TIPAddr& a) { return a.IsEmpty() ? std::string() : a.ToString(); };
  switch (values.Kind) {
    case TAddrKind::akIPv4:
    case TAddrKind::akIPv6:
      values.Value = ipText(addr.GetIPAddr());
      break;
    case TAddrKind::akIPv4Range:
    case TAddrKind::akIPv6Range:
      values.From = ipText(addr.GetRangeStart());
      values.To = ipText(addr.GetRangeEnd());
      break;
    case TAddrKind::akHW:
      values.Value = HWAddrDisplayText(addr.GetHWAddr());
      break;
    case TAddrKind::akGroup:
      values.GroupID = addr.GetGroupID();
      break;
    case TAddrKind::akDomainName:
      values.Domain = addr.GetDomainName().GetAsString();
      break;
    default:
      break;
  }
  return values;
}

TCheckResult CheckAddr(const TAddrValues& values, TRuleProtocol protocol, bool anyProtocol) {
  using F = TAddrField;
  // The protocol mismatch is reported before the value is looked at, since correcting the value
  // would not help. "Any" fits every protocol and so never enters the switch. A domain name blames
  // its own edit, the other kinds blame the kind list.
  if (!anyProtocol && !IsAddrKindAvailable(values.Kind, protocol, false)) {
    switch (values.Kind) {
      case TAddrKind::akLocalHost:
        return Refused(F::afKind, AddrProtocolMessage("localhost", "an IPv4 or IPv6"));
      case TAddrKind::akIPv4:
      case TAddrKind::akIPv4Range:
        return Refused(F::afKind, AddrProtocolMessage("an IPv4 address", "an IPv4"));
      case TAddrKind::akIPv6:
      case TAddrKind::akIPv6Range:
        return Refused(F::afKind, AddrProtocolMessage("an IPv6 address", "an IPv6"));
      case TAddrKind::akGroup:
        return Refused(F::afKind, AddrProtocolMessage("an address group", "an IPv4 or IPv6"));
      case TAddrKind::akHW:
        return Refused(F::afKind, AddrProtocolMessage("a MAC address", "an IPv4 or IPv6"));
      case TAddrKind::akDomainName:
        return Refused(F::afDomain, AddrProtocolMessage("a domain name", "an IPv4 or IPv6"));
      default:
        break;
    }
  }
  switch (values.Kind) {
    case TAddrKind::akIPv4: {
      uint32_t a = 0;
      const TIPv4Text read = ReadIPv4(values.Value, a);
      if (read == TIPv4Text::Empty) return Needed(F::afValue, "IPv4 address");
      if (read == TIPv4Text::Invalid) return Refused(F::afValue, "Incorrect IPv4 address");
      break;
    }
    case TAddrKind::akIPv6:
      if (!IsIPv6Text(values.Value)) return Refused(F::afValue, "Incorrect IPv6 address");
      break;
    case TAddrKind::akIPv4Range: {
      uint32_t from = 0, to = 0;
      const TIPv4Text readFrom = ReadIPv4(values.From, from);
      if (readFrom == TIPv4Text::Empty) return Needed(F::afFrom, "IPv4 from address");
      if (readFrom == TIPv4Text::Invalid) return Refused(F::afFrom, "Incorrect IPv4 from address");
      const TIPv4Text readTo = ReadIPv4(values.To, to);
      if (readTo == TIPv4Text::Empty) return Needed(F::afTo, "IPv4 to address");
      if (readTo == TIPv4Text::Invalid) return Refused(F::afTo, "Incorrect IPv4 to address");
      if (from >= to) return Refused(F::afFrom, "From must be less than to");
      break;
    }
    case TAddrKind::akIPv6Range: {
      General::TIn6_addr from{}, to{};
      if (!TryStrToIPv6Text(values.From, from)) return Refused(F::afFrom, "Incorrect IPv6 from address");
      if (!TryStrToIPv6Text(values.To, to)) return Refused(F::afTo, "Incorrect IPv6 to address");
      // Both ends are byte-swapped for the same reason as in the IPv4 range: the comparison has to
      // weigh the first bytes of the address most.
      if (!In6LessThan(General::ByteSwap128(from), General::ByteSwap128(to)))
        return Refused(F::afFrom, "From must be less than to");
      break;
    }
    case TAddrKind::akHW:
      if (!IsHWAddrText(values.Value)) return Refused(F::afValue, "Incorrect MAC address");
      break;
    case TAddrKind::akGroup:
      if (values.GroupID == 0) return Needed(F::afGroup, "Group Name");
      break;
    case TAddrKind::akDomainName:
      if (IsBlank(values.Domain)) return Needed(F::afDomain, "Domain name");
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Only the chosen kind's fields are read. Inversion and type are already written when a text fails
// to parse, so an exception leaves the address partly changed; run CheckAddr beforehand.
void SaveAddr(const TAddrValues& values, Common::TRuleAddr& addr) {
  // Masks a tick left over from another kind, because "Any" cannot be inverted.
  addr.SetInverted(CanInvertAddr(values.Kind) && values.Inverted);
  addr.SetAddrType(AddrTypeOfKind(values.Kind));
  const auto ipv4 = [](const std::string& text) {
    uint32_t a = 0;
    if (ReadIPv4(text, a) == TIPv4Text::Invalid) throw EInputError("Incorrect IPv4 address");
    return IPv4Text(a);
  };
  const auto ipv6 = [](const std::string& text) {
    General::TIn6_addr a{};
    if (!TryStrToIPv6Text(text, a)) throw EInputError("Incorrect IPv6 address");
    return General::IPv6ToStr(a);
  };
  // One setter takes every kind's value as text: a range as "from,to", a group as its decimal ID.
  // That is why the type is set before the text.
  switch (values.Kind) {
    case TAddrKind::akIPv4:
      addr.SetAsString(ipv4(values.Value));
      break;
    case TAddrKind::akIPv4Range:
      addr.SetAsString(ipv4(values.From) + "," + ipv4(values.To));
      break;
    case TAddrKind::akIPv6:
      addr.SetAsString(ipv6(values.Value));
      break;
    case TAddrKind::akIPv6Range:
      addr.SetAsString(ipv6(values.From) + "," + ipv6(values.To));
      break;
    case TAddrKind::akHW:
      addr.SetAsString(HWAddrFromString(values.Value).ToString());
      break;
    case TAddrKind::akGroup:
      addr.SetAsString(std::to_string(values.GroupID));
      break;
    case TAddrKind::akDomainName:
      addr.SetAsString(Trimmed(values.Domain));
      break;
    default:
      break;
  }
}

// ---- port condition ----

const std::vector<std::string>& PortKindTexts() {
  static const std::vector<std::string> texts{"Any", "Specific"};
  return texts;
}

bool IsPortKindAvailable(TPortKind kind, TRuleProtocol protocol) {
  return kind == TPortKind::pkAny || HasPorts(protocol);
}

// The stored list is spaced out for reading, "80,443" becoming "80, 443"; CheckPort and SavePort
// remove the blanks again.
TPortValues LoadPort(const Common::TRulePort& port) {
  TPortValues values;
  values.Kind = port.PortType() == Common::TRulePortType::ptSpecific ? TPortKind::pkSpecific : TPortKind::pkAny;
  values.Inverted = port.Inverted();
  if (values.Kind == TPortKind::pkSpecific) values.Text = Common::TDelimiter::ToDisplay(port.AsString());
  return values;
}

TCheckResult CheckPort(const TPortValues& values, TRuleProtocol protocol) {
  using F = TPortField;
  if (values.Kind != TPortKind::pkSpecific) return std::nullopt;
  if (!HasPorts(protocol)) return Refused(F::pfKind, "For a specific port(s) TCP or UDP must be used");
  if (IsBlank(values.Text)) return Needed(F::pfText, "at least one port");
  // The port class itself judges the text: it is parsed into a throwaway object, set up the way
  // SavePort sets up the real one, and the exception's message becomes the reason shown. The
  // rule's own port is not touched.
  Common::TRulePort scratch;
  scratch.SetPortType(Common::TRulePortType::ptSpecific);
  try {
    scratch.SetAsString(RemoveBlanks(values.Text));
  } catch (const std::exception& e) {
    return Refused(F::pfText, e.what());
  }
  return std::nullopt;
}

void SavePort(const TPortValues& values, Common::TRulePort& port) {
  port.SetInverted(CanInvertPort(values.Kind) && values.Inverted);
  port.SetPortType(values.Kind == TPortKind::pkSpecific ? Common::TRulePortType::ptSpecific
                                                        : Common::TRulePortType::ptAny);
  // For "Any" the port's text is left as it is; only the type and the inversion change.
  if (values.Kind == TPortKind::pkSpecific) port.SetAsString(RemoveBlanks(values.Text));
}

// ---- protocol ----

const std::vector<std::string>& ProtocolTexts() {
  // The position is the numeric value of the TRuleProtocol member: 0 is "Any", 1 to 7 the IPv4
  // entries, 8 to 14 the IPv6 ones, 15 "PPPoE" and 16 "ARP".
  static const std::vector<std::string> texts{
      "Any",         "IPv4 based", "IPv4 TCP",  "IPv4 UDP",  "IPv4 TCP/UDP", "IPv4 AH/ESP",
      "IPv4 ICMP",   "IPv4 GRE",   "IPv6 based", "IPv6 TCP", "IPv6 UDP",     "IPv6 TCP/UDP",
      "IPv6 AH/ESP", "IPv6 ICMP",  "IPv6 GRE",  "PPPoE",     "ARP"};
  return texts;
}

bool IsProtocolGreyForIPOnly(TRuleProtocol protocol) { return !IsIPProtocol(protocol); }

// ---- rate limit ----

std::vector<std::string> RateChoices(const std::vector<std::string>& usedRates) {
  std::vector<std::string> choices{"Unlimited", "Blocked"};
  choices.insert(choices.end(), usedRates.begin(), usedRates.end());
  return choices;
}

// The quota test comes first, because a quota rule is shown by its quota whatever the display
// setting says. Text stays empty in that case, and QuotaID stays 0 in the other two.
TRateValues LoadRate(const Common::TCommonRuleItem& rule, Common::TRateDisplay display) {
  TRateValues values;
  values.Combined = rule.Combined();
  if (rule.RateType() == Common::TRuleRateType::rtQuota) {
    values.Unit = TRateUnit::ruQuota;
    values.QuotaID = rule.QuotaID();
  } else if (display == Common::TRateDisplay::rdBitsPerSec) {
    values.Unit = TRateUnit::ruBits;
    values.Text = GetAsBitsString(rule.RateValue());
  } else {
    values.Unit = TRateUnit::ruBytes;
    values.Text = rule.RateValue().GetAsString();
  }
  return values;
}

std::string ParseRateText(TRateUnit unit, const std::string& text, Common::TRuleRateValue& rate) {
  const std::string trimmed = Trimmed(text);
  if (unit == TRateUnit::ruBits) return ParseBitsString(trimmed, rate);
  // Bytes are parsed into a scratch value and assigned only on success, so a refused text leaves
  // the caller's rate unchanged.
  Common::TRuleRateValue scratch;
  try {
    scratch.SetAsString(trimmed);
  } catch (const std::exception& e) {
    return e.what();
  }
  rate.Assign(scratch);
  return {};
}

namespace {
// ID 0 means no quota chosen and is never looked up. The result points into the list and is valid
// only while the list keeps that item.
const TGUIQuotaItem* FindQuota(const TGUIQuotaList& quotas, uint32_t id) {
  if (id == 0) return nullptr;
  for (const auto& quota : quotas)
    if (quota->ID() == id) return quota.get();
  return nullptr;
}
}  // namespace

TCheckResult CheckRate(const TRateValues& values, const TGUIQuotaList& quotas, bool* numeric) {
  using F = TRateField;
  if (values.Unit == TRateUnit::ruQuota) {
    const TGUIQuotaItem* quota = FindQuota(quotas, values.QuotaID);
    if (quota == nullptr) return Needed(F::rfRate, "Quota Name");
    // The quota's own initial rate decides whether the result counts as numeric; the minimum below
    // is not applied to it.
    if (numeric) *numeric = HasValue(quota->InitialRate());
    return std::nullopt;
  }
  Common::TRuleRateValue rate;
  std::string reason = ParseRateText(values.Unit, values.Text, rate);
  // Either direction below the minimum refuses the rate: 299 in with 5000 out fails, 300 with 300
  // passes. A rate without a number skips the test. The message gives the limit in both units, 300
  // bytes/s and 2400 bits/s.
  if (reason.empty() && HasValue(rate) && (rate.In() < MinRateLimit || rate.Out() < MinRateLimit)) {
    char message[80];
    std::snprintf(message, sizeof(message), "Minimum rate limit is %d bytes/s (%d bits/s)", MinRateLimit,
                  MinRateLimit * 8);
    reason = message;
  }
  if (!reason.empty()) return Refused(F::rfRate, reason);
  if (numeric) *numeric = HasValue(rate);
  return std::nullopt;
}

// Combined is written before the rate is examined, so a raise leaves the rule partly changed. The
// minimum rate is not tested here; CheckRate does that.
void SaveRate(const TRateValues& values, const TGUIQuotaList& quotas, Common::TCommonRuleItem& rule) {
  rule.SetCombined(values.Combined);
  if (values.Unit == TRateUnit::ruQuota) {
    const TGUIQuotaItem* quota = FindQuota(quotas, values.QuotaID);
    if (quota == nullptr) throw EValueNeeded("Quota Name");
    rule.SetQuotaID(quota->ID());
    rule.SetRateType(Common::TRuleRateType::rtQuota);
    // The rate is copied at this moment; this function does nothing to keep the rule in step if
    // the quota's initial rate changes later.
    rule.SetRateValue(quota->InitialRate());
    return;
  }
  Common::TRuleRateValue rate;
  const std::string reason = ParseRateText(values.Unit, values.Text, rate);
  if (!reason.empty()) throw EInputError(reason);
  // Clears the reference a former quota rate left behind, so the rule does not keep naming a quota
  // it no longer uses.
  rule.SetQuotaID(0);
  rule.SetRateType(Common::TRuleRateType::rtValue);
  rule.SetRateValue(rate);
}

// ---- interface ----

TItemNames InterfaceEntries(const TItemNames& adapters, bool allowAll) {
  TItemNames entries;
  // ID 0 stands for all interfaces, so IndexOfID with 0 finds this entry at index 0, and without
  // allowAll gives -1 unless an adapter carries that ID.
  if (allowAll) entries.push_back({"All interfaces", 0});
  entries.insert(entries.end(), adapters.begin(), adapters.end());
  return entries;
}

int IndexOfID(const TItemNames& names, uint32_t id) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].ID == id) return static_cast<int>(i);
  return -1;
}

// ---- penalties and throttle ----

std::string PenaltyReductionLabel(int reduction) {
  // Exactly 100 still reads "Throttle"; "Boost" begins at 101.
  return std::string(reduction > 100 ? "Boost" : "Throttle") + " to, %";
}

std::string ThrottleReduceLabel(int reduction) {
  return std::string(reduction > 100 ? "Boost" : "Throttle") + " everything to (% of rate limit)";
}

std::string PenaltyCheckText(const std::string& kind) { return "Enable " + kind + " penalty"; }

std::vector<TThrottleCategory> ThrottleCategories(const Common::TWideThrottle& throttle) {
  std::vector<TThrottleCategory> categories;
  // The list follows DPIGroupList, so rows keep the same order whichever categories are ticked.
  for (const Common::TDPIGroup& group : Common::DPIGroupList())
    categories.push_back({group.name, group.mask, HasCategory(throttle, group.mask)});
  return categories;
}

// ---- optional reference ----

TCheckResult CheckReference(const TReferenceValues& values, const std::string& kind) {
  // An unticked box passes even with an object still chosen. The field is 0 because this frame has
  // just one control to blame.
  if (values.Checked && values.ObjectID == 0) return Needed(0, kind);
  return std::nullopt;
}

// ---- MAC address lookup ----

THWLookup ControllerHWLookup(TCtrl& ctrl) {
  // The returned function holds a reference to the controller, so the controller must outlive it.
  // The answer is read from the client's reader straight after Execute, before another command can
  // use that reader.
  return [&ctrl](const std::string& addressText) {
    ctrl.Execute(Common::TXMLCommand::XmlHWLookup, {{"item", addressText}});
    return ctrl.Client().Reader().ReadString("item");
  };
}

std::optional<std::string> HWLookupAnswerText(const std::string& answer) {
  General::THWAddr mac{};
  // All zeros parse as a valid MAC, so the value is tested as well. An answer of 001A2B3C4D5E
  // comes back as "00:1A:2B:3C:4D:5E".
  if (!General::TryStrToHWAddr(Trimmed(answer), mac) || mac.ToUInt64() == 0) return std::nullopt;
  return HWAddrDisplayText(mac);
}

std::string HWLookupNotFoundText(const std::string& addressText) {
  return "No device answered at " + Trimmed(addressText) +
         ": the engine's neighbour table holds no MAC address for it. The MAC address is left as it was";
}

}  // namespace GUI
