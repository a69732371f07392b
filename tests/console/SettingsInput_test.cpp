// The settings dialog's checks and values apart from the widgets, and what its save, the test mail
// and the template editor's save send to a real engine.

#include "console/SettingsInput.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/Types.h"
#include "common/WebPageDefaults.h"
#include "console/Ctrl.h"
#include "console/Validator.h"
#include "support/EngineProcess.h"
#include "support/Eventually.h"
#include "support/LocalSmtpd.h"

namespace {

using Common::TEmailSettings;
using GUI::TSettingsField;
using GUI::TSettingsInput;
using TestSupport::EngineProcess;

// The address comes from a block reserved for documentation and is no loopback address, so the
// checks take the engine as remote and insist on a regular password.
constexpr const char* RemoteHost = "192.0.2.10:8701";

// The baseline has to pass every check by itself, which the "good" case proves; only then is a
// refusal in another case due to that case's own change. The passwords are equal and not empty
// because RemoteHost accepts nothing less.
TSettingsInput GoodInput() {
  TSettingsInput input;
  input.Password1 = input.Password2 = "regular";
  input.FilterLines = {"192.168.0.0-192.168.255.255"};
  return input;
}

// Each call starts from a fresh GoodInput, so a change made for one case cannot leak into the
// next.
TSettingsInput With(const std::function<void(TSettingsInput&)>& change) {
  TSettingsInput input = GoodInput();
  change(input);
  return input;
}

// The mail fields are filled before the change runs, so a case can blank or spoil one of them and
// leave the rest valid. The other way round, the defaults would overwrite the value under test.
// The server name has no port, which the check accepts.
TSettingsInput WithMail(const std::function<void(TSettingsInput&)>& change) {
  return With([&](TSettingsInput& input) {
    input.EmailEnabled = true;
    input.ServName = "mail.example.org";
    input.FromAddr = "pacewell@example.org";
    input.FromName = "Pacewell";
    change(input);
  });
}

// Each row pairs an input with the one problem the check must report. Where an input has several
// faults, the row fixes which is found first, since the dialog can lead the user to one field at a
// time.
TEST(SettingsInput, ChecksInTheDialogsOrder) {
  struct Case {
    const char* Name;
    TSettingsInput Input;
    std::string Host;
    // Empty means the input is accepted; Message and ValueNeeded are then not compared.
    std::optional<TSettingsField> Field;
    std::string Message;  // the start of it
    // True in the rows where a required field is blank and the message starts with that field's
    // label, such as "User name". The empty access password has a full sentence of its own and
    // leaves this false.
    bool ValueNeeded = false;
  };
  using F = TSettingsField;
  // The message quotes the offending line after this prefix. Rows that append the line check the
  // quote too, which in "second line bad" shows that the second line is blamed and not the first.
  const std::string range = "Incorrect IP address range detected: ";
  const Case cases[] = {
      {"good", GoodInput(), RemoteHost, std::nullopt, ""},
      // The password check comes first, even with a bad range on the LAN tab.
      {"passwords differ", With([](auto& i) {
         // The two passwords differ in one capital letter, so the comparison must respect case.
         // The reversed range would be reported under sfFilterList if the ranges were checked
         // earlier.
         i.Password2 = "Regular";
         i.FilterLines = {"10.0.0.255-10.0.0.1"};
       }),
       RemoteHost, F::sfPassword2, "Passwords do not match"},
      // An engine elsewhere without a password would take no login from this console again.
      {"empty password, remote engine", With([](auto& i) { i.Password1 = i.Password2 = ""; }), RemoteHost,
       F::sfPassword1, "The access password cannot be empty"},
      {"empty password, localhost", With([](auto& i) { i.Password1 = i.Password2 = ""; }), "localhost", std::nullopt,
       ""},
      {"empty password, ::1", With([](auto& i) { i.Password1 = i.Password2 = ""; }), "[::1]:8701", std::nullopt, ""},
      // Ranges are stored whether or not the filter is on: checked either way.
      {"first above last, filter off", With([](auto& i) { i.FilterLines = {"10.0.0.255-10.0.0.1"}; }), RemoteHost,
       F::sfFilterList, range + "10.0.0.255-10.0.0.1"},
      {"all-zero first", With([](auto& i) {
         i.FilterUsed = true;
         i.FilterLines = {"0.0.0.0-10.0.0.1"};
       }),
       RemoteHost, F::sfFilterList, range + "0.0.0.0-10.0.0.1"},
      {"all-zero IPv6", With([](auto& i) { i.FilterLines = {"::-::1"}; }), RemoteHost, F::sfFilterList, range},
      {"mixed families", With([](auto& i) { i.FilterLines = {"10.0.0.1-2001:db8::1"}; }), RemoteHost,
       F::sfFilterList, range + "10.0.0.1-2001:db8::1 (both addresses must be IPv4 or both IPv6)"},
      {"one address", With([](auto& i) { i.FilterLines = {"10.0.0.1"}; }), RemoteHost, F::sfFilterList, range},
      {"no address", With([](auto& i) { i.FilterLines = {"lan-10.0.0.1"}; }), RemoteHost, F::sfFilterList, range},
      {"second line bad", With([](auto& i) { i.FilterLines = {"10.0.0.0-10.0.0.255", "10.0.0.1-10.0.0"}; }),
       RemoteHost, F::sfFilterList, range + "10.0.0.1-10.0.0"},
      {"IPv6 range with blanks", With([](auto& i) { i.FilterLines = {" 2001:db8::1 - 2001:db8::ff "}; }), RemoteHost,
       std::nullopt, ""},
      {"one-address range", With([](auto& i) { i.FilterLines = {"10.0.0.1-10.0.0.1"}; }), RemoteHost, std::nullopt,
       ""},
      {"rights without a limited password",
       With([](auto& i) { i.LimitedEnabled = Common::LimitedEnabledBit(Common::TLimitedEnabled::leRuleAdd); }),
       RemoteHost, F::sfLimitedPassword, "Limited access password", true},
      {"limited password equal to the regular", With([](auto& i) { i.LimitedPassword = "regular"; }), RemoteHost,
       F::sfLimitedPassword, "Limited access password must be different from the regular access password"},
      {"limited password without a regular one", With([](auto& i) {
         // Localhost alone would allow the empty regular password, as an earlier row shows. The
         // limited password is what makes it a problem, and the problem is pinned on the regular
         // password's field, where the user has to type.
         i.Password1 = i.Password2 = "";
         i.LimitedPassword = "limited";
       }),
       "localhost", F::sfPassword1, "When a limited access password is set, a non-empty regular access password"},
      {"web page on port 0", With([](auto& i) {
         // Port 0 is just below the valid range. The next row has the same port with the page off
         // and passes, so the port counts only while the page is enabled.
         i.EnableWebInfo = true;
         i.WebInfoPort = 0;
       }),
       RemoteHost, F::sfWebInfoPort, "The web-server port must be a number from 1 to 65535"},
      {"port 0 while the page is off", With([](auto& i) { i.WebInfoPort = 0; }), RemoteHost, std::nullopt, ""},
      {"mail off with nothing filled", With([](auto& i) { i.AuthType = TEmailSettings::TAuthType::atAuth; }),
       RemoteHost, std::nullopt, ""},
      {"mail without a server", WithMail([](auto& i) { i.ServName = " "; }), RemoteHost, F::sfServName,
       "SMTP server name", true},
      {"mail server port out of range", WithMail([](auto& i) { i.ServName = "mail.example.org:70000"; }), RemoteHost,
       F::sfServName, "Incorrect SMTP server name"},
      {"mail server bracket not closed", WithMail([](auto& i) { i.ServName = "[2001:db8::25:587"; }), RemoteHost,
       F::sfServName, "Incorrect SMTP server name"},
      {"mail server IPv6 with port", WithMail([](auto& i) { i.ServName = "[2001:db8::25]:587"; }), RemoteHost,
       std::nullopt, ""},
      {"mail without a sender", WithMail([](auto& i) { i.FromAddr = ""; }), RemoteHost, F::sfFromAddr, "From address",
       true},
      {"mail sender without @", WithMail([](auto& i) { i.FromAddr = "pacewell"; }), RemoteHost, F::sfFromAddr,
       "Incorrect e-mail: pacewell"},
      {"mail without a sender name", WithMail([](auto& i) { i.FromName = ""; }), RemoteHost, F::sfFromName,
       "From name", true},
      {"login without a user", WithMail([](auto& i) { i.AuthType = TEmailSettings::TAuthType::atAuth; }), RemoteHost,
       F::sfAuthUser, "User name", true},
      {"login without a password", WithMail([](auto& i) {
         // SASL needs a user and a password just as plain authentication does. The user is filled
         // in so that the check gets past it and reaches the password.
         i.AuthType = TEmailSettings::TAuthType::atSASL;
         i.AuthUser = "ops";
       }),
       RemoteHost, F::sfAuthPass, "Password", true},
  };
  for (const Case& c : cases) {
    const auto problem = GUI::CheckSettingsInput(c.Input, c.Host);
    // An assertion rather than an expectation, because the lines below dereference both optionals
    // and need them to agree.
    ASSERT_EQ(problem.has_value(), c.Field.has_value()) << c.Name << ": " << (problem ? problem->Message : "");
    if (!problem) continue;
    EXPECT_EQ(problem->Field, *c.Field) << c.Name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the rest of the message may vary without failing the row.
    EXPECT_EQ(problem->Message.rfind(c.Message, 0), 0u) << c.Name << ": " << problem->Message;
    EXPECT_EQ(problem->ValueNeeded, c.ValueNeeded) << c.Name;
  }
}

TEST(SettingsInput, LocalHostIsLoopbackOrLocalhost) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},  {"LocalHost:8701", true},  {"127.0.0.1", true},         {"127.1.2.3:9000", true},
      {"::1", true},        {"[::1]:8701", true},      {"[::1]", true},             {"192.0.2.1", false},
      {"128.0.0.1", false}, {"2001:db8::1", false},    {"[2001:db8::1]:8701", false}, {"engine.example.org", false},
      {"", false},
  };
  for (const auto& [host, local] : cases) EXPECT_EQ(GUI::IsLocalHost(host), local) << host;
}

