// The state and data command handlers over a running engine (the controller on the in-memory
// driver), each command run as the command server runs it.
#include "service/StateCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Rule.h"
#include "common/Settings.h"
#include "common/Streaming.h"
#include "common/Types.h"
#include "core/DB.h"
#include "core/Lock.h"
#include "engine/Rules.h"
#include "engine/ThreadContext.h"
#include "support/FakeSmtpServer.h"
#include "support/FrameBuilder.h"
#include "support/HoldsLeft.h"
#include "support/HttpClient.h"
#include "support/RawDB.h"
#include "support/DailyQuota.h"
#include "support/RunningEngine.h"

namespace {

using Common::TCMDWriter;
using Common::TXMLCommand;
using Core::TCoreRuleItem;
using Core::TCoreRuleStreamItem;
using Core::TLockGuard;
using TestSupport::CommandReply;
using TestSupport::RawDB;
using TestSupport::Rows;

// Both addresses begin with 0x02, the bit that marks a locally administered address, so neither
// can equal one assigned by a vendor. They differ in the last byte alone.
const TestSupport::Mac HostMAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
const TestSupport::Mac GatewayMAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// A frame a LAN host sends through the gateway.
Core::TParsedFrame HostFrame(const std::string& host) {
  // Between calls nothing but the source address varies. Under a rule that tracks by source
  // address, the host text therefore decides which stream a frame belongs to, and repeating a host
  // reaches the same stream.
  TestSupport::FrameBuilder builder;
  builder.Macs(GatewayMAC, HostMAC).IPv4(host, "203.0.113.5").Tcp(40000, 443).PayloadSize(10);
  Core::TParsedFrame frame{};
  Core::ParseFrame(frame, TestSupport::ToBuffer(builder.Build(), Platform::DirectionReceived));
  return frame;
}

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte database comparisons
// need. A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs state commands against a live engine. Tests put rules and counted bytes straight into the
// engine, send a command through Engine.Run, then check the reply against both the objects in
// memory and the database file, which is read over a separate connection.
class StateCommandsTest : public testing::Test {
protected:
  StateCommandsTest() {
    Engine.Add(Core::AddStateCommands);
    Thread = std::make_unique<Core::TPacketThreadContext>(Engine.Engine());
  }
  // The checks sit in the destructor so that they run after each test body, even one an ASSERT
  // left early. The members are still alive here, because they are destroyed after this body.
  ~StateCommandsTest() override {
    // Every handler leaves every lock as it found it, and no temporary file behind.
    EXPECT_EQ(TestSupport::HoldsLeft(Engine->DB()), 0);
    EXPECT_EQ(TestSupport::HoldsLeft(Engine->Rules()), 0);
    EXPECT_EQ(TestSupport::HoldsLeft(Engine->Settings()), 0);
    EXPECT_TRUE(Engine.TempEntries().empty());
  }

  Core::TCoreSettings& Settings() { return Engine->Settings(); }
  RawDB Raw() { return RawDB(Engine.Data().DatabaseFileName()); }

  // The rule list takes ownership. The returned pointer is good until the list drops the rule,
  // which DeleteAll does and so does the reload behind a restore; a test that goes past either
  // must keep the ID instead. Tracking by source address gives each host its own stream.
  TCoreRuleItem* AddRule(const std::string& name) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName(name);
    rule->SetEnabled(true);
    rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    return Engine->Rules().AddObject(std::move(rule));
  }
  // The rule's stream of the host, with bytes counted on it.
  TCoreRuleStreamItem* Count(TCoreRuleItem* rule, const std::string& host, uint32_t recv, uint32_t send) {
    // The lock covers the lookup and the counting but not the caller's later use of the returned
    // stream. That use relies on nothing having removed the stream in the meantime.
    TLockGuard<Core::TCoreRuleList> guard(Engine->Rules());
    TCoreRuleStreamItem* stream = rule->GetStream(*Thread, HostFrame(host));
    // A zero is skipped, so Count(rule, host, 0, 0) makes sure the stream exists without counting
    // anything on it. The live usage test uses this for its idle streams.
    if (recv != 0) stream->CountRecv(recv);
    if (send != 0) stream->CountSend(send);
    return stream;
  }
  // The ID must belong to an existing rule, since the lookup's result is used unchecked. The
  // addresses are sorted as text, so the expected lists do not depend on the order in which the
  // container holds the streams.
  std::vector<std::string> StreamAddrs(uint32_t ruleID) {
    TLockGuard<Core::TCoreRuleList> guard(Engine->Rules());
    std::vector<std::string> addrs;
    const auto& streams = Engine->Rules().GetByID(ruleID)->Streams();
    for (int32_t i = 0; i < streams.Count(); ++i) addrs.push_back(streams.ValueAt(i)->AddrData());
    std::sort(addrs.begin(), addrs.end());
    return addrs;
  }

  // The passwords and one plain value, stored as an administrator sets them.
  void StoreSettings(const std::string& user, const std::string& limited, const std::string& mail,
                     const std::string& recvLabel) {
    Settings().Store([&](Common::TCommonSettings& s) {
      // The live settings are read below, so their lock is held for the whole callback. Copying
      // them through XML into s first means that everything but the four values set at the end
      // keeps its live value.
      Core::TCoreSettingsLock lock(Settings());
      std::string xml;
      {
        Common::TXMLWriter writer(xml);
        Settings().SaveToXML(writer);
        // The writer is saved and its scope closed before the reader opens the same string, so the
        // reader starts from finished text.
        writer.Save();
      }
      Common::TXMLReader reader(xml);
      reader.Load();
      s.LoadFromXML(reader);
      s.SetUserPassword(user);
      s.SetLimitedPassword(limited);
      s.Email().SetAuthPass(mail);
      s.SetRecvLabel(recvLabel);
    });
  }

