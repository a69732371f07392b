// The console's client and controller against a real engine on loopback: logins, every list
// fetched into its cache, the lookups over the caches, and the test mail as the engine reads it.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/Group.h"
#include "common/Rule.h"
#include "common/Settings.h"
#include "console/Ctrl.h"
#include "console/HttpClient.h"
#include "console/Types.h"
#include "support/EngineProcess.h"
#include "support/ScriptedHttpServer.h"
#include "support/Eventually.h"
#include "support/LocalSmtpd.h"
#include "support/NetworkNamespace.h"

namespace {

using Common::TLimitedEnabled;
using Common::TRuleAddrType;
using Common::TXMLCommand;
using GUI::TCtrl;
using TestSupport::EngineProcess;

// The umlaut and the blank check that the login and the fetched settings carry such characters
// unchanged.
constexpr const char* FullPassword = "Fülle geheim";
constexpr const char* LimitedPassword = "nur lesen";
// Rule removal is left out on purpose: the login test uses that right to tell the limited session
// from the full one.
const Common::TLimitedEnabledSet LimitedRights =
    Common::LimitedEnabledBit(TLimitedEnabled::leRuleAdd) | Common::LimitedEnabledBit(TLimitedEnabled::leViewEventLog);

// Sets host and password and sends nothing. The login takes place with the first command, so a
// wrong password shows up at the caller's first fetch and not here.
std::unique_ptr<TCtrl> LoggedIn(const EngineProcess& engine, const std::string& password) {
  auto ctrl = std::make_unique<TCtrl>();
  ctrl->Client().SetHost(engine.Host());
  ctrl->Client().SetPassword(password);
  return ctrl;
}

// An inverted entry stands for the addresses outside its own; the stream comment test uses one to
// see that it contributes nothing.
std::unique_ptr<Common::TGroupAddrItem> Entry(TRuleAddrType type, const std::string& text, const std::string& comment,
                                              bool inverted = false) {
  auto entry = std::make_unique<Common::TGroupAddrItem>();
  entry->SetAddrType(type);
  entry->SetAsString(text);
  entry->SetComment(comment);
  entry->SetInverted(inverted);
  return entry;
}

// Takes the entries by value because they are moved into the group, which owns them from then on.
void AddGroup(EngineProcess& engine, const std::string& name, std::vector<std::unique_ptr<Common::TGroupAddrItem>> entries) {
  GUI::TGUIGroupItem group;
  group.SetName(name);
  for (auto& entry : entries) group.Items().Add(std::move(entry));
  engine.AddItem(TXMLCommand::XmlAddGroup, group);
}

void AddDailyQuota(EngineProcess& engine, const std::string& name) {
  GUI::TGUIQuotaItem quota;
  quota.SetName(name);
  quota.Threshold().SetIn(100);
  quota.Threshold().SetOut(100);
  quota.SetPeriod(Common::TQuotaPeriod::qpPerDay);
  engine.AddItem(TXMLCommand::XmlAddQuota, quota);
}

// The quota ID matters for rules of type rtQuota; with the default type the in and out values are
// the rule's own rate.
void AddRule(EngineProcess& engine, const std::string& name, int32_t in, int32_t out,
             Common::TRuleRateType type = Common::TRuleRateType::rtValue, uint32_t quotaID = 0) {
  GUI::TGUIRuleItem rule;
  rule.SetName(name);
  rule.SetRateType(type);
  rule.SetQuotaID(quotaID);
  rule.RateValue().SetIn(in);
  rule.RateValue().SetOut(out);
  engine.AddItem(TXMLCommand::XmlAddRule, rule);
}

// ---- logins ----

TEST(ConsoleLogin, FullLimitedAndWrong) {
  EngineProcess engine;
  engine.SetPasswords(FullPassword, LimitedPassword, LimitedRights);

  auto full = LoggedIn(engine, FullPassword);
  // This first command performs the login, so IsConnected can be asked only after it.
  full->FetchSettings();
  EXPECT_TRUE(full->Client().IsConnected());
  EXPECT_FALSE(full->Settings().IsLimitedAccess());
  EXPECT_EQ(full->Settings().UserPassword(), FullPassword);
  EXPECT_EQ(full->Settings().LimitedPassword(), LimitedPassword);
  // LimitedRights doesn't contain this right. The full session has it all the same, because those
  // rights bind the limited login.
  EXPECT_TRUE(full->Settings().IsPermitted(TLimitedEnabled::leRuleRemove));

  auto limited = LoggedIn(engine, LimitedPassword);
  limited->FetchSettings();
  EXPECT_TRUE(limited->Client().IsConnected());
  EXPECT_TRUE(limited->Settings().IsLimitedAccess());
  // The limited session gets the mask in place of the secrets, the mail password included,
  // although it may read the other settings.
  EXPECT_EQ(limited->Settings().UserPassword(), GUI::MaskedPassword);
  EXPECT_EQ(limited->Settings().Email().AuthPass(), GUI::MaskedPassword);
  EXPECT_TRUE(limited->Settings().IsPermitted(TLimitedEnabled::leRuleAdd));
  EXPECT_FALSE(limited->Settings().IsPermitted(TLimitedEnabled::leRuleRemove));
  // The engine's refusal is an answer: the session goes on.
  try {
    // Erasing the log isn't among the limited rights. The refusal arrives as an ESoftException,
    // unlike a failed login, which is an EHttpProtocolError.
    limited->Execute(TXMLCommand::XmlEraseLog);
    ADD_FAILURE() << "a limited login erased the log";
  } catch (const Common::ESoftException& e) {
    EXPECT_STREQ(e.what(), "Forbidden command in limited session");
  }
  EXPECT_TRUE(limited->Client().IsConnected());
  // The masked settings never go back, so the mask never becomes the engine's password.
  EXPECT_THROW(limited->Execute(TXMLCommand::XmlSetSettings, {{"item", &limited->Settings()}}),
               Common::ESoftException);
  // Asked through the full session, because the limited one would show the mask whether or not the
  // password had been overwritten.
  full->FetchSettings();
  EXPECT_EQ(full->Settings().UserPassword(), FullPassword);

  auto wrong = LoggedIn(engine, "guess");
  try {
    wrong->FetchSettings();
    ADD_FAILURE() << "a wrong password logged in";
  } catch (const GUI::EHttpProtocolError& e) {
    // A failed login is answered with an HTTP status and leaves the client unconnected, whereas a
    // refused command above kept its session.
    EXPECT_EQ(e.Status(), 403);
    EXPECT_STREQ(e.what(), "Login failed: incorrect password");
  }
  EXPECT_FALSE(wrong->Client().IsConnected());
  // The same controller can try again after a failure; it takes the corrected password without
  // being built anew.
  wrong->Client().SetPassword(FullPassword);
  wrong->FetchSettings();
  EXPECT_TRUE(wrong->Client().IsConnected());
}

// An engine without an access password takes logins only from its own machine; a console
// elsewhere learns why its login failed.
TEST(ConsoleLogin, RemoteLoginBeforeAnAccessPasswordIsSet) {
  // Another address of the engine's machine, in a network namespace of the test's own.
  const bool ran = TestSupport::InFreshNetworkNamespace("ip link set lo up && ip addr add 192.0.2.2/32 dev lo", [] {
    EngineProcess engine;
    TCtrl ctrl;
    // The address sits on the loopback device of the namespace. The connection therefore stays on
    // one machine, but the engine sees a peer that isn't a loopback address.
    ctrl.Client().SetHost("192.0.2.2:" + std::to_string(engine.Port()));
    try {
      ctrl.FetchSettings();
      ADD_FAILURE() << "a remote login without an access password";
    } catch (const GUI::EHttpProtocolError& e) {
      EXPECT_EQ(e.Status(), 403);
      const std::string message = e.what();
      // rfind with position 0 tests for a prefix: the usual login message comes first, and the
      // explanation checked below follows it.
      EXPECT_EQ(message.rfind("Login failed: incorrect password", 0), 0u) << message;
      EXPECT_NE(message.find("no access password"), std::string::npos) << message;
      EXPECT_NE(message.find("own machine"), std::string::npos) << message;
    }
    // Setting a password is enough to admit the remote login. The same controller then succeeds
    // from the same address.
    engine.SetPasswords(FullPassword, "", 0);
    ctrl.Client().SetPassword(FullPassword);
    ctrl.FetchSettings();
    EXPECT_TRUE(ctrl.Client().IsConnected());
  });
  // A false result means the namespace couldn't be set up, so the body didn't run and there is
  // nothing to judge.
  if (!ran) GTEST_SKIP() << "no network namespace of the test's own here";
}

// The text "localhost" alone travels plain and means the default port; the engine takes both forms.
TEST(ConsoleLogin, LocalhostPlainAndEveryOtherHostPacked) {
  const bool ran = TestSupport::InFreshNetworkNamespace("ip link set lo up", [] {
    // A fixed port is needed because four of the five hosts below name none and so use the
    // default. In a namespace of its own the test can't collide with another engine on that port.
    EngineProcess engine(8701);
    engine.SetPasswords(FullPassword, "", 0);
    // The upper-case spelling checks that case doesn't matter for the name, and the brackets
    // separate an IPv6 address from a possible port.
    for (const char* host : {"localhost", "LOCALHOST", "localhost:8701", "127.0.0.1", "[::1]"}) {
      TCtrl ctrl;
      ctrl.Client().SetHost(host);
      ctrl.Client().SetPassword(FullPassword);
      EXPECT_NO_THROW(ctrl.FetchAll()) << host;
      EXPECT_EQ(ctrl.Settings().UserPassword(), FullPassword) << host;
    }
  });
  if (!ran) GTEST_SKIP() << "no network namespace of the test's own here";
}

// ---- the caches ----

TEST(ConsoleCaches, EveryListFetchedAndCached) {
  EngineProcess engine;
  AddGroup(engine, "Office", {});
  AddDailyQuota(engine, "Daily");
  GUI::TGUIScheduleItem schedule;
  schedule.SetName("Nights");
  engine.AddItem(TXMLCommand::XmlAddSchedule, schedule);
  GUI::TGUINotificationItem notification;
  notification.SetName("Over quota");
  notification.SetSubject("Quota");
  notification.SetBodyText("Over");
  engine.AddItem(TXMLCommand::XmlAddNotification, notification);
  GUI::TGUIWebFileItem file;
  file.SetName("logo.png");
  file.SetBytes({1, 2, 3});
  engine.AddItem(TXMLCommand::XmlAddWebFile, file);
  engine.AddBridge("Lan bridge", 1, 2);

  auto ctrl = LoggedIn(engine, "");
  // The groups come first on their own: the rule below refers to its group by the ID the engine
  // gave it, which is known only after a fetch.
  ctrl->FetchGroups();
  GUI::TGUIRuleItem rule;
  rule.SetName("Office web");
  rule.SrcAddr().SetAddrType(TRuleAddrType::atGroup);
  // A group reference is stored as the decimal text of its ID. ToString turns it back into the
  // name further down.
  rule.SrcAddr().SetAsString(std::to_string(ctrl->Groups()[0]->ID()));
  engine.AddItem(TXMLCommand::XmlAddRule, rule);

  ctrl->FetchAll();
  EXPECT_FALSE(ctrl->Settings().IsLimitedAccess());
  // Generic, because the lists have different item types but share GetItemNames.
  auto names = [](const auto& list) {
    std::vector<std::string> result;
    for (const auto& item : list.GetItemNames()) result.push_back(item.Name);
    return result;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(ctrl->Groups()), Names{"Office"});
  EXPECT_EQ(names(ctrl->Quotas()), Names{"Daily"});
  EXPECT_EQ(names(ctrl->Schedules()), Names{"Nights"});
  EXPECT_EQ(names(ctrl->Notifications()), Names{"Over quota"});
  EXPECT_EQ(names(ctrl->WebFiles()), Names{"logo.png"});
  EXPECT_EQ(names(ctrl->Bridges()), Names{"Lan bridge"});
  EXPECT_EQ(names(ctrl->Rules()), Names{"Office web"});
  // Nothing of these two kinds was added, so their fetch must succeed with an empty list. The
  // bridge is listed although the engine has no adapters.
  EXPECT_EQ(ctrl->Mappings().Count(), 0);
  EXPECT_EQ(ctrl->Adapters().Count(), 0);
  // The rules name their groups through the controller.
  EXPECT_EQ(ctrl->Rules()[0]->SrcAddr().ToString(), "Office");
  EXPECT_EQ(ctrl->GroupName(ctrl->Groups()[0]->ID()), "Office");
  EXPECT_EQ(ctrl->QuotaName(ctrl->Quotas()[0]->ID()), "Daily");
  // An unknown ID gives a text, not an exception, so a display that uses a stale reference still
  // has something to show.
  EXPECT_EQ(ctrl->GroupName(999), "Object for this action was not found");
  EXPECT_EQ(ctrl->QuotaName(999), "Object for this action was not found");
  // The quotas read the settings' formats from the controller's copy.
  EXPECT_EQ(&ctrl->Quotas()[0]->GetSettings(), static_cast<const Common::TCommonSettings*>(&ctrl->Settings()));
  // One build: one version on both sides; what a mismatch means is the main window's business.
  EXPECT_FALSE(ctrl->EngineVersion().empty());
  EXPECT_EQ(ctrl->EngineVersion(), TCtrl::ConsoleVersion());

  // A fetch replaces what the cache held.
  engine.Command(TXMLCommand::XmlDelRule, [&](Common::TCMDWriter& w) {
    // The deletion bypasses the controller, whose cache therefore still holds the rule and can
    // supply its ID here.
    w.WriteInteger("id", static_cast<int32_t>(ctrl->Rules()[0]->ID()));
  });
  ctrl->FetchRules();
  EXPECT_EQ(ctrl->Rules().Count(), 0);

  // Clearing leaves nothing of this engine, but keeps the console's own colours.
  ctrl->Settings().RecvColor = 0x00123456;
  ctrl->ClearCaches();
  for (int32_t count : {ctrl->Groups().Count(), ctrl->Quotas().Count(), ctrl->Schedules().Count(),
                        ctrl->Notifications().Count(), ctrl->WebFiles().Count(), ctrl->Bridges().Count(),
                        ctrl->Rules().Count()})
    EXPECT_EQ(count, 0);
  EXPECT_TRUE(ctrl->EngineVersion().empty());
  EXPECT_EQ(ctrl->Settings().RecvColor, 0x00123456u);
  // Lookups have to work on empty caches too. Group 1 may still exist on the engine, but nothing
  // is known of it here.
  EXPECT_EQ(ctrl->GroupName(1), "Object for this action was not found");
}

TEST(ConsoleCaches, AdapterNames) {
  EngineProcess engine;
  auto ctrl = LoggedIn(engine, "");
  // The item is put straight into the cache, since the test's engine has no adapters to deliver.
  auto adapter = std::make_unique<GUI::TGUIAdapterItem>();
  adapter->SetID(3);
  adapter->SetName("eth0");
  ctrl->Adapters().Add(std::move(adapter));
  // ID 0 isn't an adapter but the choice of all of them, so its name doesn't depend on the cache
  // and is still the same after the fetch below.
  EXPECT_EQ(ctrl->AdapterName(0), "All interfaces");
  EXPECT_EQ(ctrl->AdapterName(3), "eth0");
  EXPECT_EQ(ctrl->AdapterName(4), "Not available");
  // Gone on the engine (this one has none): gone here after the fetch.
  ctrl->FetchAdapters();
  EXPECT_EQ(ctrl->AdapterName(3), "Not available");
  EXPECT_EQ(ctrl->AdapterName(0), "All interfaces");
}

TEST(ConsoleCaches, StreamCommentsFromTheGroups) {
  EngineProcess engine;
  {
    std::vector<std::unique_ptr<Common::TGroupAddrItem>> entries;
    entries.push_back(Entry(TRuleAddrType::atRangeIPv4, "10.0.0.0,10.0.0.255", "office"));
    entries.push_back(Entry(TRuleAddrType::atSingleHW, "00:11:22:33:44:55", "laptop"));
    AddGroup(engine, "Office", std::move(entries));
  }
  {
    std::vector<std::unique_ptr<Common::TGroupAddrItem>> entries;
    entries.push_back(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.7", "not me", true));
    entries.push_back(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.7", ""));
    entries.push_back(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.7", "printer"));
    entries.push_back(Entry(TRuleAddrType::atRangeIPv6, "2001:db8::,2001:db8::ff", "lab"));
    AddGroup(engine, "Devices", std::move(entries));
  }
  auto ctrl = LoggedIn(engine, "");
  ctrl->FetchGroups();

  struct Case {
    const char* Address;
    bool Found;
    const char* Text;
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.7", true, "office, printer"},
                                         {"10.0.0.255", true, "office"},
                                         {"10.0.1.0", false, ""},
                                         {"2001:db8::ff", true, "lab"},
                                         {"2001:db8::100", false, ""}}) {
    GUI::TGUIRuleStreamItem stream(General::TIPAddr::Create(c.Address));
    // Starts with a text of its own, so the cases that find nothing also show that the result is
    // cleared.
    std::string text = "left over";
    EXPECT_EQ(ctrl->StreamEntryComments(stream, text), c.Found) << c.Address;
    EXPECT_EQ(text, c.Text) << c.Address;
  }
  // Written without colons here and with them in the group's entry: the match is on the address,
  // not on its spelling.
  GUI::TGUIRuleStreamItem mac(General::THWAddr::Create("001122334455"));
  std::string text;
  EXPECT_TRUE(ctrl->StreamEntryComments(mac, text));
  EXPECT_EQ(text, "laptop");
  // A MAC stream's IP address is all zero: no IP range holds it.
  GUI::TGUIRuleStreamItem otherMac(General::THWAddr::Create("001122334466"));
  EXPECT_FALSE(ctrl->StreamEntryComments(otherMac, text));

  // The comment changed on the engine: the cache answers as before until the groups come again.
  GUI::TGUIGroupItem& devices = *ctrl->Groups()[1];
  // Devices is the second group, and its item 2 is the printer entry. The cached object itself is
  // changed here.
  devices.Items()[2]->SetComment("laser");
  ctrl->Execute(TXMLCommand::XmlEditGroup, {{"item", &devices}});
  GUI::TGUIRuleStreamItem printer(General::TIPAddr::Create("10.0.0.7"));
  ctrl->StreamEntryComments(printer, text);
  // The old comment still comes back although the cached entry already says laser, so the lookup
  // answers from what it prepared at the last fetch. Code that edits a group has to fetch the
  // groups before it can expect new comments.
  EXPECT_EQ(text, "office, printer");
  ctrl->FetchGroups();
  EXPECT_TRUE(ctrl->StreamEntryComments(printer, text));
  EXPECT_EQ(text, "office, laser");
}

TEST(ConsoleCaches, UsedRates) {
  EngineProcess engine;
  AddDailyQuota(engine, "Daily");
  auto ctrl = LoggedIn(engine, "");
  // The quota's ID must be known before the last rule below can refer to it.
  ctrl->FetchQuotas();
  AddRule(engine, "A", 5000, 5000);
  AddRule(engine, "B", 5000, 5000);
  AddRule(engine, "Unlimited", 0, 0);
  AddRule(engine, "Blocked", -1, -1);
  AddRule(engine, "Suspended", -2, -2);
  AddRule(engine, "Asymmetric", 300, 200);
  AddRule(engine, "By quota", 7000, 7000, Common::TRuleRateType::rtQuota, ctrl->Quotas()[0]->ID());
  ctrl->FetchRules();
  // The two rules at 5000 give one entry, and equal directions are written as one number. Rates of
  // 0, -1 and -2 aren't real speeds and are left out, as is the 7000 of the rule whose rate comes
  // from a quota.
  EXPECT_EQ(ctrl->GetUsedRates(), (std::vector<std::string>{"300:200", "5000"}));
}

// Streams arise from traffic, which an engine without adapters never sees: the rules with their
// streams come from a scripted server instead.
TEST(ConsoleCaches, RuleStreamsInAddressOrderAfterFetch) {
  // Declared before the server because the reply captures it by reference; it must still exist
  // while the server can answer.
  GUI::TGUIRuleList rules;
  {
    auto byIP = std::make_unique<GUI::TGUIRuleItem>();
    byIP->SetID(1);
    byIP->SetName("By IP");
    byIP->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    uint32_t id = 1;
    for (const char* address : {"10.0.0.9", "10.0.0.10", "10.0.0.1"}) {
      auto stream = std::make_unique<GUI::TGUIRuleStreamItem>(General::TIPAddr::Create(address));
      stream->SetID(id++);
      byIP->Streams().Add(std::move(stream));
    }
    rules.Add(std::move(byIP));
    auto byMAC = std::make_unique<GUI::TGUIRuleItem>();
    byMAC->SetID(2);
    byMAC->SetName("By MAC");
    byMAC->SetTracking(Common::TRuleTracking::rtDstHWAddr);
    // The same for MAC streams, which are compared as hexadecimal values: 0a, 10, ff.
    for (const char* mac : {"0000000000ff", "000000000010", "00000000000a"}) {
      auto stream = std::make_unique<GUI::TGUIRuleStreamItem>(General::THWAddr::Create(mac));
      stream->SetID(id++);
      byMAC->Streams().Add(std::move(stream));
    }
    rules.Add(std::move(byMAC));
  }
  TestSupport::ScriptedHttpServer server({[&](TestSupport::ScriptedConnection& c) {
    // The reply repeats the command that was read from the request and carries the whole list
    // under "items", the way the controller expects a fetched list.
    auto request = c.ReadRequest();
    c.Reply(200, TestSupport::ReplyDocument(request->Command(), true, "",
                                            [&](Common::TCMDWriter& w) { rules.SaveToXML(w, "items"); }));
  }});
  TCtrl ctrl;
  ctrl.Client().SetHost(server.Host());
  ctrl.FetchRules();
  auto addresses = [](const GUI::TGUIRuleItem& rule) {
    std::vector<std::string> result;
    // AddrData gives a MAC as twelve upper-case digits without separators, so the lower-case input
    // above comes back changed in spelling.
    for (const auto& stream : rule.Streams()) result.push_back(stream->AddrData());
    return result;
  };
  ASSERT_EQ(ctrl.Rules().Count(), 2);
  EXPECT_EQ(addresses(*ctrl.Rules()[0]), (std::vector<std::string>{"10.0.0.1", "10.0.0.9", "10.0.0.10"}));
  EXPECT_EQ(addresses(*ctrl.Rules()[1]), (std::vector<std::string>{"00000000000A", "000000000010", "0000000000FF"}));
}

// The controller does nothing but pass the call on, so no host is set and no engine is needed.
TEST(ConsoleCaches, RefreshGoesToTheMainWindow) {
  TCtrl ctrl;
  int refreshed = 0;
  ctrl.OnRefresh = [&] { ++refreshed; };
  ctrl.DoRefresh();
  EXPECT_EQ(refreshed, 1);
}

// ---- the test mail ----

// The engine runs the whole SMTP exchange inside the request and reads the recipient from the
// document's own "id": before the mend it sat inside the settings record and no mail went.
TEST(ConsoleMail, TestMailReachesItsRecipient) {
  if (!TestSupport::LocalSmtpd::Available()) GTEST_SKIP() << "aiosmtpd is not installed";
  // Created before the engine and so destroyed after it: the mail server is there for as long as
  // the engine might still talk to it.
  TestSupport::LocalSmtpd smtpd;
  ASSERT_TRUE(smtpd.Running());
  EngineProcess engine;
  auto ctrl = LoggedIn(engine, "");
  Common::TEmailSettings email;
  email.SetEnabled(true);
  // The port is part of the server name, because the local mail server listens on one of its own
  // and not on the standard port.
  email.SetServName("127.0.0.1:" + std::to_string(smtpd.Port()));
  email.SetFromAddr("pacewell@example.org");
  email.SetFromName("Pacewell");
  // The settings travel in the request itself, so the mail can be tried without saving them in the
  // engine. The recipient is a separate value beside them, and the longer exchange gets timeouts
  // of its own.
  ctrl->Execute(TXMLCommand::XmlEmailTest, {{"item", &email}, {"id", "ops@example.org"}}, GUI::TestMailTimeouts);
  // Waits for the message to be visible to the test. The assertion also protects the at(0) below,
  // which would throw on an empty list.
  ASSERT_TRUE(TestSupport::Eventually([&] { return !smtpd.Messages().empty(); }));
  const std::string message = smtpd.Messages().at(0);
  EXPECT_NE(message.find("ops@example.org"), std::string::npos) << message;
}

}  // namespace
