/*
 * Turns the values of the wizard's pages into rules and sends them to the engine. The checks
 * report the first problem found, as a field and a text, or nothing. After them, BuildAddressList
 * makes canonical address texts from a range or a list, and BuildBatchRules makes one rule from
 * each text. TBatchApply takes ownership of those rules and counts the ones sent, so that it can
 * resume. Checking and building read their input through the same ReadList and ReadEnd, which
 * keeps the two in agreement.
 */
#include "console/BatchWizard.h"

#include <algorithm>

#include "common/Types.h"
#include "console/Ctrl.h"
#include "console/Extensions.h"
#include "console/IPEdit.h"
#include "console/RuleCommands.h"
#include "general/SysUtils.h"

namespace GUI {

using Common::TRuleAddrType;
using Common::TRuleProtocol;

namespace {

using F = TBatchField;

// Carries only the name of the empty control, while Refused carries a whole sentence.
TCheckResult Needed(F field, const std::string& label) {
  return TCheckFailure{static_cast<int>(field), TCheckKind::ckValueNeeded, label};
}
TCheckResult Refused(F field, const std::string& message) {
  return TCheckFailure{static_cast<int>(field), TCheckKind::ckInputError, message};
}

const char* const TooManyRules = "Too many rules to be created (maximum 1024)";

// Taking off "\r" makes lines that end in "\r\n" read like those that end in "\n". A line of
// blanks becomes empty, which ReadList skips without counting it as dropped.
std::string TrimLine(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// An IPv6 line: the whole text an address, written out in full or shortened with "::". The
// address reader would also take "cafe" or "1:2:3" (the missing groups as zeros), which in a list
// of addresses is far more likely a slip than an address. "::" itself is no host.
bool ReadIPv6Line(const std::string& line, std::string& text) {
  General::TIn6_addr address{};
  if (!TryStrToIPv6Text(line, address)) return false;
  // Eight groups written in full have seven colons. "1:2:3" has two and no "::", so it is refused
  // here, while "fe80::1" passes through its "::".
  if (line.find("::") == std::string::npos && std::count(line.begin(), line.end(), ':') != 7) return false;
  const General::TIPAddr ip = General::TIPAddr::Create(address);
  if (ip.IsEmpty()) return false;
  text = General::IPv6ToStr(address);
  return true;
}

// One line of a list in its canonical form; false when it holds no address of the type.
bool ReadLine(TSubstType type, const std::string& line, std::string& text) {
  switch (type) {
    case TSubstType::stHWList: {
      General::THWAddr mac{};
      if (!General::TryStrToHWAddr(line, mac)) return false;
      text = mac.ToString();
      return true;
    }
    case TSubstType::stIPv4List: {
      uint32_t address = 0;
      if (!TryStrToIPv4(line, address)) return false;
      text = General::IPv4ToStr(address);
      return true;
    }
    case TSubstType::stIPv6List:
      return ReadIPv6Line(line, text);
    // A range has no lines to read, and neither has stNone.
    default:
      return false;
  }
}

TAddressList ReadList(TSubstType type, const std::string& list) {
  TAddressList result;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find('\n', at);
    // The last line may lack a newline. Then end is the size of the text, and moving at one past
    // it ends the loop.
    if (end == std::string::npos) end = list.size();
    const std::string line = TrimLine(list.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    std::string text;
    if (ReadLine(type, line, text)) result.Addresses.push_back(std::move(text));
    else ++result.Dropped;
  }
  return result;
}

// A range end as the edit gives it: empty (or 0.0.0.0) for none.
enum class TEnd { Empty, Address, Invalid };
TEnd ReadEnd(const std::string& text, uint32_t& hostOrder) {
  hostOrder = 0;
  if (IsBlank(text)) return TEnd::Empty;
  const auto octets = ParseDottedQuad(text);
  if (!octets) return TEnd::Invalid;
  hostOrder = (uint32_t{(*octets)[0]} << 24) | (uint32_t{(*octets)[1]} << 16) | (uint32_t{(*octets)[2]} << 8) |
              (*octets)[3];
  return hostOrder == 0 ? TEnd::Empty : TEnd::Address;
}

bool IsList(TSubstType type) {
  return type == TSubstType::stHWList || type == TSubstType::stIPv4List || type == TSubstType::stIPv6List;
}

// The default serves both the range and the IPv4 list, as each yields single IPv4 addresses.
TRuleAddrType AddrTypeOf(TSubstType type) {
  switch (type) {
    case TSubstType::stHWList: return TRuleAddrType::atSingleHW;
    case TSubstType::stIPv6List: return TRuleAddrType::atSingleIPv6;
    default: return TRuleAddrType::atSingleIPv4;
  }
}

}  // namespace

// ---- the address source ----

const std::vector<std::string>& SubstTypeTexts() {
  // The order must follow TSubstType, because CheckSubst uses the enum value as an index into
  // these texts.
  static const std::vector<std::string> texts{"IPv4 address range", "List of MAC addresses", "List of IPv4 addresses",
                                              "List of IPv6 addresses"};
  return texts;
}

bool IsSubstTypeAvailable(TSubstType type, TRuleProtocol protocol) {
  switch (type) {
    case TSubstType::stRange:
    case TSubstType::stIPv4List: return IsIPv4Protocol(protocol);
    case TSubstType::stHWList: return true;
    case TSubstType::stIPv6List: return IsIPv6Protocol(protocol);
    default: return false;
  }
}

// Options are tried in enum order. A protocol that is IPv6 but not IPv4 therefore gets the MAC
// list, which comes before the IPv6 list and suits any protocol.
TSubstType FirstAvailableSubstType(TRuleProtocol protocol) {
  for (int i = 0; i < SubstTypeCount; ++i)
    if (IsSubstTypeAvailable(static_cast<TSubstType>(i), protocol)) return static_cast<TSubstType>(i);
  return TSubstType::stNone;
}

// ---- checks ----

TCheckResult CheckBatchBaseName(const std::string& baseName) {
  if (IsBlank(baseName)) return Needed(F::bfBaseName, "Base Rule Name");
  return std::nullopt;
}

TCheckResult CheckBatchProtocol(TRuleProtocol protocol) {
  if (!IsIPProtocol(protocol))
    return Refused(F::bfProtocol, "For batch rules creation an IPv4 or IPv6 protocol must be chosen");
  return std::nullopt;
}

TCheckResult CheckSubst(const TSubstValues& values, TRuleProtocol protocol) {
  if (values.Type == TSubstType::stNone) return Needed(F::bfType, "Create rules based on");
  if (!IsSubstTypeAvailable(values.Type, protocol)) return Refused(F::bfType, "Inactive option chosen");
  if (IsList(values.Type)) {
    if (IsBlank(values.List)) return Needed(F::bfList, SubstTypeTexts()[static_cast<size_t>(values.Type)]);
    // Only lines that hold an address count towards the limit: 1030 lines with 10 unreadable ones
    // make 1020 rules and pass.
    if (ReadList(values.Type, values.List).Addresses.size() > size_t{MaxBatchRules})
      return Refused(F::bfList, TooManyRules);
    return std::nullopt;
  }
  uint32_t from = 0, to = 0;
  const TEnd readFrom = ReadEnd(values.From, from);
  if (readFrom == TEnd::Empty) return Needed(F::bfFrom, RangeFromLabel);
  if (readFrom == TEnd::Invalid) return Refused(F::bfFrom, "Incorrect IPv4 address");
  const TEnd readTo = ReadEnd(values.To, to);
  if (readTo == TEnd::Empty) return Needed(F::bfTo, RangeToLabel);
  if (readTo == TEnd::Invalid) return Refused(F::bfTo, "Incorrect IPv4 address");
  // Equal ends are refused too, so a checked range holds at least two addresses. This test must
  // come before the subtraction below, which would wrap around if from were the larger.
  if (from >= to) return Refused(F::bfFrom, "From IP address must be less than to");
  if (to - from > uint32_t{MaxBatchRules - 1}) return Refused(F::bfTo, TooManyRules);
  return std::nullopt;
}

TAddressList BuildAddressList(const TSubstValues& values) {
  if (IsList(values.Type)) {
    TAddressList list = ReadList(values.Type, values.List);
    // Dropped still covers the whole list, including lines after the cut.
    if (list.Addresses.size() > size_t{MaxBatchRules}) list.Addresses.resize(size_t{MaxBatchRules});
    return list;
  }
  TAddressList list;
  uint32_t from = 0, to = 0;
  // Less strict than CheckSubst: equal ends are accepted here and give one address. A missing or
  // invalid end, or reversed ends, gives an empty list.
  if (values.Type != TSubstType::stRange || ReadEnd(values.From, from) != TEnd::Address ||
      ReadEnd(values.To, to) != TEnd::Address || from > to)
    return list;
  // The sum is made in 64 bits because from + 1023 can pass the 32-bit limit near 255.255.255.255.
  to = std::min<uint64_t>(to, uint64_t{from} + MaxBatchRules - 1);
  for (uint64_t a = from; a <= to; ++a)
    list.Addresses.push_back(General::IPv4ToStr(General::ByteSwap32(static_cast<uint32_t>(a))));
  return list;
}

// ---- sides ----

TBatchSides BatchSides(bool addressesAreDestination) {
  if (addressesAreDestination) return {"Destination", "Source"};
  return {"Source", "Destination"};
}

// The lower-case copy is a temporary that lives until the whole call has finished, so its c_str()
// is valid inside Format.
std::string PreviewCountText(int count, const TBatchSides& sides) {
  return General::Format("%d %s will be created with the following %s address and port", count,
                         count == 1 ? "rule" : "rules", General::LowerCase(sides.Addresses).c_str());
}

// The verbs follow the number: "1 line holds no MAC address and is left out", but "2 lines hold no
// MAC address and are left out".
std::string DroppedLinesText(int dropped, TSubstType type) {
  if (dropped <= 0) return {};
  const char* what = type == TSubstType::stHWList     ? "MAC address"
                     : type == TSubstType::stIPv6List ? "IPv6 address"
                                                      : "IPv4 address";
  return General::Format("%d %s no %s and %s left out", dropped, dropped == 1 ? "line holds" : "lines hold", what,
                         dropped == 1 ? "is" : "are");
}

// ---- rules ----

TBatchRules BuildBatchRules(const TBatchValues& values, const std::vector<std::string>& addresses,
                            const TGUIQuotaList& quotas, const Common::TRuleAddr::TGroupNameEvent& groupName) {
  TBatchRules rules;
  rules.reserve(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    std::unique_ptr<TGUIRuleItem> rule = TRuleCommands::NewRuleDefaults(0);
    if (groupName) {
      rule->SrcAddr().SetOnGroupName(groupName);
      rule->DstAddr().SetOnGroupName(groupName);
    }
    // Numbers follow the address list: base name "Office" with three addresses gives "Office 1" to
    // "Office 3".
    rule->SetName(values.BaseName + " " + std::to_string(i + 1));
    rule->SetDirection(values.Direction);
    SaveRate(values.Rate, quotas, *rule);
    rule->SetProtocol(values.Protocol);
    rule->SetAdapterID(values.AdapterID);
    // The side is chosen once, through references, so the code below serves both directions. With
    // AddressesAreDestination set, the listed address and SubstPort go to the destination, and
    // BaseAddr and BasePort to the source.
    Common::TRuleAddr& own = values.AddressesAreDestination ? rule->DstAddr() : rule->SrcAddr();
    Common::TRulePort& ownPort = values.AddressesAreDestination ? rule->DstPort() : rule->SrcPort();
    Common::TRuleAddr& other = values.AddressesAreDestination ? rule->SrcAddr() : rule->DstAddr();
    Common::TRulePort& otherPort = values.AddressesAreDestination ? rule->SrcPort() : rule->DstPort();
    own.SetInverted(false);
    // The type follows from the chosen option, not from the text of the address, so addresses must
    // have been built for the same option as values.Type.
    own.SetAddrType(AddrTypeOf(values.Type));
    own.SetAsString(addresses[i]);
    SavePort(values.SubstPort, ownPort);
    SaveAddr(values.BaseAddr, other);
    SavePort(values.BasePort, otherPort);
    rule->SetScheduled(values.Schedule.Checked);
    if (values.Schedule.Checked) rule->SetScheduleID(values.Schedule.ObjectID);
    rule->SetMapped(values.Mapping.Checked);
    if (values.Mapping.Checked) rule->SetMappingID(values.Mapping.ObjectID);
    // Saved even when the mapping is unchecked, unlike the mapping's ID.
    SavePort(values.MappingPort, rule->MappingPort());
    rules.push_back(std::move(rule));
  }
  return rules;
}

// ---- sending ----

TBatchApply::TBatchApply(TCtrl& ctrl) : FCtrl(ctrl) {}

// Compares the sent rules with the new list as clipboard text and stops at the first difference.
// If 12 of 40 rules were sent, an unchanged list resumes at rule 13, a new base name starts from
// the first, and a list that first differs at the sixth rule counts five as sent. FAdded is left
// alone, since it spans all lists.
void TBatchApply::SetRules(TBatchRules rules) {
  int kept = 0;
  while (kept < FSent && kept < static_cast<int>(rules.size()) &&
         CopyToClipboardText(*FRules[size_t(kept)]) == CopyToClipboardText(*rules[size_t(kept)]))
    ++kept;
  // The old rules are destroyed by this assignment, so the comparison has to be finished before
  // it.
  FRules = std::move(rules);
  FSent = kept;
}

// start is fixed on entry, which lets OnProgress mark the first rule of this run even when it
// resumes midway. With everything sent, the loop does nothing.
void TBatchApply::Apply() {
  const int start = FSent;
  for (int i = start; i < Count(); ++i) {
    if (OnProgress) OnProgress(i, Count(), i == start);
    TGUIRuleItem& rule = *FRules[size_t(i)];
    // ID 0 appends the rule after the engine's last.
    rule.SetID(0);
    // Only a pointer is passed. FRules keeps the rule, which SetRules later needs for its
    // comparison. If Execute throws, both counters below stay as they were, so the next Apply
    // starts with this same rule.
    FCtrl.Execute(Common::TXMLCommand::XmlAddRule, {{"item", &rule}});
    ++FSent;
    ++FAdded;
  }
}

// An Apply that resumes at index 13 reports there because it is the first, and next at index 20.
bool ShowsProgressAt(int index, bool first) { return first || index % 10 == 0; }

std::string ProgressText(int index, int count) { return General::Format("Creating rule %d of %d", index + 1, count); }

}  // namespace GUI