  // The settings record of a reply.
  static std::unique_ptr<Common::TCommonSettings> SettingsOf(CommandReply&& reply) { return SettingsOf(reply); }
  // The overload for temporaries ends up here, because a named rvalue reference is itself an
  // lvalue. The node guard puts the reader back where it was, so one reply can be parsed more than
  // once: ABadSettingsRecordChangesNothing takes a fresh record from the same reply for each case.
  static std::unique_ptr<Common::TCommonSettings> SettingsOf(CommandReply& reply) {
    auto settings = std::make_unique<Common::TCommonSettings>();
    Common::TCMDReader& doc = reply.Reader();
    Common::TNodeGuard node(doc);
    doc.EnterElement("item");
    settings->LoadFromXML(doc);
    return settings;
  }

  // A function that returns a value cannot use ASSERT, so a failed backup is recorded by EXPECT
  // and answered with an empty string. The caller then goes on running with that empty text.
  std::string Backup() {
    auto reply = Engine.Run(TXMLCommand::XmlDBBackup);
    EXPECT_TRUE(reply.Status) << reply.Message;
    return reply.Status ? reply.Reader().ReadString("item") : std::string();
  }
  // The status is left unchecked, because many callers expect a refusal and judge the reply
  // themselves.
  CommandReply Restore(const std::string& item) {
    return Engine.Run(TXMLCommand::XmlDBRestore, [&](TCMDWriter& w) { w.WriteString("item", item); });
  }

  TestSupport::RunningEngine Engine{"pw-statecmds"};
  // Built from the engine, so it is declared after it: members are destroyed in reverse order, and
  // the context goes before the engine it was made for.
  std::unique_ptr<Core::TPacketThreadContext> Thread;
};

// ---- settings ----

TEST_F(StateCommandsTest, LimitedLoginsReadThePasswordsMaskedAndFullLoginsReadThemAfterwards) {
  StoreSettings("full-secret", "limited-secret", "smtp-secret", "In");
  struct Case {
    int32_t Access;
    std::string User, Limited, Mail;
  };
  // The order of the cases matters. A limited read comes before the full one to show that masking
  // does not leak into later replies, and another comes after it to show that a full read does not
  // switch masking off.
  const Case cases[] = {
      {Core::LimitedAccess, Core::MaskedPassword, Core::MaskedPassword, Core::MaskedPassword},
      {Core::FullAccess, "full-secret", "limited-secret", "smtp-secret"},
      {Core::LimitedAccess, Core::MaskedPassword, Core::MaskedPassword, Core::MaskedPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Access);
    auto reply = Engine.Run(TXMLCommand::XmlGetSettings, {}, c.Access);
    ASSERT_TRUE(reply.Status) << reply.Message;
    auto settings = SettingsOf(reply);
    EXPECT_EQ(settings->UserPassword(), c.User);
    EXPECT_EQ(settings->LimitedPassword(), c.Limited);
    EXPECT_EQ(settings->Email().AuthPass(), c.Mail);
    // The label is expected unchanged at both access levels: a limited login loses the passwords,
    // not the rest of the record.
    EXPECT_EQ(settings->RecvLabel(), "In");
  }
  // The live settings keep the real passwords.
  Core::TCoreSettingsLock lock(Settings());
  EXPECT_EQ(Settings().UserPassword(), "full-secret");
  EXPECT_EQ(Settings().Email().AuthPass(), "smtp-secret");
}

TEST_F(StateCommandsTest, SetSettingsStoresEveryKeyAndTakesEffect) {
  auto current = Engine.Run(TXMLCommand::XmlGetSettings);
  ASSERT_TRUE(current.Status) << current.Message;
  auto settings = SettingsOf(current);
  // The command carries a whole settings record, so the test edits the one it has just read.
  // Building one from scratch would also overwrite the keys it does not mean to change.
  settings->SetUserPassword("new-pass");
  settings->SetSendLabel("Out");
  settings->SetDBKeepRecords(Common::TDBKeepRecords::krOneYear);
  auto reply = Engine.Run(TXMLCommand::XmlSetSettings, [&](TCMDWriter& w) {
    Common::TNodeGuard node(w);
    w.EnterElement("item");
    settings->SaveToXML(w);
  });
  ASSERT_TRUE(reply.Status) << reply.Message;
  {
    Core::TCoreSettingsLock lock(Settings());
    EXPECT_EQ(Settings().UserPassword(), "new-pass");
    EXPECT_EQ(Settings().SendLabel(), "Out");
  }
  // The rows come back in the alphabetical order of the keys, not in the order of the IN list:
  // db.keeprecords gives 4, the stored form of krOneYear, then label.send gives Out and
  // user.password gives new-pass.
  EXPECT_EQ(Raw().Query("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME IN ('user.password', 'label.send', "
                        "'db.keeprecords') ORDER BY PARAM_NAME"),
            (Rows{"4", "Out", "new-pass"}));
}

