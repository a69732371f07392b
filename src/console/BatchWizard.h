#pragma once
// What the batch rule wizard decides without widgets: which address sources a protocol allows,
// the checks of each step, the address list built from a range or from lines of text, the rules
// built from the pages' values (one per address), and the sending of those rules, which
// remembers how far it got so that a second Apply after a failure sends only the rest.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Rule.h"
#include "console/RuleFrames.h"
#include "console/Types.h"

namespace GUI {

class TCtrl;

// ---- the address source ----

// The options of "Create rules based on", in their order; stNone while none is chosen.
enum class TSubstType { stNone = -1, stRange, stHWList, stIPv4List, stIPv6List };
constexpr int SubstTypeCount = 4;

// "IPv4 address range", "List of MAC addresses", "List of IPv4 addresses", "List of IPv6 addresses".
const std::vector<std::string>& SubstTypeTexts();
// The range and the IPv4 list need an IPv4 protocol, the IPv6 list an IPv6 one; MACs go with any.
bool IsSubstTypeAvailable(TSubstType type, Common::TRuleProtocol protocol);
// The first option the protocol allows (what entering the page chooses while none is chosen).
TSubstType FirstAvailableSubstType(Common::TRuleProtocol protocol);

// The most rules one run creates, from a range or a list alike.
constexpr int MaxBatchRules = 1024;

// The controls the wizard's checks may blame.
enum class TBatchField { bfBaseName, bfProtocol, bfType, bfList, bfFrom, bfTo };

// Labels of the range's two edits (also what a missing end is called).
constexpr const char* RangeFromLabel = "IP address range from";
constexpr const char* RangeToLabel = "IP address range to";

// What the address page holds: the option, the lines of a list, and the range's ends as dotted
// text (empty or 0.0.0.0: no address).
struct TSubstValues {
  TSubstType Type = TSubstType::stNone;
  std::string List;
  std::string From;
  std::string To;
  bool operator==(const TSubstValues&) const = default;
};

// The addresses, one per rule: range addresses dotted in ascending order, list lines in their
// order written canonically (a MAC as 12 upper-case digits, IPv6 in its short form); duplicates
// stay. Dropped counts the lines (blank ones aside) that hold no address of the chosen kind.
struct TAddressList {
  std::vector<std::string> Addresses;
  int Dropped = 0;
  bool operator==(const TAddressList&) const = default;
};

// ---- the checks of each step ----

// The base name is required.
TCheckResult CheckBatchBaseName(const std::string& baseName);
// Only an IP protocol can carry one address per rule.
TCheckResult CheckBatchProtocol(Common::TRuleProtocol protocol);
// The option must be one the protocol allows; a list must hold text; a range needs both ends,
// the first below the last; neither a range nor a list may give more than MaxBatchRules addresses.
TCheckResult CheckSubst(const TSubstValues& values, Common::TRuleProtocol protocol);
// The list of addresses (check first: an unchecked range gives what its ends allow, at most
// MaxBatchRules addresses).
TAddressList BuildAddressList(const TSubstValues& values);

// ---- names of the two sides ----

struct TBatchSides {
  std::string Addresses;  // "Source" or "Destination": the side the listed addresses go to
  std::string Other;      // the side every rule shares
};
TBatchSides BatchSides(bool addressesAreDestination);
// "12 rules will be created with the following source address and port" (one rule: "1 rule will ...").
std::string PreviewCountText(int count, const TBatchSides& sides);
// Empty when nothing was dropped; else "2 lines that hold no MAC address are left out".
std::string DroppedLinesText(int dropped, TSubstType type);

// ---- the rules ----

// The pages' values every rule shares.
struct TBatchValues {
  std::string BaseName;
  Common::TRuleDirection Direction = Common::TRuleDirection::rdAny;
  TRateValues Rate;
  Common::TRuleProtocol Protocol = Common::TRuleProtocol::rpIPv4Based;
  uint32_t AdapterID = 0;
  TSubstType Type = TSubstType::stNone;
  bool AddressesAreDestination = false;
  TPortValues SubstPort;  // the port on the addresses' side
  TAddrValues BaseAddr;   // the other side's address
  TPortValues BasePort;   // and port
  TReferenceValues Schedule;
  TReferenceValues Mapping;
  TPortValues MappingPort;
};

using TBatchRules = std::vector<std::unique_ptr<TGUIRuleItem>>;

// One new rule per address, named "<base name> <n>" from 1, each as a new rule of the editor
// starts (enabled, penalties prepared but off), the address of the list on its side. The
// schedule and mapping IDs are set only when checked. groupName (when given) names a group
// address for display. Check the pages first: values that do not parse raise.
TBatchRules BuildBatchRules(const TBatchValues& values, const std::vector<std::string>& addresses,
                            const TGUIQuotaList& quotas, const Common::TRuleAddr::TGroupNameEvent& groupName = {});

// ---- sending ----

// Sends a list of rules to the engine, one XmlAddRule each (ID 0: appended). A failed command
// stops it with the command's error; the rules sent before stay on the engine and are
// remembered, so the next Apply begins with the rule that failed.
class TBatchApply {
public:
  explicit TBatchApply(TCtrl& ctrl);

  // The rules to send. When the new list begins with the rules of the old one already sent (the
  // user went back and forth without changing them), those count as sent; otherwise none does.
  void SetRules(TBatchRules rules);
  const TBatchRules& Rules() const { return FRules; }
  int Count() const { return static_cast<int>(FRules.size()); }
  // How many of the rules, from the first, the engine took.
  int Sent() const { return FSent; }
  // How many rules every Apply so far added to the engine, whatever list they came from.
  int Added() const { return FAdded; }
  bool Done() const { return FSent == Count(); }

  // Before each rule is sent: its index from 0 and the count; first is true for the first rule
  // this Apply sends.
  std::function<void(int index, int count, bool first)> OnProgress;

  // Sends every rule not yet sent, in order.
  void Apply();

private:
  TCtrl& FCtrl;
  TBatchRules FRules;
  int FSent = 0;
  int FAdded = 0;
};

// "Creating rule 11 of 40": shown before the first rule an Apply sends and before rules 1, 11, 21...
bool ShowsProgressAt(int index, bool first);
std::string ProgressText(int index, int count);

}  // namespace GUI
