#pragma once
// The settings dialog's and the template editor's logic apart from the widgets: the values the
// dialog shows, their checks (each failure names the field at fault, so the dialog focuses it),
// and the way an edited copy reaches the engine and only then the controller's cache.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Settings.h"
#include "console/Ctrl.h"

namespace GUI {

// A deep copy: values, nested records, the local-network ranges, the three page templates and the
// console's colours (Assign alone keeps the lists of the destination).
void CopySettings(const TGUISettings& source, TGUISettings& dest);

// Whether the host text (as the login took it: a name or an address, maybe in brackets, maybe
// with a port) names this machine: "localhost", 127.0.0.0/8 or ::1. Only such a console may leave
// the engine without an access password: the engine then takes logins from this machine alone.
bool IsLocalHost(const std::string& host);

// ---- the dialog's values ----

// What the settings dialog edits, as plain values: the widget layer fills it from its controls.
struct TSettingsInput {
  // General
  std::string Password1;
  std::string Password2;
  int RuleDoubleClickAction = 0;  // 0 usage info, 1 properties (the console's own)
  std::string LimitedPassword;
  Common::TLimitedEnabledSet LimitedEnabled = 0;
  // View
  Common::TRateDisplay RateDisplay = Common::TRateDisplay::rdBytesPerSec;
  Common::TValueFormat RateFormat = Common::TValueFormat::vfAuto;
  Common::TValueFormat SizeFormat = Common::TValueFormat::vfAuto;
  uint32_t RecvColor = 0;
  uint32_t SendColor = 0;
  uint32_t OneWayColor = 0;
  uint32_t InactiveColor = 0;
  // LAN
  bool FilterUsed = false;
  std::vector<std::string> FilterLines;
  // Quotas: 1 = Monday .. 7 = Sunday; 1..31
  int WeekBeginsOn = 1;
  int MonthBeginsOn = 1;
  // Advanced
  int MaxQueueSize = 500;
  bool DontQueueACK = true;
  int FloodThreshold = 0;
  int FloodPadding = 0;
  // DPI
  Common::TCommonSettings::TDPIProtocolSet DPIOff;
  // Usage Info
  bool EnableWebInfo = false;
  int WebInfoPort = 80;
  std::string RecvLabel;
  std::string SendLabel;
  // Storage
  Common::TDBKeepRecords DBKeepRecords = Common::TDBKeepRecords::krSixMonths;
  // E-mail
  bool EmailEnabled = false;
  std::string ServName;
  std::string FromAddr;
  std::string FromName;
  Common::TEmailSettings::TAuthType AuthType = Common::TEmailSettings::TAuthType::atNone;
  std::string AuthUser;
  std::string AuthPass;
  Common::TEmailSettings::TConnType ConnType = Common::TEmailSettings::TConnType::ctRegular;
};

// The record's values as the dialog shows them (a range per line, in the record's own text).
void LoadSettingsInput(const TGUISettings& settings, int ruleDoubleClickAction, TSettingsInput& input);
// Writes the values into the record (the ranges anew, without duplicates). A range that does not
// parse raises before anything is written: check the input first.
void SaveSettingsInput(const TSettingsInput& input, TGUISettings& settings, int& ruleDoubleClickAction);
// The e-mail values alone, as the test mail sends them before anything is saved.
void SaveEmailInput(const TSettingsInput& input, Common::TEmailSettings& email);

// ---- checks ----

enum class TSettingsField {
  sfPassword1,
  sfPassword2,
  sfFilterList,
  sfLimitedPassword,
  sfWebInfoPort,
  sfServName,
  sfFromAddr,
  sfFromName,
  sfAuthUser,
  sfAuthPass
};

struct TSettingsProblem {
  TSettingsField Field;
  bool ValueNeeded = false;  // the message is the field's label
  std::string Message;
};

// The desktop's colours the rule colours may follow, with readable names (stored as 0xFF000000
// plus the system colour's index).
const std::vector<TNamedColour>& SystemColourNames();

// The items of the limited-access check list, in bit order.
const std::vector<std::string>& LimitedActionNames();

// Reads one local-network range ("first-last", blanks around either address allowed): both of one
// family, neither all zero, the first not above the second. The reason otherwise.
std::optional<std::string> ParseFilterRange(const std::string& line, Common::TFilterItem* item = nullptr);
// The lines the LAN memo's text stands for: blank lines carry nothing and are left out.
std::vector<std::string> FilterLinesOfText(const std::string& text);

// The first problem of the input, in the order the dialog reports them; none when it is good.
// `engineHost` is the host the console is logged in to (an empty access password is taken only
// for an engine on this machine).
std::optional<TSettingsProblem> CheckSettingsInput(const TSettingsInput& input, const std::string& engineHost);

// The server text after a change of the connection type: the type's usual port (465 for TLS on its
// dedicated port, 25 otherwise) replaces the one given or is appended; an IPv6 address keeps its
// brackets (and gets them when it had none).
std::string ServNameForConnType(const std::string& servName, Common::TEmailSettings::TConnType connType);

// ---- what reaches the engine ----

// Sends the edited record whole; once the engine took it, the controller's cache holds it and the
// client logs in with its access password. A refusal raises and leaves the cache as it was.
void StoreSettings(TCtrl& ctrl, const TGUISettings& edited);

// The test mail through the engine with the e-mail values as given (not yet saved). An address
// without "@" raises EInputError; the engine's refusal (a limited login, a server that does not
// answer) raises with the engine's words.
void SendTestMail(TCtrl& ctrl, const Common::TEmailSettings& email, const std::string& recipient);

// The three page templates, in the editor's tab order.
struct TWebTemplates {
  Common::TStringList Header;
  Common::TStringList Footer;
  Common::TStringList Usage;
};
// The built-in texts the editor's Revert puts back (those the engine starts with).
const TWebTemplates& DefaultWebTemplates();
// Fetches the engine's settings afresh, puts the templates into that copy, sends it and then
// adopts it: whatever another console changed meanwhile (a password included) stays as it is.
void StoreWebTemplates(TCtrl& ctrl, const TWebTemplates& templates);

}  // namespace GUI