// A value that does not load, and a write the database refuses half-way, change neither the live
// settings nor a stored key.
TEST_F(StateCommandsTest, ABadSettingsRecordChangesNothing) {
  StoreSettings("old-pass", "", "", "In");
  const Rows storedBefore = Raw().Query("SELECT * FROM CONFIG ORDER BY PARAM_NAME");
  auto current = Engine.Run(TXMLCommand::XmlGetSettings);

  struct Case {
    const char* Name;
    std::function<void(Common::TCommonSettings&)> Spoil;  // a value no setting takes
    const char* Trigger;                                  // makes the database refuse a key written late
  };
  // The first two cases carry a value outside its enumeration, one at the top level and one in the
  // nested mail settings. The third record is valid and fails in the database instead.
  const Case cases[] = {
      {"enumeration out of range", [](auto& s) { s.SetDBKeepRecords(static_cast<Common::TDBKeepRecords>(99)); },
       nullptr},
      {"nested enumeration out of range",
       [](auto& s) { s.Email().SetConnType(static_cast<Common::TEmailSettings::TConnType>(7)); }, nullptr},
      {"write refused", [](auto&) {},
       "CREATE TRIGGER REFUSE BEFORE INSERT ON CONFIG WHEN NEW.PARAM_NAME = 'limited.password' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The trigger is not dropped afterwards and stays in this test's database. Its case must
    // remain the last one, or later cases would be refused by the trigger and not by their own bad
    // value.
    if (c.Trigger != nullptr) Raw().Exec(c.Trigger);
    auto spoilt = SettingsOf(current);
    // Two valid changes travel with each bad value. If the handler applied fields one by one, or
    // wrote keys before it had checked the record, these two would show up in the checks below.
    spoilt->SetUserPassword("new-pass");
    spoilt->SetRecvLabel("Changed");
    c.Spoil(*spoilt);
    auto reply = Engine.Run(TXMLCommand::XmlSetSettings, [&](TCMDWriter& w) {
      Common::TNodeGuard node(w);
      w.EnterElement("item");
      spoilt->SaveToXML(w);
    });
    EXPECT_FALSE(reply.Status);
    EXPECT_FALSE(reply.Message.empty());
    {
      Core::TCoreSettingsLock lock(Settings());
      EXPECT_EQ(Settings().UserPassword(), "old-pass");
      EXPECT_EQ(Settings().RecvLabel(), "In");
    }
    // In SQLite, RAISE(ABORT) undoes the failing statement and leaves the surrounding transaction
    // open. Keys written before the refused one are gone here because the write as a whole was
    // taken back.
    EXPECT_EQ(Raw().Query("SELECT * FROM CONFIG ORDER BY PARAM_NAME"), storedBefore);
  }
}

// ---- streams ----

TEST_F(StateCommandsTest, ResetsFreeTheSelectedStreamsAndTheirRows) {
  struct Case {
    const char* Name;
    TXMLCommand Command;
    int Target;  // 0: ID 0; 1: the first rule or its first stream; 2: an ID nothing has
    std::vector<std::string> LeftOfA, LeftOfB;
  };
  const std::vector<std::string> bothA{"192.168.1.10", "192.168.1.11"}, bothB{"192.168.1.20"};
  const Case cases[] = {
      {"every stream", TXMLCommand::XmlResetStream, 0, {}, {}},
      {"one stream", TXMLCommand::XmlResetStream, 1, {"192.168.1.11"}, bothB},
      {"an unknown stream", TXMLCommand::XmlResetStream, 2, bothA, bothB},
      {"every rule", TXMLCommand::XmlResetRule, 0, {}, {}},
      {"one rule", TXMLCommand::XmlResetRule, 1, {}, bothB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TCoreRuleItem* a = AddRule("a");
    TCoreRuleItem* b = AddRule("b");
    TCoreRuleStreamItem* first = Count(a, "192.168.1.10", 100, 10);
    Count(a, "192.168.1.11", 200, 20);
    Count(b, "192.168.1.20", 300, 30);
    Engine->Rules().FlushUsage();
    // Target indexes this array. The IDs are read before the command runs, because a reset may
    // free the stream that first points to. For XmlResetRule, entry 1 is the rule's ID; for
    // XmlResetStream, it is that of the stream for 192.168.1.10.
    const uint32_t ids[] = {0, c.Command == TXMLCommand::XmlResetRule ? a->ID() : first->ID(), 999999};
    const uint32_t aID = a->ID(), bID = b->ID();

    auto reply = Engine.Run(c.Command, [&](TCMDWriter& w) { w.WriteCardinal("id", ids[c.Target]); });
    ASSERT_TRUE(reply.Status) << reply.Message;
    // Looking the rules up by ID after the command also shows that XmlResetRule empties a rule and
    // leaves the rule itself in the list.
    EXPECT_EQ(StreamAddrs(aID), c.LeftOfA);
    EXPECT_EQ(StreamAddrs(bID), c.LeftOfB);
    // The table holds the streams that are left, and usage only of them.
    std::vector<std::string> left(c.LeftOfA);
    left.insert(left.end(), c.LeftOfB.begin(), c.LeftOfB.end());
    EXPECT_EQ(Raw().Query("SELECT ADDR_VALUE FROM STREAM ORDER BY ADDR_VALUE"), left);
    EXPECT_EQ(Raw().Query("SELECT COUNT(*) FROM DAY_USAGE WHERE STREAM_ID NOT IN (SELECT ID FROM STREAM)"),
              Rows{"0"});
    // The single flush before the command wrote one daily row per stream, so the rows left equal
    // the streams left: 2 after "one stream", 3 after "an unknown stream", 0 after "every rule".
    EXPECT_EQ(Raw().Query("SELECT COUNT(*) FROM DAY_USAGE"), Rows{std::to_string(left.size())});
    // A reset host counts again from zero on a stream of its own.
    Count(a, "192.168.1.10", 5, 0);
    Engine->Rules().FlushUsage();
    // The queries above read whole tables, so each case has to start without rules or rows from
    // the one before. The pointers a and b are dead after this.
    Engine->Rules().DeleteAll();
  }
}

TEST_F(StateCommandsTest, GetStreamsListsTheRuleStreamsAndRefusesAnUnknownRule) {
  TCoreRuleItem* rule = AddRule("a");
  Count(rule, "192.168.1.10", 100, 10);
  Count(rule, "192.168.1.11", 200, 20);
  auto reply = Engine.Run(TXMLCommand::XmlGetStreams, [&](TCMDWriter& w) { w.WriteCardinal("id", rule->ID()); });
  ASSERT_TRUE(reply.Status) << reply.Message;
  Common::TCMDReader& doc = reply.Reader();
  doc.EnterElement("items");
  std::vector<std::string> addrs;
  // Joining the address and its bytes in one string makes the comparison tie each count to its
  // host, which two separately sorted lists would not do.
  doc.ForEachChild([&] { addrs.push_back(doc.ReadString("addrdata") + "|" + doc.ReadString("recvbytes")); });
  std::sort(addrs.begin(), addrs.end());
  EXPECT_EQ(addrs, (std::vector<std::string>{"192.168.1.10|100", "192.168.1.11|200"}));

  // Asking for the streams of an unknown rule is an error, whereas XmlResetStream with an unknown
  // ID succeeds and changes nothing.
  auto unknown = Engine.Run(TXMLCommand::XmlGetStreams, [&](TCMDWriter& w) { w.WriteCardinal("id", 4242); });
  EXPECT_FALSE(unknown.Status);
  EXPECT_EQ(unknown.Message, "Object for this action was not found");
}

// ---- quota usage ----

TEST_F(StateCommandsTest, QuotaUsageRunsTheRulesStepAndGivesARowPerStream) {
  const uint32_t quotaID = Engine->Quotas().AddObject(TestSupport::DailyQuota())->ID();
  TCoreRuleItem* plain = AddRule("plain");
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->SetName("limited");
  rule->SetTracking(Common::TRuleTracking::rtSrcIPAddr);
  rule->SetRateType(Common::TRuleRateType::rtQuota);
  rule->SetQuotaID(quotaID);
  TCoreRuleItem* limited = Engine->Rules().AddObject(std::move(rule));
  // 150u << 20 is 157286400 bytes and 1u << 20 is 1048576. The expected used values, 1.5 and 0.01,
  // are these counts divided by an allowance of 100 MiB, so this stream is over its quota and the
  // next one is far below it.
  TCoreRuleStreamItem* heavy = Count(limited, "192.168.1.10", 150u << 20, 0);
  Count(limited, "192.168.1.11", 1u << 20, 0);
  Count(plain, "192.168.1.12", 1u << 20, 0);

  auto reply = Engine.Run(TXMLCommand::XmlGetQuotaUsage, [&](TCMDWriter& w) { w.WriteCardinal("id", limited->ID()); });
  ASSERT_TRUE(reply.Status) << reply.Message;
  Common::TCMDReader& doc = reply.Reader();
  doc.EnterElement("items");
  std::vector<std::string> rows;
  doc.ForEachChild([&] { rows.push_back(doc.ReadString("recvbytes") + "|" + doc.ReadString("usedvalue")); });
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"1048576|0.01", "157286400|1.5"}));
  // The stream over its quota has been given a rate by the time the command answers. The check
  // reads the live stream, not the reply, so it sees the effect of the step itself.
  EXPECT_EQ(heavy->RateValue().In(), 20000) << "the step ran";

  // A rule without a quota is not an error. It answers success with an empty list, although the
  // rule has a stream with counted bytes.
  auto none = Engine.Run(TXMLCommand::XmlGetQuotaUsage, [&](TCMDWriter& w) { w.WriteCardinal("id", plain->ID()); });
  ASSERT_TRUE(none.Status) << none.Message;
  Common::TCMDReader& empty = none.Reader();
  empty.EnterElement("items");
  int count = 0;
  empty.ForEachChild([&] { ++count; });
  EXPECT_EQ(count, 0);

  auto unknown = Engine.Run(TXMLCommand::XmlGetQuotaUsage, [&](TCMDWriter& w) { w.WriteCardinal("id", 4242); });
  EXPECT_FALSE(unknown.Status);
  EXPECT_EQ(unknown.Message, "Object for this action was not found");
}

