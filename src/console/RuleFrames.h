#pragma once
// What the frames a rule is edited with decide without widgets. Each frame's input is a plain
// value (what its controls hold); these functions load it from the rule, check it and write it
// back. A check answers with the failure (which control, which exception, which message) rather
// than raising it, so the widget layer can focus the control at fault first and the tests read
// one table of cases.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Rule.h"
#include "common/Settings.h"
#include "console/Types.h"
#include "console/Validator.h"

namespace GUI {

class TCtrl;

// ---- failed checks ----

// Which exception a failed check becomes: EValueNeeded (the message is the field's label) or
// EInputError (the message says why).
enum class TCheckKind { ckValueNeeded, ckInputError };

// A failed check: the field of the frame at fault (each frame numbers its own), the kind and text.
struct TCheckFailure {
  int Field = 0;
  TCheckKind Kind = TCheckKind::ckInputError;
  std::string Message;
  bool operator==(const TCheckFailure&) const = default;
};
using TCheckResult = std::optional<TCheckFailure>;

// Raises the failure as EValueNeeded or EInputError naming the control (nothing for none).
void RaiseCheck(const TCheckResult& failure, QObject* control);

// ---- address condition ----

// The address frame's kinds, in list order.
enum class TAddrKind { akAny, akLocalHost, akHW, akIPv4, akIPv4Range, akIPv6, akIPv6Range, akGroup, akDomainName };
constexpr int AddrKindCount = 9;

// "Any", "Local host", "MAC address", ... in list order.
const std::vector<std::string>& AddrKindTexts();
Common::TRuleAddrType AddrTypeOfKind(TAddrKind kind);
TAddrKind AddrKindOfType(Common::TRuleAddrType type);
// Whether the kind fits the protocol (every kind does with anyProtocol).
bool IsAddrKindAvailable(TAddrKind kind, Common::TRuleProtocol protocol, bool anyProtocol);
// Every kind but "Any".
inline bool CanInvertAddr(TAddrKind kind) { return kind != TAddrKind::akAny; }

// The controls of the address frame a check may blame.
enum class TAddrField { afKind, afValue, afFrom, afTo, afGroup, afDomain };

// What the address frame's controls hold. Value is the single address or MAC text; an IPv4 text
// that is empty or "0.0.0.0" counts as no address. GroupID 0: no group chosen.
struct TAddrValues {
  TAddrKind Kind = TAddrKind::akAny;
  bool Inverted = false;
  std::string Value;
  std::string From;
  std::string To;
  uint32_t GroupID = 0;
  std::string Domain;
  bool operator==(const TAddrValues&) const = default;
};

// The kind's value as the frame shows it: IPv4 dotted, IPv6 in its canonical form, the MAC as
// upper-case pairs joined by ":", the group's ID, the domain name. The other fields stay empty.
TAddrValues LoadAddr(const Common::TRuleAddr& addr);
// The protocol checks first (unless anyProtocol), then the chosen kind's value.
TCheckResult CheckAddr(const TAddrValues& values, Common::TRuleProtocol protocol, bool anyProtocol);
// The inversion (only where the kind can be inverted), the type and the chosen kind's value; the
// values of other kinds held in the address stay. Check first: a text that does not parse raises.
void SaveAddr(const TAddrValues& values, Common::TRuleAddr& addr);

// The MAC as the frame shows it: "00:1A:2B:3C:4D:5E".
std::string HWAddrDisplayText(const General::THWAddr& addr);

// ---- port condition ----

enum class TPortKind { pkAny, pkSpecific };
const std::vector<std::string>& PortKindTexts();  // "Any", "Specific"
bool IsPortKindAvailable(TPortKind kind, Common::TRuleProtocol protocol);
inline bool CanInvertPort(TPortKind kind) { return kind == TPortKind::pkSpecific; }
// The label of the edit "Specific" shows.
constexpr const char* PortEditLabel = "One or more (comma or dash separated)";

enum class TPortField { pfKind, pfText };

struct TPortValues {
  TPortKind Kind = TPortKind::pkAny;
  bool Inverted = false;
  std::string Text;
  bool operator==(const TPortValues&) const = default;
};

// The port list with every "," followed by a blank.
TPortValues LoadPort(const Common::TRulePort& port);
TCheckResult CheckPort(const TPortValues& values, Common::TRuleProtocol protocol);
// The text stored without blanks; nothing for "Any".
void SavePort(const TPortValues& values, Common::TRulePort& port);

// ---- protocol ----

// "Any", "IPv4 based", ... "ARP": one per member of TRuleProtocol, in its order.
const std::vector<std::string>& ProtocolTexts();
// Members 1 to 14.
inline bool IsIPBasedProtocol(Common::TRuleProtocol protocol) { return IsIPProtocol(protocol); }
// The entries drawn grey while only IP protocols may be chosen: "Any", "PPPoE", "ARP".
bool IsProtocolGreyForIPOnly(Common::TRuleProtocol protocol);

// ---- rate limit ----

enum class TRateUnit { ruBytes, ruBits, ruQuota };
enum class TRateField { rfRate };

// The smallest numeric rate a rule takes, in bytes per second.
constexpr int32_t MinRateLimit = 300;

struct TRateValues {
  bool Combined = false;
  TRateUnit Unit = TRateUnit::ruBytes;
  std::string Text;      // the rate typed, in the unit's form
  uint32_t QuotaID = 0;  // the quota chosen; 0 for none
  bool operator==(const TRateValues&) const = default;
};

// The rate list's entries for bytes or bits: "Unlimited", "Blocked", then the used rates.
std::vector<std::string> RateChoices(const std::vector<std::string>& usedRates);
// A quota rate as "Quota" with its ID; otherwise the text in the unit the settings show rates in.
TRateValues LoadRate(const Common::TCommonRuleItem& rule, Common::TRateDisplay display);
// Reads the text of a bytes or bits rate; the reason it is refused, or empty text.
std::string ParseRateText(TRateUnit unit, const std::string& text, Common::TRuleRateValue& rate);
// numeric: whether the rate (or the chosen quota's initial rate) is a number; set when the check
// passes.
TCheckResult CheckRate(const TRateValues& values, const TGUIQuotaList& quotas, bool* numeric = nullptr);
// A quota copies its initial rate into the rule. Check first.
void SaveRate(const TRateValues& values, const TGUIQuotaList& quotas, Common::TCommonRuleItem& rule);

// ---- interface ----

// The adapters' names with their IDs; "All interfaces" with ID 0 first when allowAll.
TItemNames InterfaceEntries(const TItemNames& adapters, bool allowAll);
// The first entry carrying the ID, -1 for none.
int IndexOfID(const TItemNames& names, uint32_t id);

// ---- penalties and throttle ----

// The reduction label: "Throttle to, %" up to 100, "Boost to, %" above.
std::string PenaltyReductionLabel(int reduction);
// "Throttle everything to (% of rate limit)" up to 100, "Boost ..." above.
std::string ThrottleReduceLabel(int reduction);
// "Enable %s penalty" with the kind.
std::string PenaltyCheckText(const std::string& kind);

// The penalty frame's setup: the kind ("time"), the threshold's label and range.
struct TPenaltySetup {
  std::string Kind;
  std::string ThresholdLabel;
  int Minimum = 0;
  int Maximum = 0;
  int Step = 1;
};
constexpr int MaxReduction = 200;

// The throttle's categories in list order: name and mask, checked when the throttle has it.
struct TThrottleCategory {
  std::string Name;
  uint32_t Mask = 0;
  bool Checked = false;
  bool operator==(const TThrottleCategory&) const = default;
};
std::vector<TThrottleCategory> ThrottleCategories(const Common::TWideThrottle& throttle);
constexpr int MinThrottleDuration = 10;
constexpr int MaxThrottleDuration = 3600;

// ---- optional reference (schedule, mapping) ----

struct TReferenceValues {
  bool Checked = false;
  uint32_t ObjectID = 0;  // 0: none chosen
  bool operator==(const TReferenceValues&) const = default;
};
// A checked box needs an object chosen: EValueNeeded with the kind ("Schedule").
TCheckResult CheckReference(const TReferenceValues& values, const std::string& kind);

// ---- MAC address lookup ----

// Asks the engine for the MAC of a neighbour: the address text goes in, the engine's 12
// hexadecimal digits come back (all zeros when no neighbour answered). Errors of the command
// propagate. Tests pass their own.
using THWLookup = std::function<std::string(const std::string& addressText)>;
// The lookup through the controller's XmlHWLookup.
THWLookup ControllerHWLookup(TCtrl& ctrl);
// The MAC text an edit gets from the engine's answer; nullopt when the answer is all zeros or no
// MAC at all (the engine found no neighbour), which the user is told instead.
std::optional<std::string> HWLookupAnswerText(const std::string& answer);
// What the user is told when no neighbour answered.
std::string HWLookupNotFoundText(const std::string& addressText);

}  // namespace GUI
