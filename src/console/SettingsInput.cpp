/*
 * Moves the engine's settings into an editable input and back, checks that input, and sends the
 * result to the engine. The path is LoadSettingsInput, the user's edits, CheckSettingsInput,
 * SaveSettingsInput into a TGUISettings, then StoreSettings. The check and the save both judge
 * filter ranges with ParseFilterRange, so they agree on what a valid line is. StoreSettings and
 * StoreWebTemplates write to the engine first and refresh the console's cached copy with
 * CopySettings only afterwards, so a command that throws leaves the cache as it was.
 */
#include "console/SettingsInput.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/Types.h"
#include "common/WebPageDefaults.h"
#include "console/Validator.h"
#include "general/SysUtils.h"

namespace GUI {

using Common::TEmailSettings;

// Makes dest a full copy, including the parts set one by one after Assign. The filter list is
// cleared and rebuilt from new items, so the two objects share none. Without the self test,
// copying an object onto itself would clear the list it is about to read.
void CopySettings(const TGUISettings& source, TGUISettings& dest) {
  if (&source == &dest) return;
  dest.Assign(source);
  dest.FilterList().Clear();
  for (const auto& item : source.FilterList()) {
    auto copy = std::make_unique<Common::TFilterItem>();
    copy->Assign(*item);
    dest.FilterList().Add(std::move(copy));
  }
  dest.WebPageHeader() = source.WebPageHeader();
  dest.WebPageFooter() = source.WebPageFooter();
  dest.WebPageUsage() = source.WebPageUsage();
  dest.RecvColor = source.RecvColor;
  dest.SendColor = source.SendColor;
  dest.OneWayColor = source.OneWayColor;
  dest.InactiveColor = source.InactiveColor;
}

namespace {

// The host part of a login host text: without brackets and without a port.
std::string HostPart(const std::string& text) {
  // A bare IPv6 address has to be recognised first, because the cut at the first colon would leave
  // nothing of "::1". With brackets, "[::1]:80" gives "::1"; an unclosed "[::1" gives the same.
  // "localhost:80" gives "localhost".
  const std::string host = General::Trim(text);
  if (TValidator::IsIPv6(host)) return host;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  const size_t colon = host.find(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

}  // namespace

bool IsLocalHost(const std::string& host) {
  const std::string name = HostPart(host);
  if (General::SameText(name, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// ---- load and save ----

void LoadSettingsInput(const TGUISettings& settings, int ruleDoubleClickAction, TSettingsInput& input) {
  // Both password fields start with the stored password, so an input the user has not touched
  // passes the comparison in CheckSettingsInput.
  input.Password1 = settings.UserPassword();
  input.Password2 = settings.UserPassword();
  // Any value other than 1 falls back to 0, the rule usage window.
  input.RuleDoubleClickAction = ruleDoubleClickAction == 1 ? 1 : 0;
  input.LimitedPassword = settings.LimitedPassword();
  input.LimitedEnabled = settings.LimitedEnabledSet();
  input.RateDisplay = settings.RateDisplay();
  input.RateFormat = settings.RateFormat();
  input.SizeFormat = settings.SizeFormat();
  input.RecvColor = settings.RecvColor;
  input.SendColor = settings.SendColor;
  input.OneWayColor = settings.OneWayColor;
  input.InactiveColor = settings.InactiveColor;
  input.FilterUsed = settings.FilterUsed();
  input.FilterLines.clear();
  for (const auto& item : settings.FilterList()) input.FilterLines.push_back(item->GetAsString());
  input.WeekBeginsOn = settings.WeekBeginsOn();
  input.MonthBeginsOn = settings.MonthBeginsOn();
  input.MaxQueueSize = settings.MaxQueueSize();
  input.DontQueueACK = settings.DontQueueACK();
  input.FloodThreshold = settings.FloodThreshold();
  input.FloodPadding = settings.FloodPadding();
  input.DPIOff = settings.DPIOffSet();
  input.EnableWebInfo = settings.EnableWebInfo();
  input.WebInfoPort = settings.WebInfoPortNo();
  input.RecvLabel = settings.RecvLabel();
  input.SendLabel = settings.SendLabel();
  input.DBKeepRecords = settings.DBKeepRecords();
  const TEmailSettings& email = settings.Email();
  input.EmailEnabled = email.Enabled();
  input.ServName = email.ServName();
  input.FromAddr = email.FromAddr();
  input.FromName = email.FromName();
  input.AuthType = email.AuthType();
  input.AuthUser = email.AuthUser();
  input.AuthPass = email.AuthPass();
  input.ConnType = email.ConnType();
}

// The server name and sender address lose their outer blanks; the sender's name, user name and
// password are stored exactly as typed.
void SaveEmailInput(const TSettingsInput& input, TEmailSettings& email) {
  email.SetEnabled(input.EmailEnabled);
  email.SetServName(General::Trim(input.ServName));
  email.SetFromAddr(General::Trim(input.FromAddr));
  email.SetFromName(input.FromName);
  email.SetAuthType(input.AuthType);
  email.SetAuthUser(input.AuthUser);
  email.SetAuthPass(input.AuthPass);
  email.SetConnType(input.ConnType);
}

void SaveSettingsInput(const TSettingsInput& input, TGUISettings& settings, int& ruleDoubleClickAction) {
  // The ranges first: a bad line stops the save before any value changed.
  Common::TFilterList ranges;
  // Each line is parsed into a local list that replaces the stored one only further down. What is
  // added is the item's own text and not the typed line, so the spacing around the dash does not
  // reach the list.
  for (const std::string& line : input.FilterLines) {
    Common::TFilterItem item;
    if (auto fault = ParseFilterRange(line, &item)) Common::RaiseSoftError(*fault);
    ranges.AddUnique(item.GetAsString());
  }
  settings.SetUserPassword(input.Password1);
  settings.SetLimitedPassword(input.LimitedPassword);
  settings.SetLimitedEnabledSet(input.LimitedEnabled);
  settings.SetRateDisplay(input.RateDisplay);
  settings.SetRateFormat(input.RateFormat);
  settings.SetSizeFormat(input.SizeFormat);
  settings.RecvColor = input.RecvColor;
  settings.SendColor = input.SendColor;
  settings.OneWayColor = input.OneWayColor;
  settings.InactiveColor = input.InactiveColor;
  settings.SetFilterUsed(input.FilterUsed);
  settings.FilterList().Clear();
  for (const auto& item : ranges) settings.FilterList().AddUnique(item->GetAsString());
  settings.SetWeekBeginsOn(static_cast<uint8_t>(input.WeekBeginsOn));
  settings.SetMonthBeginsOn(static_cast<uint8_t>(input.MonthBeginsOn));
  settings.SetMaxQueueSize(input.MaxQueueSize);
  settings.SetDontQueueACK(input.DontQueueACK);
  settings.SetFloodThreshold(input.FloodThreshold);
  settings.SetFloodPadding(input.FloodPadding);
  settings.SetDPIOffSet(input.DPIOff);
  settings.SetEnableWebInfo(input.EnableWebInfo);
  // The cast keeps only the low 16 bits (65616 would become 80), so the port must be in range
  // before this call.
  settings.SetWebInfoPortNo(static_cast<uint16_t>(input.WebInfoPort));
  settings.SetRecvLabel(input.RecvLabel);
  settings.SetSendLabel(input.SendLabel);
  settings.SetDBKeepRecords(input.DBKeepRecords);
  SaveEmailInput(input, settings.Email());
  // This choice goes back through the reference because it belongs to the console's saved state
  // and not to the settings sent to the engine.
  ruleDoubleClickAction = input.RuleDoubleClickAction;
}

// ---- checks ----

const std::vector<std::string>& LimitedActionNames() {
  static const std::vector<std::string> names = {
      "Rule - Add",          "Rule - Edit",          "Rule - Remove",     "Rule - Reset",      "Rule - Move",
      "Quota - Add",         "Quota - Edit",         "Quota - Remove",    "Quota - Boost",     "View - Quota Manager",
      "View - Global Report", "View - Live Report", "View - Event Log"};
  return names;
}

const std::vector<TNamedColour>& SystemColourNames() {
  // The values use the stored colour form, 0xFF000000 plus a system colour index. "Window text"
  // equals DefaultOneWayColor and "Grey text" equals DefaultInactiveColor, so both defaults can be
  // found by name here.
  static const std::vector<TNamedColour> names = {
      {"Window text", 0xFF000008},     {"Grey text", 0xFF000011},        {"Window background", 0xFF000005},
      {"Button face", 0xFF00000F},     {"Button text", 0xFF000012},      {"Button shadow", 0xFF000010},
      {"Highlight", 0xFF00000D},       {"Highlighted text", 0xFF00000E}, {"Hot-tracked item", 0xFF00001A},
      {"Tooltip text", 0xFF000017},    {"Tooltip background", 0xFF000018}, {"Application workspace", 0xFF00000C},
  };
  return names;
}

namespace {

// An address of either family in network order; false for text that is neither.
struct TRangeEnd {
  int Family = 0;
  // Large enough for IPv6. An IPv4 address fills only the first 4 bytes, so loops and comparisons
  // must stop at Size.
  uint8_t Bytes[16]{};
  size_t Size = 0;
};

// inet_pton accepts a bare address only: a port, brackets, a prefix length or a blank inside the
// text makes it fail for both families.
bool ParseRangeEnd(const std::string& text, TRangeEnd& end) {
  if (inet_pton(AF_INET, text.c_str(), end.Bytes) == 1) {
    end.Family = AF_INET;
    end.Size = 4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), end.Bytes) == 1) {
    end.Family = AF_INET6;
    end.Size = 16;
    return true;
  }
  return false;
}

bool IsAllZero(const TRangeEnd& end) {
  for (size_t i = 0; i < end.Size; ++i)
    if (end.Bytes[i] != 0) return false;
  return true;
}

}  // namespace

// Gives the fault as text, or nothing when the line is valid. The item is written only after all
// checks have passed, and may be null when only the verdict is wanted. A single address is entered
// as a range with equal ends, which passes because only a first address above the last is refused.
std::optional<std::string> ParseFilterRange(const std::string& line, Common::TFilterItem* item) {
  const std::string text = General::Trim(line);
  // Neither family's accepted text contains a dash, so the first one is the separator. A second
  // dash stays in the last part, which then fails as an address.
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return "a range is two addresses joined by \"-\"";
  const std::string firstText = General::Trim(text.substr(0, dash));
  const std::string lastText = General::Trim(text.substr(dash + 1));
  TRangeEnd first;
  TRangeEnd last;
  if (!ParseRangeEnd(firstText, first)) return "\"" + firstText + "\" is no IP address";
  if (!ParseRangeEnd(lastText, last)) return "\"" + lastText + "\" is no IP address";
  // This has to come before the byte comparison, which uses the size of the first address for
  // both.
  if (first.Family != last.Family) return "both addresses must be IPv4 or both IPv6";
  if (IsAllZero(first) || IsAllZero(last)) return "an all-zero address cannot bound a range";
  // Network order compares as the numbers do.
  if (std::memcmp(first.Bytes, last.Bytes, first.Size) > 0) return "the first address is above the last";
  if (item != nullptr) item->SetAsString(firstText + "-" + lastText);
  return std::nullopt;
}

std::vector<std::string> FilterLinesOfText(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The bound includes text.size(), so an empty text or one ending in a newline gets one more
  // round with an empty line, which is dropped. The last round sets start to size + 1 and ends the
  // loop. "a\r\n\nb" gives "a" and "b".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!IsBlank(line)) lines.push_back(General::Trim(line));
    start = end + 1;
  }
  return lines;
}

// Stops at the first problem and names the field it belongs to, or gives nothing when the input
// can be saved. engineHost is the login host text and may carry a port or brackets, as IsLocalHost
// strips them.
std::optional<TSettingsProblem> CheckSettingsInput(const TSettingsInput& input, const std::string& engineHost) {
  using F = TSettingsField;
  auto error = [](F field, const std::string& message) { return TSettingsProblem{field, false, message}; };
  // The flag true marks a required field left empty; the text is then only the field's label,
  // while error() carries a whole sentence.
  auto needed = [](F field, const std::string& label) { return TSettingsProblem{field, true, label}; };

  if (input.Password1 != input.Password2) return error(F::sfPassword2, "Passwords do not match");
  // An engine without an access password takes logins from its own machine only: a console
  // elsewhere would lock itself out with the very command that sets it.
  if (input.Password1.empty() && !IsLocalHost(engineHost))
    return error(F::sfPassword1,
                 "The access password cannot be empty: without one the engine accepts only consoles on its own "
                 "machine, and this console would be locked out");
  // The ranges are stored whether or not they are used, so they are checked either way.
  for (const std::string& line : input.FilterLines)
    if (auto fault = ParseFilterRange(line))
      return error(F::sfFilterList, "Incorrect IP address range detected: " + line + " (" + *fault + ")");
  if (input.LimitedEnabled != 0 && input.LimitedPassword.empty())
    return needed(F::sfLimitedPassword, "Limited access password");
  // A limited password that is filled in has to satisfy these two rules even while limited access
  // is switched off, since it is stored either way.
  if (!input.LimitedPassword.empty()) {
    if (input.Password1.empty())
      return error(F::sfPassword1,
                   "When a limited access password is set, a non-empty regular access password must be also set");
    if (input.Password1 == input.LimitedPassword)
      return error(F::sfLimitedPassword, "Limited access password must be different from the regular access password");
  }
  if (input.EnableWebInfo && (input.WebInfoPort < 1 || input.WebInfoPort > 65535))
    return error(F::sfWebInfoPort, "The web-server port must be a number from 1 to 65535");
  if (input.EmailEnabled) {
    if (IsBlank(input.ServName)) return needed(F::sfServName, "SMTP server name");
    // A scratch object lets the mail settings' own parsing judge the server name. Only the
    // exception matters; the port it returns is discarded.
    TEmailSettings email;
    email.SetServName(General::Trim(input.ServName));
    try {
      email.GetServerPort();
    } catch (const General::Exception& e) {
      return error(F::sfServName, "Incorrect SMTP server name: " + std::string(e.what()));
    }
    if (IsBlank(input.FromAddr)) return needed(F::sfFromAddr, "From address");
    if (!TValidator::IsEmail(input.FromAddr)) return error(F::sfFromAddr, "Incorrect e-mail: " + input.FromAddr);
    if (IsBlank(input.FromName)) return needed(F::sfFromName, "From name");
    // Without authentication, leftover or missing credentials are not looked at. The password is
    // tested for being empty and not for being blank, so one made only of spaces is accepted.
    if (input.AuthType != TEmailSettings::TAuthType::atNone) {
      if (IsBlank(input.AuthUser)) return needed(F::sfAuthUser, "User name");
      if (input.AuthPass.empty()) return needed(F::sfAuthPass, "Password");
    }
  }
  return std::nullopt;
}

// Replaces any typed port with the usual one for the connection type: "mail:587" becomes
// "mail:465" for ctTLS and "mail:25" otherwise. A bare "::1" gains brackets, giving "[::1]:25", so
// that the port can be told from the address. Empty text stays empty and does not become a lone
// port.
std::string ServNameForConnType(const std::string& servName, TEmailSettings::TConnType connType) {
  const std::string port = connType == TEmailSettings::TConnType::ctTLS ? "465" : "25";
  const std::string text = General::Trim(servName);
  if (text.empty()) return text;
  std::string host;
  // Bracketed text is handled before the colon cut, as the address inside has colons of its own.
  // Whatever follows the closing bracket is dropped, and a missing bracket is added.
  if (text.front() == '[') {
    const size_t close = text.find(']');
    host = close == std::string::npos ? text + "]" : text.substr(0, close + 1);
  } else if (TValidator::IsIPv6(text)) {
    host = "[" + text + "]";
  } else {
    host = text.substr(0, text.find(':'));
  }
  return host + ":" + port;
}

// ---- what reaches the engine ----

void StoreSettings(TCtrl& ctrl, const TGUISettings& edited) {
  // The command goes first: if it throws, the cached settings and the client's password still
  // match what was in force before. Once it has succeeded, the client needs the new access
  // password for its later logins.
  ctrl.Execute(Common::TXMLCommand::XmlSetSettings, {{"item", static_cast<const Common::TRemotable*>(&edited)}});
  CopySettings(edited, ctrl.Settings());
  ctrl.Client().SetPassword(edited.UserPassword());
}

void SendTestMail(TCtrl& ctrl, const TEmailSettings& email, const std::string& recipient) {
  // The recipient is checked before anything is sent. The mail settings travel with the command,
  // so a test can use values that have not been stored.
  if (!TValidator::IsEmail(recipient)) throw EInputError("Incorrect e-mail: " + recipient);
  ctrl.Execute(Common::TXMLCommand::XmlEmailTest,
               {{"item", static_cast<const Common::TRemotable*>(&email)}, {"id", recipient}}, TestMailTimeouts);
}

const TWebTemplates& DefaultWebTemplates() {
  static const TWebTemplates defaults{Common::SplitLines(Common::DefaultWebPageHeader()),
                                      Common::SplitLines(Common::DefaultWebPageFooter()),
                                      Common::SplitLines(Common::DefaultWebPageUsage())};
  return defaults;
}

void StoreWebTemplates(TCtrl& ctrl, const TWebTemplates& templates) {
  TGUISettings fresh;
  // The settings are read anew and sent back whole with only the three templates replaced. Sending
  // the cached copy instead would undo whatever another console has changed on the engine since it
  // was read.
  ctrl.Execute(Common::TXMLCommand::XmlGetSettings);
  {
    // The reply is read from the client's reader, so it must be consumed before the next Execute.
    // The braces end the node guard's life at that point.
    Common::TCMDReader& reader = ctrl.Client().Reader();
    Common::TNodeGuard node(reader);
    reader.EnterElement("item");
    fresh.LoadFromXML(reader);
  }
  fresh.WebPageHeader() = templates.Header;
  fresh.WebPageFooter() = templates.Footer;
  fresh.WebPageUsage() = templates.Usage;
  ctrl.Execute(Common::TXMLCommand::XmlSetSettings, {{"item", static_cast<const Common::TRemotable*>(&fresh)}});
  const TGUISettings& cached = ctrl.Settings();
  // CopySettings copies the four colours too. They are taken over from the cache first, or the
  // user's colours would be replaced by whatever the new object holds.
  fresh.RecvColor = cached.RecvColor;
  fresh.SendColor = cached.SendColor;
  fresh.OneWayColor = cached.OneWayColor;
  fresh.InactiveColor = cached.InactiveColor;
  CopySettings(fresh, ctrl.Settings());
}

}  // namespace GUI