// ---- live usage ----

TEST_F(StateCommandsTest, RealTimeUsageGivesTheBusiestStreamsAndTotalsOverAll) {
  struct Case {
    int Active;
    int32_t N;
    int Rows;
  };
  // The rows expected are the smaller of Active and N, and none when N is zero or negative: 25
  // active with N = 10 give 10, 4 with N = 10 give 4, and 3 with N = -1 give 0.
  const Case cases[] = {{25, 10, 10}, {4, 10, 4}, {6, 0, 0}, {3, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Active << " active, N = " << c.N);
    TCoreRuleItem* a = AddRule("a");
    TCoreRuleItem* b = AddRule("b");
    // Stream i receives 100 * (i + 1) and sends i bytes per second; two idle streams give no row.
    std::vector<std::pair<int64_t, uint32_t>> expected;
    int64_t totalIn = 0, totalOut = 0;
    for (int i = 0; i < c.Active + 2; ++i) {
      // Even streams go to one rule and odd ones to the other, so the ranking has to run across
      // rules. Count takes and releases the list lock by itself before the guard below takes it
      // again.
      TCoreRuleStreamItem* stream = Count(i % 2 ? a : b, "10.0.0." + std::to_string(i + 1), 0, 0);
      if (i >= c.Active) continue;
      TLockGuard<Core::TCoreRuleList> guard(Engine->Rules());
      // Filling the whole sample array with one value makes its average exactly that value, so the
      // expected rates need no rounding.
      stream->CoreRecvSamples().Samples().fill(100 * (i + 1));
      stream->CoreSendSamples().Samples().fill(i);
      totalIn += 100 * (i + 1);
      totalOut += i;
      // The sort key is the sum of both rates, 100 * (i + 1) + i, which differs for each i, so
      // there are no ties and one right order. With 25 active streams the busiest is i = 24, at
      // 2500 + 24 = 2524.
      expected.emplace_back(100 * (i + 1) + i, stream->ID());
    }
    std::sort(expected.rbegin(), expected.rend());
    // Clears the tick noted by the previous case, so that the check at the end of the loop does
    // not pass on a leftover.
    Engine.Main().Engine()->NoteLiveUsageRequest(0);
    auto reply = Engine.Run(TXMLCommand::XmlGetRealTimeUsage, [&](TCMDWriter& w) { w.WriteInteger("items", c.N); });
    ASSERT_TRUE(reply.Status) << reply.Message;

    Common::TCommonLiveUsageList<Common::TCommonLiveUsageItem> rows;
    rows.LoadFromXML(reply.Reader(), "items");
    ASSERT_EQ(rows.Count(), c.Rows);
    for (int i = 0; i < c.Rows; ++i) {
      EXPECT_EQ(rows[i]->ID(), expected[size_t(i)].second) << i;
      EXPECT_EQ(rows[i]->RecvSamples().GetAverage() + rows[i]->SendSamples().GetAverage(), expected[size_t(i)].first);
    }
    // The totals take in the active streams that got no row as well. With 4 active they are 1000
    // in and 6 out; with N = 0 the list is empty and the totals are still complete.
    EXPECT_EQ(reply.Reader().ReadInt64("in"), totalIn);
    EXPECT_EQ(reply.Reader().ReadInt64("out"), totalOut);
    EXPECT_EQ(Engine->LastLiveUsageRequest(), Engine->Tick());
    Engine->Rules().DeleteAll();
  }
}