// Choosing a connection type replaces the port, even one typed by hand: 587 becomes 25 for
// StartTLS, and TLS gives 465. A bare IPv6 address gains brackets, since 2001:db8::25:465 would
// read as a longer address. An empty name stays empty instead of turning into a lone port.
TEST(SettingsInput, ConnectionTypeSetsTheServersPort) {
  using C = TEmailSettings::TConnType;
  struct Case {
    const char* Server;
    C Type;
    const char* Expected;
  };
  const Case cases[] = {
      {"mail.example.org", C::ctTLS, "mail.example.org:465"},
      {"mail.example.org:465", C::ctRegular, "mail.example.org:25"},
      {"mail.example.org:587", C::ctStartTLS, "mail.example.org:25"},
      {"mail.example.org:", C::ctTLS, "mail.example.org:465"},
      // The colons of an IPv6 address are not the port's.
      {"[2001:db8::25]:587", C::ctTLS, "[2001:db8::25]:465"},
      {"[2001:db8::25]", C::ctRegular, "[2001:db8::25]:25"},
      {"2001:db8::25", C::ctTLS, "[2001:db8::25]:465"},
      {"", C::ctTLS, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GUI::ServNameForConnType(c.Server, c.Type), c.Expected) << c.Server;
}

TEST(SettingsInput, SaveWritesTheRangesOnceAndRefusesABadOneBeforeWriting) {
  GUI::TGUISettings settings;
  settings.SetRecvLabel("In");
  // This range is in the settings but not in the input saved later, so it shows that saving
  // replaces the list and does not add to it.
  settings.FilterList().AddUnique("10.0.0.0-10.255.255.255");
  TSettingsInput input;
  // Loading first gives the fields this test leaves alone their current values, so saving writes
  // them back unchanged. The 1 is the action, which the save later hands out through its last
  // parameter.
  GUI::LoadSettingsInput(settings, 1, input);
  // The second line is the first one with blanks around the addresses. Both are read as the same
  // range, so three lines end up as two entries.
  input.FilterLines = {"192.168.0.0-192.168.255.255", " 192.168.0.0 - 192.168.255.255", "2001:db8::-2001:db8::ffff"};
  input.RecvLabel = "Down";
  int action = 0;
  GUI::SaveSettingsInput(input, settings, action);
  ASSERT_EQ(settings.FilterList().Count(), 2);
  EXPECT_EQ(settings.FilterList()[0]->GetAsString(), "192.168.0.0-192.168.255.255");
  EXPECT_EQ(settings.FilterList()[1]->GetAsString(), "2001:db8::-2001:db8::ffff");
  EXPECT_EQ(settings.RecvLabel(), "Down");
  EXPECT_EQ(action, 1);

  // The first line is valid and only the second is bad. A save that wrote while it parsed would
  // already have changed the list when it failed, so all lines must be parsed before anything is
  // stored.
  input.FilterLines = {"10.0.0.0-10.0.0.255", "10.0.0.9-10.0.0.1"};
  input.RecvLabel = "Received";
  EXPECT_THROW(GUI::SaveSettingsInput(input, settings, action), Common::ESoftException);
  EXPECT_EQ(settings.FilterList().Count(), 2);
  // The label has nothing to do with the filter, yet it must stay too: a refused save changes no
  // setting at all.
  EXPECT_EQ(settings.RecvLabel(), "Down");
}

TEST(SettingsInput, FilterLinesLeaveBlankLinesOut) {
  // The text mixes both kinds of line ending, an empty line, a line of blanks and a padded range.
  // A leftover carriage return or blank would otherwise become part of an address.
  EXPECT_EQ(GUI::FilterLinesOfText("10.0.0.0-10.0.0.255\r\n\n  \n 10.1.0.0-10.1.0.255 \n"),
            (std::vector<std::string>{"10.0.0.0-10.0.0.255", "10.1.0.0-10.1.0.255"}));
  EXPECT_TRUE(GUI::FilterLinesOfText("").empty());
}

TEST(SettingsInput, CopyTakesListsTemplatesAndColours) {
  GUI::TGUISettings source;
  source.FilterList().AddUnique("10.0.0.0-10.0.0.255");
  source.WebPageUsage() = {"<p>{{name}}</p>"};
  source.SetUserPassword("secret");
  // Colours are not part of the XML sent to the engine, so a copy made by writing and reading that
  // XML would lose this value.
  source.RecvColor = 0x123456;
  GUI::TGUISettings copy;
  // The target starts with a range of its own, which must be gone after the copy: the list is
  // replaced, not merged.
  copy.FilterList().AddUnique("172.16.0.0-172.31.255.255");
  GUI::CopySettings(source, copy);
  ASSERT_EQ(copy.FilterList().Count(), 1);
  EXPECT_EQ(copy.FilterList()[0]->GetAsString(), "10.0.0.0-10.0.0.255");
  EXPECT_EQ(copy.WebPageUsage(), source.WebPageUsage());
  EXPECT_EQ(copy.UserPassword(), "secret");
  EXPECT_EQ(copy.RecvColor, 0x123456u);
  // A copy, not a share: changing it leaves the source.
  copy.FilterList().Clear();
  EXPECT_EQ(source.FilterList().Count(), 1);
}

TEST(SettingsInput, RevertTextsAreTheEnginesOwn) {
  const GUI::TWebTemplates& defaults = GUI::DefaultWebTemplates();
  // The console keeps the header as lines and the engine as one text; joining the lines must give
  // exactly the engine's text, or reverting in the editor would store a different page.
  EXPECT_EQ(Common::JoinLines(defaults.Header), Common::DefaultWebPageHeader());
  // The place for the user's own header is at the end of the header, and for the footer at its
  // start, so both sit next to the usage part between them.
  EXPECT_EQ(defaults.Header.back(), "<!-- Insert your custom header here -->");
  EXPECT_EQ(defaults.Footer.front(), "<!-- Insert your custom footer here -->");
  EXPECT_EQ(defaults.Usage.front(), "{{#rule}}");
}

// ---- against an engine ----

constexpr const char* FullPassword = "voll";
// The engine learns the kind of session from the password alone: LoggedIn passes no other hint.
// The two passwords therefore have to differ.
constexpr const char* LimitedPassword = "begrenzt";

// The host and password must be set before the fetch, which uses them to log in. Afterwards
// Settings() is the console's cached copy of what the engine held at that moment; later changes in
// the engine do not show up there until the next fetch or store.
std::unique_ptr<GUI::TCtrl> LoggedIn(const EngineProcess& engine, const std::string& password) {
  auto ctrl = std::make_unique<GUI::TCtrl>();
  ctrl->Client().SetHost(engine.Host());
  ctrl->Client().SetPassword(password);
  ctrl->FetchSettings();
  return ctrl;
}

TEST(SettingsStore, SendsTheWholeRecordAndAdoptsItOnceTaken) {
  EngineProcess engine;
  engine.SetPasswords(FullPassword, "", 0);
  auto ctrl = LoggedIn(engine, FullPassword);
  ctrl->Settings().RecvColor = 0x00FF00;

  GUI::TGUISettings edited;
  // Editing works on a copy and never on the cache, so a save that is refused has nothing to undo.
  GUI::CopySettings(ctrl->Settings(), edited);
  TSettingsInput input;
  int action = 0;
  GUI::LoadSettingsInput(edited, action, input);
  // This is the password the console itself is logged in with, so the store also has to switch the
  // client over to the new one.
  input.Password1 = input.Password2 = "neu";
  input.LimitedPassword = LimitedPassword;
  input.LimitedEnabled = Common::LimitedEnabledBit(Common::TLimitedEnabled::leViewEventLog);
  input.FilterUsed = false;
  input.FilterLines = {"192.168.0.0-192.168.255.255", "2001:db8::-2001:db8::ffff"};
  input.RecvLabel = "Down";
  input.DBKeepRecords = Common::TDBKeepRecords::krOneDay;
  // The set is stored as text listing the numbers of its bits, so bit 7 alone reads back as "7".
  input.DPIOff.set(7);
  input.EmailEnabled = true;
  // The port has to be found after the closing bracket: splitting at the first colon would not
  // give 2525.
  input.ServName = "[::1]:2525";
  input.FromAddr = "pacewell@example.org";
  input.FromName = "Pacewell";
  input.SendColor = 0x0000FF;
  // Run as the dialog does before saving; no problem comes back, so the values that follow are
  // ones a user could really submit.
  ASSERT_FALSE(GUI::CheckSettingsInput(input, engine.Host()));
  GUI::SaveSettingsInput(input, edited, action);
  // Until the engine took it, the cache is untouched.
  EXPECT_NE(ctrl->Settings().RecvLabel(), "Down");
  GUI::StoreSettings(*ctrl, edited);

  // Another console logs in with the new password and reads what was stored.
  auto other = LoggedIn(engine, "neu");
  // Reading through a second console proves that the engine has the values, where the first
  // console's cache could only show what it had sent.
  const GUI::TGUISettings& stored = other->Settings();
  EXPECT_EQ(stored.LimitedPassword(), LimitedPassword);
  EXPECT_EQ(stored.UserPassword(), "neu");
  EXPECT_EQ(stored.RecvLabel(), "Down");
  EXPECT_FALSE(stored.FilterUsed());
  ASSERT_EQ(stored.FilterList().Count(), 2);
  EXPECT_EQ(stored.FilterList()[1]->GetAsString(), "2001:db8::-2001:db8::ffff");
  EXPECT_EQ(stored.DBKeepRecords(), Common::TDBKeepRecords::krOneDay);
  EXPECT_EQ(stored.GetDPIOffString(), "7");
  EXPECT_EQ(stored.Email().ServName(), "[::1]:2525");
  EXPECT_EQ(stored.Email().GetServerPort(), 2525);

  EXPECT_EQ(ctrl->Settings().RecvLabel(), "Down");
  EXPECT_EQ(ctrl->Settings().FilterList().Count(), 2);
  // Colours stay in the console, so this is checked on the saving console and not on the other
  // one.
  EXPECT_EQ(ctrl->Settings().SendColor, 0x0000FFu);
  EXPECT_EQ(ctrl->Client().Password(), "neu");
  // The console goes on with the new password.
  EXPECT_NO_THROW(ctrl->FetchSettings());
}

TEST(SettingsStore, ARefusalLeavesTheCacheAndThePassword) {
  EngineProcess engine;
  // The limited login is given one right, to add rules. That right must not extend to storing
  // settings.
  engine.SetPasswords(FullPassword, LimitedPassword, Common::LimitedEnabledBit(Common::TLimitedEnabled::leRuleAdd));
  auto ctrl = LoggedIn(engine, LimitedPassword);
  // Limited access is recognised by both passwords arriving masked, so this also confirms that the
  // fetch delivered masks and not the real passwords.
  ASSERT_TRUE(ctrl->Settings().IsLimitedAccess());
  GUI::TGUISettings edited;
  edited.SetUserPassword("taken over");
  edited.SetLimitedPassword("other");
  edited.SetRecvLabel("Down");
  try {
    GUI::StoreSettings(*ctrl, edited);
    // Without this line a store that succeeded would leave the try block quietly and the test
    // would go on.
    FAIL() << "a limited login stored the settings";
  } catch (const Common::ESoftException& e) {
    EXPECT_STREQ(e.what(), "Forbidden command in limited session");
  }
  // Had the cache taken over the edited record, its passwords would be "taken over" and "other"
  // instead of masks, and this would turn false.
  EXPECT_TRUE(ctrl->Settings().IsLimitedAccess());
  EXPECT_NE(ctrl->Settings().RecvLabel(), "Down");
  EXPECT_EQ(ctrl->Client().Password(), LimitedPassword);
  // The engine is asked directly, because a limited console would see only masks here and could
  // not tell whether the password had changed.
  Common::TCommonSettings stored;
  engine.GetSettings(stored);
  EXPECT_EQ(stored.UserPassword(), FullPassword);
}

// ---- the test mail ----

std::unique_ptr<Common::TEmailSettings> MailTo(const std::string& server) {
  // Only the server and the sender are filled in; the login type keeps its default, so no user or
  // password is needed.
  auto email = std::make_unique<Common::TEmailSettings>();
  email->SetEnabled(true);
  email->SetServName(server);
  email->SetFromAddr("pacewell@example.org");
  email->SetFromName("Pacewell");
  return email;
}

TEST(SettingsMail, TestMailReachesAServerByIPv4AndIPv6) {
  if (!TestSupport::LocalSmtpd::Available()) GTEST_SKIP() << "aiosmtpd is not installed";
  EngineProcess engine;
  // A new engine has no password set, so the empty one logs in with full access.
  auto ctrl = LoggedIn(engine, "");
  for (bool ipv6 : {false, true}) {
    // A machine without IPv6 skips only this pass; the IPv4 pass before it still counts.
    if (ipv6 && !TestSupport::LocalSmtpd::IPv6Available()) continue;
    // Each pass has its own server, so its message list starts empty and the first message is
    // certain to belong to this pass.
    TestSupport::LocalSmtpd smtpd(ipv6);
    ASSERT_TRUE(smtpd.Running());
    const std::string server = (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(smtpd.Port());
    // The values as typed: the engine's stored mail settings stay off and empty.
    GUI::SendTestMail(*ctrl, *MailTo(server), "ops@example.org");
    // The mail may arrive after SendTestMail has returned, so the test polls for it instead of
    // looking once.
    ASSERT_TRUE(TestSupport::Eventually([&] { return !smtpd.Messages().empty(); })) << server;
    EXPECT_NE(smtpd.Messages().at(0).find("ops@example.org"), std::string::npos) << server;
  }
  // Sending the test mail must not save the typed values as a side effect.
  EXPECT_FALSE(ctrl->Settings().Email().Enabled());
}

TEST(SettingsMail, ABadRecipientIsRefusedBeforeTheEngine) {
  GUI::TCtrl ctrl;  // no engine: nothing may be sent
  // The recipient lacks an @. The exact exception type matters: with no engine to reach, a failed
  // connection could throw as well, but not as an input error.
  EXPECT_THROW(GUI::SendTestMail(ctrl, *MailTo("127.0.0.1:25"), "ops.example.org"), GUI::EInputError);
  EXPECT_FALSE(ctrl.Client().IsConnected());
}

TEST(SettingsMail, ALimitedLoginGetsTheEnginesRefusal) {
  EngineProcess engine;
  // All sixteen right bits are set, so the refusal cannot come from a missing right: the test mail
  // is closed to limited logins as such.
  engine.SetPasswords(FullPassword, LimitedPassword, 0xFFFF);
  auto ctrl = LoggedIn(engine, LimitedPassword);
  try {
    // Nothing has to listen on port 25, because the engine turns the command down before any mail
    // is sent.
    GUI::SendTestMail(*ctrl, *MailTo("127.0.0.1:25"), "ops@example.org");
    FAIL() << "a limited login sent the test mail";
  } catch (const Common::ESoftException& e) {
    EXPECT_STREQ(e.what(), "Forbidden command in limited session");
  }
}

// ---- the template editor's save ----

TEST(WebTemplatesStore, ChangesOfAnotherConsoleMeanwhileSurvive) {
  EngineProcess engine;
  engine.SetPasswords(FullPassword, LimitedPassword, 0);
  auto ctrl = LoggedIn(engine, FullPassword);
  // Another console changes passwords and a label after this one fetched.
  engine.ChangeSettings([](Common::TCommonSettings& settings) {
    // The cache still holds the values from before these three changes. Sending the cached record
    // with new templates would put the old values back.
    settings.SetLimitedPassword("anders");
    settings.Email().SetAuthPass("mail-secret");
    settings.SetSendLabel("Up");
  });
  GUI::TWebTemplates templates = GUI::DefaultWebTemplates();
  // Usage and header are changed and the footer is left at its default, so the checks below cover
  // edited and unedited parts alike.
  templates.Usage = {"{{#rule}}<p>{{name}}</p>{{/rule}}"};
  templates.Header.push_back("<h1>Usage</h1>");
  GUI::StoreWebTemplates(*ctrl, templates);

  Common::TCommonSettings stored;
  engine.GetSettings(stored);
  EXPECT_EQ(stored.WebPageUsage(), templates.Usage);
  EXPECT_EQ(stored.WebPageHeader(), templates.Header);
  EXPECT_EQ(stored.WebPageFooter(), GUI::DefaultWebTemplates().Footer);
  EXPECT_EQ(stored.LimitedPassword(), "anders");
  // The mail password is no template and is not shown in the editor, so it is an easy value to
  // lose in a save that sends the whole record.
  EXPECT_EQ(stored.Email().AuthPass(), "mail-secret");
  EXPECT_EQ(stored.SendLabel(), "Up");
  // What was sent is what the console now holds.
  EXPECT_EQ(ctrl->Settings().WebPageUsage(), templates.Usage);
  // The console did not make this change itself; it picks it up because the store adopts the
  // record it has just sent.
  EXPECT_EQ(ctrl->Settings().LimitedPassword(), "anders");
  EXPECT_EQ(ctrl->Settings().SendLabel(), "Up");
}

TEST(WebTemplatesStore, ARefusalLeavesTheCachedTemplates) {
  EngineProcess engine;
  engine.SetPasswords(FullPassword, LimitedPassword, 0);
  auto ctrl = LoggedIn(engine, FullPassword);
  // A copy, because a reference would follow the cache and make the last comparison hold whatever
  // happened.
  const Common::TStringList before = ctrl->Settings().WebPageUsage();
  // The engine stops answering this login: the save fails on its way.
  engine.SetPasswords("elsewhere", LimitedPassword, 0);
  GUI::TWebTemplates templates = GUI::DefaultWebTemplates();
  templates.Usage = {"<p>changed</p>"};
  // Which error is raised is left open; what counts is that the caller learns of the failure and
  // the cache is not updated ahead of it.
  EXPECT_ANY_THROW(GUI::StoreWebTemplates(*ctrl, templates));
  EXPECT_EQ(ctrl->Settings().WebPageUsage(), before);
}

}  // namespace