// ---- through the command server ----

// The engine's own command server on loopback, with a real HTTP client: a limited login reads the
// passwords masked and is held to its view rights, and a backup restores through it, packed both
// ways.
TEST_F(StateCommandsTest, ThroughTheCommandServer) {
  StoreSettings("full", "limited", "smtp", "In");
  TCoreRuleItem* rule = AddRule("a");
  const uint16_t port = Engine.Main().CommandServer()->GetBoundPorts().at(0);
  // Both logins use the same user name, so the password alone decides whether a session is full or
  // limited.
  const auto login = [&](const std::string& pass) {
    TestSupport::HttpClient client(port);
    client.SetLogin("sysop", pass);
    client.SetGzip(true);
    return client;
  };
  TestSupport::HttpClient full = login("full"), limited = login("limited");

  auto masked = limited.Command(TXMLCommand::XmlGetSettings);
  ASSERT_EQ(masked.Http.Status, 200);
  ASSERT_TRUE(masked.Status) << masked.Message;
  EXPECT_EQ(SettingsOf(masked)->UserPassword(), Core::MaskedPassword);
  EXPECT_EQ(SettingsOf(masked)->Email().AuthPass(), Core::MaskedPassword);
  EXPECT_EQ(SettingsOf(full.Command(TXMLCommand::XmlGetSettings))->Email().AuthPass(), "smtp");

  struct Case {
    const char* Name;
    TXMLCommand Command;
    uint32_t ID;
    Common::TLimitedEnabled Right;
  };
  const Case cases[] = {
      {"event log", TXMLCommand::XmlGetLog, 0, Common::TLimitedEnabled::leViewEventLog},
      {"live usage", TXMLCommand::XmlGetRealTimeUsage, 0, Common::TLimitedEnabled::leViewReportLive},
      {"usage of every rule", TXMLCommand::XmlGetUsageGrouped, 0, Common::TLimitedEnabled::leViewReportGlobal},
      {"streams of every rule", TXMLCommand::XmlGetUsageUngrouped, 0, Common::TLimitedEnabled::leViewReportGlobal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // One payload serves all four commands: it carries both an ID and an item count. The ID 0
    // makes the two usage commands ask for every rule, which is what the global report right
    // governs.
    const auto run = [&](TestSupport::HttpClient& client) {
      return client.Command(c.Command, [&](TCMDWriter& w) {
        w.WriteCardinal("id", c.ID);
        w.WriteInteger("items", 0);
      });
    };
    // First every right but the one under test is granted, then that one alone. The refusal shows
    // that the right is needed, and the success after it shows that it is enough.
    Settings().Store([&](Common::TCommonSettings& s) { s.SetLimitedEnabledSet(0xFFFF & ~Common::LimitedEnabledBit(c.Right)); });
    auto refused = run(limited);
    EXPECT_FALSE(refused.Status);
    EXPECT_EQ(refused.Message, "Forbidden command in limited session");
    EXPECT_TRUE(run(full).Status);
    Settings().Store([&](Common::TCommonSettings& s) { s.SetLimitedEnabledSet(Common::LimitedEnabledBit(c.Right)); });
    EXPECT_TRUE(run(limited).Status);
  }
  // The usage of one rule is no global report.
  Settings().Store([&](Common::TCommonSettings& s) { s.SetLimitedEnabledSet(0); });
  // No right is granted at this point, yet the command succeeds, because its ID names a rule. The
  // same command with ID 0 was refused above without the global right.
  EXPECT_TRUE(limited.Command(TXMLCommand::XmlGetUsageGrouped, [&](TCMDWriter& w) { w.WriteCardinal("id", rule->ID()); }).Status);

  auto backup = full.Command(TXMLCommand::XmlDBBackup);
  ASSERT_TRUE(backup.Status) << backup.Message;
  const std::string item = backup.Reader().ReadString("item");
  StoreSettings("changed", "limited", "smtp", "Changed");
  // The limited password was stored again unchanged, so this login still works and the refusal
  // concerns the command, not the password.
  EXPECT_FALSE(limited.Command(TXMLCommand::XmlDBRestore, [&](TCMDWriter& w) { w.WriteString("item", item); }).Status);
  // The client named full still carries the old password, so a new login is needed. After the
  // restore the stored password is "full" again, and the reply says so to let a client log in with
  // what now applies.
  auto restored = login("changed").Command(TXMLCommand::XmlDBRestore, [&](TCMDWriter& w) { w.WriteString("item", item); });
  ASSERT_TRUE(restored.Status) << restored.Message;
  EXPECT_EQ(restored.Reader().ReadString("pass"), "full");
  EXPECT_TRUE(login("full").Command(TXMLCommand::XmlGetSettings).Status);
}

// ---- event log ----

TEST_F(StateCommandsTest, GetLogReadsTheEventsOfTheMaskAndEraseLogRemovesThem) {
  Engine->Logger()->Warning("careful");
  Engine->Logger()->Error("broken");
  const auto read = [&](int32_t mask) {
    auto reply = Engine.Run(TXMLCommand::XmlGetLog, [&](TCMDWriter& w) { w.WriteInteger("items", mask); });
    EXPECT_TRUE(reply.Status) << reply.Message;
    Core::TCoreLogList events;
    events.LoadFromXML(reply.Reader(), "items");
    std::vector<std::string> texts;
    for (const auto& event : events) texts.push_back(event->Msg());
    return texts;
  };
  const auto has = [](const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  // The mask has one bit per severity, at the position of the enumeration's value. A mask of 0
  // sets no filter, which is why read(0) below finds the warning too.
  const int32_t errors = 1 << static_cast<int>(Common::TLogItemSeverity::isError);
  EXPECT_TRUE(has(read(errors), "broken"));
  EXPECT_FALSE(has(read(errors), "careful"));
  EXPECT_TRUE(has(read(0), "careful"));
  ASSERT_TRUE(Engine.Run(TXMLCommand::XmlEraseLog).Status);
  // Read with no filter, so the log is empty for each severity, and erasing it has not left an
  // event of its own.
  EXPECT_TRUE(read(0).empty());
}

// ---- neighbour lookup ----

TEST_F(StateCommandsTest, HWLookupAnswersTheZeroMACWithoutNeighbourAndRefusesANonAddress) {
  struct Case {
    const char* Text;
    bool Status;
    const char* Answer;  // the MAC, or the message
  };
  // Documentation addresses: no host answers for them.
  const Case cases[] = {
      {"198.51.100.77", true, "000000000000"},
      {"2001:db8::77", true, "000000000000"},
      {"127.0.0.1", true, "000000000000"},
      {"not-an-address", false, "Unrecoginised IP address format (not-an-address)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto reply = Engine.Run(TXMLCommand::XmlHWLookup, [&](TCMDWriter& w) { w.WriteString("item", c.Text); });
    EXPECT_EQ(reply.Status, c.Status);
    // A missing neighbour is a successful answer of zeros; text that is no address is a failure
    // whose message quotes it. The message is compared whole, so its spelling here must match the
    // engine's exactly.
    EXPECT_EQ(c.Status ? reply.Reader().ReadString("item") : reply.Message, c.Answer);
  }
}

// ---- database transfer ----

TEST_F(StateCommandsTest, BackupIsGzipInBase64LinesOfAtMost76) {
  AddRule("a");
  const std::string text = Backup();
  ASSERT_FALSE(text.empty());
  std::istringstream lines(text);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    // std::getline removes the line feed but leaves a carriage return, which would make a full
    // line of 76 characters count as 77.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_LE(line.size(), 76u);
    ++count;
  }
  EXPECT_GT(count, 1u);
  const auto packed = Common::DecodeBase64(text);
  ASSERT_GE(packed.size(), 2u);
  // 0x1F 0x8B are the two bytes that open any gzip stream.
  EXPECT_EQ(packed[0], 0x1F);
  EXPECT_EQ(packed[1], 0x8B);
  const auto file = Common::GZipDecompressStream(packed, 1u << 30);
  // The SQLite header string is 16 bytes long including its closing zero byte. The explicit length
  // keeps that byte, which a plain C string would drop.
  EXPECT_EQ(std::string(file.begin(), file.begin() + 16), std::string("SQLite format 3\0", 16));
}

TEST_F(StateCommandsTest, RestoreOfABackupBringsBackSettingsRulesAndCountersAndAnswersThePassword) {
  StoreSettings("backup-pass", "", "", "In");
  TCoreRuleItem* kept = AddRule("kept");
  Count(kept, "192.168.1.10", 1000, 100);
  // Writes the counts to the tables before the database is copied into the backup.
  Engine->Rules().FlushUsage();
  const uint32_t keptID = kept->ID();
  const std::string backup = Backup();

  // Everything changes after the backup.
  StoreSettings("later-pass", "", "", "Later");
  Count(kept, "192.168.1.10", 5000, 500);
  Count(kept, "192.168.1.99", 7, 7);
  AddRule("added later");
  Engine->Rules().FlushUsage();

  auto reply = Restore(backup);
  ASSERT_TRUE(reply.Status) << reply.Message;
  EXPECT_EQ(reply.Reader().ReadString("pass"), "backup-pass");
  {
    Core::TCoreSettingsLock lock(Settings());
    EXPECT_EQ(Settings().UserPassword(), "backup-pass");
    EXPECT_EQ(Settings().RecvLabel(), "In");
  }
  TLockGuard<Core::TCoreRuleList> guard(Engine->Rules());
  ASSERT_EQ(Engine->Rules().Count(), 1);
  TCoreRuleItem* rule = Engine->Rules().GetByID(keptID);
  EXPECT_EQ(rule->Name(), "kept");
  ASSERT_EQ(rule->Streams().Count(), 1);
  EXPECT_EQ(rule->Streams().ValueAt(0)->AddrData(), "192.168.1.10");
  // The live stream stood at 1000 + 5000 = 6000 received bytes before the restore, so 1000 shows
  // that the counters were loaded again from the backup and not kept or added to.
  EXPECT_EQ(rule->Streams().ValueAt(0)->RecvBytes(), 1000u);
  EXPECT_EQ(rule->Streams().ValueAt(0)->SendBytes(), 100u);
}

// Whatever a restore is handed that is no intact database of this engine, it answers status 0 and
// the database stays as it was, byte for byte.
TEST_F(StateCommandsTest, RestoreRefusesAnythingButAnIntactDatabaseAndChangesNothing) {
  StoreSettings("pass", "", "", "In");
  AddRule("a");
  const std::string backup = Backup();
  const auto good = Common::GZipDecompressStream(Common::DecodeBase64(backup), 1u << 30);
  // Packs a file in the layers a real backup has, gzip inside Base64. The cases built with it get
  // past the unpacking, so their refusal concerns the file's content.
  const auto transfer = [](const std::vector<uint8_t>& file) {
    const auto packed = Common::GZipCompressStream(file);
    return Common::EncodeBase64(packed.data(), packed.size());
  };
  const auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // A database of another schema number or other tables, built by hand.
  const auto database = [&](const std::string& sql) {
    const std::string name = Engine.Data().Path() + "/other.db";
    // The name is used for more than one case. Without the removal, the second database would be
    // added to the first and would still hold its CONFIG, RULE and STREAM tables.
    std::remove(name.c_str());
    {
      // The scope closes the connection before the file is read, so that what the SQL wrote is in
      // the file by then.
      RawDB other(name);
      other.Exec(sql);
    }
    return transfer(bytes(ReadFile(name)));
  };
  std::vector<uint8_t> corrupt = good;
  // The second page's b-tree header: its page type becomes one that does not exist.
  const size_t pageSize = (size_t(good[16]) << 8) | good[17];
  // The size comes from header bytes 16 and 17, high byte first: 0x10 0x00 means 4096. Having more
  // than two pages keeps the overwrite below inside the file.
  ASSERT_GT(good.size(), 2 * pageSize);
  // The first page with the SQLite header stays whole, so the file still looks like a database at
  // its start. The damage shows only to a check that reads the pages behind it.
  std::fill(corrupt.begin() + pageSize, corrupt.begin() + pageSize + 12, 0xEE);
  std::vector<uint8_t> truncatedGzip = Common::GZipCompressStream(good);
  truncatedGzip.resize(truncatedGzip.size() / 2);

  struct Case {
    const char* Name;
    std::string Item;
  };
  // The cases go inward layer by layer: the Base64 text, the gzip stream, the SQLite file, its
  // pages, then its schema. The newer schema has the table names CONFIG, RULE and STREAM, so it
  // cannot be refused for lacking them; the empty file is a valid gzip stream of no bytes.
  const Case cases[] = {
      {"not Base64", "***garbage***"},
      {"not gzip", Common::EncodeBase64(std::string("plain text, not packed"))},
      {"truncated gzip", Common::EncodeBase64(truncatedGzip.data(), truncatedGzip.size())},
      {"not SQLite", transfer(bytes(std::string(4096, 'x')))},
      {"corrupt SQLite", transfer(corrupt)},
      {"newer schema", database("CREATE TABLE CONFIG (PARAM_NAME TEXT); CREATE TABLE RULE (ID INTEGER); "
                                "CREATE TABLE STREAM (ID INTEGER); PRAGMA user_version = " +
                                std::to_string(Core::TCoreDB::SchemaVersion + 1))},
      {"another program's database", database("CREATE TABLE PEOPLE (NAME TEXT)")},
      {"empty file", transfer({})},
  };
  const std::string before = ReadFile(Engine.Data().DatabaseFileName());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto reply = Restore(c.Item);
    EXPECT_FALSE(reply.Status);
    EXPECT_FALSE(reply.Message.empty());
    EXPECT_TRUE(Engine.TempEntries().empty());
    // Comparing the file and not its rows also catches a refused restore that rewrote the database
    // with the same content.
    EXPECT_EQ(ReadFile(Engine.Data().DatabaseFileName()), before);
    Core::TCoreSettingsLock lock(Settings());
    EXPECT_EQ(Settings().UserPassword(), "pass");
  }
  // The good one still restores after all of them.
  EXPECT_TRUE(Restore(backup).Status);
}

// A reload that fails after the file was replaced puts the old database back, and the engine loads
// it again: the engine runs on what it had.
TEST_F(StateCommandsTest, ARestoreWhoseReloadFailsPutsTheOldDatabaseBack) {
  StoreSettings("backup-pass", "", "", "In");
  AddRule("from the backup");
  const std::string backup = Backup();
  // Removes the rule that is now in the backup, so the two states have one different rule each and
  // a single name tells which database is in place.
  Engine->Rules().DeleteAll();
  StoreSettings("current-pass", "", "", "Now");
  AddRule("current");
  const Rows rulesBefore = Raw().Query("SELECT NAME FROM RULE");
  const Rows configBefore = Raw().Query("SELECT * FROM CONFIG ORDER BY PARAM_NAME");

  std::vector<Rows> seenByReload;
  // A copy of the real reload, needed inside the replacement and for putting it back. The
  // replacement refers to locals of this test, so it must not stay installed once the test
  // returns.
  const auto reload = Engine.Env().Reload;
  Engine.Env().Reload = [&] {
    seenByReload.push_back(Raw().Query("SELECT NAME FROM RULE"));
    // The rules are recorded before the throw, so the failing call leaves its entry too. Only the
    // first call fails; the second goes through to the real reload, which the recovery needs.
    if (seenByReload.size() == 1) throw Common::EHardException("reload failed");
    reload();
  };
  auto reply = Restore(backup);
  Engine.Env().Reload = reload;
  EXPECT_FALSE(reply.Status);
  // The reply carries the error of the first reload, although the recovery after it succeeded: the
  // restore that was asked for did not happen.
  EXPECT_EQ(reply.Message, "reload failed");
  // The first reload saw the restored file, the second the old one again.
  EXPECT_EQ(seenByReload, (std::vector<Rows>{{"from the backup"}, rulesBefore}));
  EXPECT_EQ(Raw().Query("SELECT NAME FROM RULE"), rulesBefore);
  EXPECT_EQ(Raw().Query("SELECT * FROM CONFIG ORDER BY PARAM_NAME"), configBefore);
  Core::TCoreSettingsLock lock(Settings());
  EXPECT_EQ(Settings().UserPassword(), "current-pass");
  TLockGuard<Core::TCoreRuleList> guard(Engine->Rules());
  ASSERT_EQ(Engine->Rules().Count(), 1);
  EXPECT_EQ(Engine->Rules()[0]->Name(), "current");
}

// Restores while another thread counts, flushes and reads the settings: every restore and every
// flush succeeds, and none waits for the other forever (a lock order broken by the restore would
// hang here, which the test's time-out reports).
TEST_F(StateCommandsTest, RestoresRunBesideCountingFlushesAndSettingsReaders) {
  TCoreRuleItem* rule = AddRule("busy");
  // Read before the thread starts, because the first restore makes the rule pointer stale.
  const uint32_t ruleID = rule->ID();
  const std::string backup = Backup();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, rounds{0};
  std::thread other([&] {
    // The worker makes its own packet thread context and leaves the fixture's alone.
    Core::TPacketThreadContext thread(Engine.Engine());
    while (!stop) {
      // An exception that leaves a thread's function ends the whole program through
      // std::terminate, so it is turned into a test failure here.
      try {
        {
          TLockGuard<Core::TCoreRuleList> guard(Engine->Rules());
          // The rule object is replaced by every reload: it is found again by its ID.
          Engine->Rules().GetByID(ruleID)->GetStream(thread, HostFrame("192.168.1.10"))->CountRecv(100);
        }
        // The guard's scope has ended, so the flush starts without the list lock and takes its
        // locks in its own order.
        Engine->Rules().FlushUsage();
        if (!Engine.Run(TXMLCommand::XmlGetSettings).Status) ++failures;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
      ++rounds;
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto reply = Restore(backup);
    // This must not be an ASSERT: returning here with the thread still joinable would end the
    // program in the destructor of std::thread.
    EXPECT_TRUE(reply.Status) << reply.Message;
  }
  stop = true;
  other.join();
  EXPECT_EQ(failures, 0);
  // Without a completed round nothing would have run beside the restores, and the test would pass
  // without having tested anything.
  EXPECT_GT(rounds, 0);
}

// XmlEmailTest's arguments: mail settings naming an SMTP server on this machine, and the recipient.
std::function<void(TCMDWriter&)> EmailTestPayload(uint16_t port, const std::string& recipient) {
  // Both values are captured by copy, because the returned function runs after this one has
  // returned and its reference parameter may be gone.
  return [port, recipient](TCMDWriter& w) {
    Common::TEmailSettings settings;
    settings.SetServName("127.0.0.1:" + std::to_string(port));
    settings.SetFromAddr("pacewell@example.org");
    {
      // The guard's scope closes the item element, so the recipient is written next to the
      // settings and not inside them.
      Common::TNodeGuard node(w);
      w.EnterElement("item");
      settings.SaveToXML(w);
    }
    w.WriteString("id", recipient);
  };
}

TEST_F(StateCommandsTest, EmailTestSendsWithTheSettingsItCarriesAndAnswersTheFailure) {
  // The stored settings name no server and leave mail disabled: only the carried ones count.
  TestSupport::FakeSmtpServer server;
  auto emailTest = [&](uint16_t port, const std::string& recipient) {
    return Engine.Run(TXMLCommand::XmlEmailTest, EmailTestPayload(port, recipient));
  };
  auto reply = emailTest(server.Port(), "admin@example.org");
  ASSERT_TRUE(reply.Status) << reply.Message;
  // The mail is already there when the command answers, so the test waits for nothing. The size is
  // asserted because the next lines read the first entry.
  ASSERT_EQ(server.Mails().size(), 1u);
  EXPECT_EQ(server.Mails()[0].To, std::vector<std::string>{"admin@example.org"});
  EXPECT_NE(server.Mails()[0].Data.find("Subject: Test message from Tervane Pacewell\r\n"), std::string::npos);

  reply = emailTest(TestSupport::FakeSmtpServer::ClosedPort(), "admin@example.org");
  EXPECT_FALSE(reply.Status);
  EXPECT_NE(reply.Message.find("Cannot connect to the SMTP server 127.0.0.1:"), std::string::npos) << reply.Message;
  // A test mail that failed is reported and dropped; it does not stay in the mailer's queue.
  EXPECT_EQ(Engine.Main().Mailer()->QueuedCount(), 0);
}

TEST_F(StateCommandsTest, EmailTestThroughTheCommandServer) {
  TestSupport::FakeSmtpServer server;
  // A fresh install's empty password admits this machine.
  TestSupport::HttpClient client(Engine.Main().CommandServer()->GetBoundPorts().at(0));
  client.SetLogin("sysop", "");
  auto reply = client.Command(TXMLCommand::XmlEmailTest, EmailTestPayload(server.Port(), "admin@example.org"));
  // The HTTP status covers the login and the transport, while the reply's own status below says
  // whether the command worked.
  ASSERT_EQ(reply.Http.Status, 200);
  EXPECT_TRUE(reply.Status) << reply.Message;
  EXPECT_EQ(server.Mails().size(), 1u);
}

}  // namespace
