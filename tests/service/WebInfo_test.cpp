/*
 * Checks the usage page that a user opens with a rule's name and password: who gets in, which
 * streams are shown to which client address, and how totals, days and quota figures come out. The
 * fixture runs an engine on a fixed clock, with a second connection to its database for storing
 * past days directly. A fake quota view and a table of neighbours stand in for the quota list and
 * the MAC lookup. Most tests add rules, count traffic, flush some of it, and then compare the
 * filled page's data. After each fixture test the quota, rule and database locks must be back at
 * zero.
 */
#include "service/WebInfo.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Settings.h"
#include "engine/Context.h"
#include "engine/Rules.h"
#include "general/IPUtil.h"
#include "support/DailyQuota.h"
#include "support/FixedClock.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"
#include "support/UsageRules.h"

using namespace Core;
using Common::TRuleTracking;
using General::TIPAddr;
using General::TJSONValue;
using TestSupport::AddUserRule;
using TestSupport::HostStream;
using TestSupport::StoreDay;

namespace {

// A quota view that answers from a table the test fills, per rule ID; it counts its locks.
class FakeQuotas : public TWebQuotaView {
public:
  // No real locking, only a depth. Figures expects exactly 1, so both a missing lock and a nested
  // one fail the test.
  void Lock() override { ++Locks; }
  void Unlock() override { --Locks; }
  std::optional<TWebQuotaFigures> Figures(const TCoreRuleItem& Rule, TCoreRuleStreamItem&) override {
    EXPECT_EQ(Locks, 1) << "figures are read under the quota locks";
    auto it = ByRule.find(Rule.ID());
    // No entry means no quota for this rule; the page then leaves out its "quota" member.
    if (it == ByRule.end()) return std::nullopt;
    return it->second;
  }
  std::map<uint32_t, TWebQuotaFigures> ByRule;
  int Locks = 0;
};

class WebInfoTest : public testing::Test {
protected:
  void SetUp() override {
    auto quotas = std::make_unique<FakeQuotas>();
    // The page takes ownership of the view in the next step, so the pointer is kept first; the
    // tests fill ByRule through it.
    Quotas = quotas.get();
    Page.SetQuotaView(std::move(quotas));
    // The resolver looks into Neighbours at the time of the call, so a test can add entries after
    // SetUp. An address without an entry gives false, and mac stays untouched.
    Page.SetHWAddrResolver([this](const TIPAddr& addr, General::THWAddr& mac) {
      auto it = Neighbours.find(addr.ToString());
      if (it == Neighbours.end()) return false;
      mac = General::THWAddr::Create(it->second);
      return true;
    });
  }
  // Runs after each test of the fixture, so a page that returned early, as for a refused login,
  // must have released its locks too.
  void TearDown() override {
    EXPECT_EQ(Quotas->Locks, 0);
    EXPECT_EQ(Engine->Rules().LockDepth(), 0);
    EXPECT_EQ(Engine->DB().LockCount(), 0);
  }

  TWebTemplate Fill(const std::string& user, const std::string& pass, const std::string& client = "192.168.1.10") {
    TIPAddr addr{};
    // A client text that does not parse is reported, but the page is still filled, with the
    // zero-initialised address.
    EXPECT_TRUE(ParseClientAddress(client, addr)) << client;
    TWebTemplate page;
    Page.Fill(page, user, pass, addr);
    return page;
  }
  // The names of the shown streams.
  std::vector<std::string> Shown(const std::string& user, const std::string& pass,
                                 const std::string& client = "192.168.1.10") {
    // The page is kept in a local variable because the loop walks items inside it. The "rule"
    // member must exist even when nothing is shown, since Find is dereferenced unchecked.
    TWebTemplate page = Fill(user, pass, client);
    std::vector<std::string> names;
    for (const TJSONValue& item : page.Data.Find("rule")->Items()) names.push_back(item.Find("name")->Text());
    return names;
  }

  // The order of these members matters: the clock is fixed before the engine starts, Raw needs the
  // engine's database file, and Page needs the engine itself.
  TestSupport::FixedClock Clock;  // 2024-03-01 13:05:09
  TestSupport::IsoDates Dates;
  TestSupport::TestEngine Engine{"pw-webinfo"};
  TestSupport::RawDB Raw{Engine.Data().DatabaseFileName()};
  TWebInfoPage Page{*Engine};
  FakeQuotas* Quotas = nullptr;
  std::map<std::string, std::string> Neighbours;
};

TEST_F(WebInfoTest, LoginNeedsARuleWithThatNameAndANonEmptyPassword) {
  AddUserRule(*Engine, "alice", "secret");
  AddUserRule(*Engine, "open", "");
  // Name and password are compared exactly, so another case or a trailing space is refused. For
  // "open" the empty password does match the rule's, and the login is still refused.
  struct Case {
    const char* User;
    const char* Pass;
    bool In;
  } cases[] = {
      {"alice", "secret", true},   {"alice", "Secret", false}, {"Alice", "secret", false},
      {"alice", "secret ", false}, {"alice", "", false},       {"open", "", false},  // no password: nobody
      {"", "", false},             {"bob", "secret", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Page.Authenticate(c.User, c.Pass), c.In) << c.User << "/" << c.Pass;
  // Fill must refuse as Authenticate does, and shows no rule at all.
  EXPECT_TRUE(Shown("open", "").empty());
}

TEST_F(WebInfoTest, TheDataKeepsItsMemberOrderAndThePageIsHeaderUsageFooter) {
  TCoreRuleItem* rule = AddUserRule(*Engine, "alice", "pw");
  // Sizes are shown in units of 1024: 2048 is "2 kB", 1024 is "1 kB", and the sum 3072 is "3 kB".
  HostStream(Engine, rule, "192.168.1.10", 2048, 1024);

  TWebTemplate page = Fill("alice", "pw");
  // Unlimited rate, 2 kB + 1 kB counted today.
  EXPECT_EQ(page.Data.ToString(),
            R"({"rule":[{"name":"alice","rate":"Unlimited","recv":"2 kB","send":"1 kB","total":"3 kB",)"
            R"("perday":[{"date":"Today","recv":"2 kB","send":"1 kB","total":"3 kB"}]}]})");

  // Lines holds the templates from the settings one after the other, still without data; Render
  // puts the data in. The comparison is exact, so one line more or a different order fails.
  TCoreSettings& settings = Engine->Settings();
  Common::TStringList expected = settings.WebPageHeader();
  expected.insert(expected.end(), settings.WebPageUsage().begin(), settings.WebPageUsage().end());
  expected.insert(expected.end(), settings.WebPageFooter().begin(), settings.WebPageFooter().end());
  EXPECT_EQ(page.Lines, expected);
  // The built-in templates render the data.
  const std::string html = page.Render(false).Body;
  EXPECT_NE(html.find("Usage summary for alice"), std::string::npos);
  EXPECT_NE(html.find("<td>3 kB</td>"), std::string::npos) << html;
}

TEST_F(WebInfoTest, PerDayRowsComeInDateOrderAndTodayHasTheBytesNotFlushedYet) {
  TCoreRuleItem* rule = AddUserRule(*Engine, "alice", "pw");
  TCoreRuleStreamItem* stream = HostStream(Engine, rule, "192.168.1.10");
  Engine->Rules().FlushUsage();
  // Stored out of date order, one day in two parts.
  StoreDay(Raw, stream->ID(), "2024-02-20", 500, 5);
  // Together the two parts of 20 February make 500 + 300 = 800 received and 5 + 3 = 8 sent, so one
  // row with a total of 808 is expected.
  StoreDay(Raw, stream->ID(), "2024-01-31", 100, 1);
  StoreDay(Raw, stream->ID(), "2024-02-20", 300, 3);
  // The clock stands at 1 March of a leap year, so 29 February is the day shown as "Yesterday".
  StoreDay(Raw, stream->ID(), "2024-02-29", 7, 7);
  HostStream(Engine, rule, "192.168.1.10", 10, 20);
  Engine->Rules().FlushUsage();
  // Today is now split: 10 received and 20 sent are stored, 5 and 5 are only in memory. The page
  // must show 10 + 5 = 15 received and 15 + 25 = 40 in total.
  HostStream(Engine, rule, "192.168.1.10", 5, 5);  // counted now, not flushed

  TWebTemplate page = Fill("alice", "pw");
  const TJSONValue& shown = page.Data.Find("rule")->Items().at(0);
  std::vector<std::string> rows;
  for (const TJSONValue& day : shown.Find("perday")->Items())
    rows.push_back(day.Find("date")->Text() + " " + day.Find("recv")->Text() + " " + day.Find("total")->Text());
  EXPECT_EQ(rows, (std::vector<std::string>{"2024-01-31 100 bytes 101 bytes", "2024-02-20 800 bytes 808 bytes",
                                            "Yesterday 7 bytes 14 bytes", "Today 15 bytes 40 bytes"}));
  // Without a quota: the stream's own totals, the new bytes among them.
  EXPECT_EQ(shown.Find("recv")->Text(), "15 bytes");
  // The page wrote nothing: today's stored row still holds what the flush stored.
  EXPECT_EQ(Raw.Query("SELECT RECV_BYTES FROM DAY_USAGE WHERE DAY = '2024-03-01'"), TestSupport::Rows{"10"});

  // Bytes of a day without a stored row yet, as on the first minutes of a day.
  TCoreRuleItem* fresh = AddUserRule(*Engine, "bob", "pw");
  // There is no flush here, so today's row has to come from the counters alone. The count of 1
  // also checks the singular "byte".
  HostStream(Engine, fresh, "192.168.1.10", 1, 2);
  const TWebTemplate bob = Fill("bob", "pw");
  EXPECT_EQ(bob.Data.ToString(),
            R"({"rule":[{"name":"bob","rate":"Unlimited","recv":"1 byte","send":"2 bytes","total":"3 bytes",)"
            R"("perday":[{"date":"Today","recv":"1 byte","send":"2 bytes","total":"3 bytes"}]}]})");
}

// The three rules differ in tracking: by source address, by source MAC, and the helper's default
// without tracking. A tracked stream is shown with its key in brackets, the MAC in upper case
// although the neighbour entry is written in lower case.
TEST_F(WebInfoTest, ATrackingRuleShowsOnlyTheStreamOfTheClientsAddress) {
  TCoreRuleItem* ip = AddUserRule(*Engine, "lan", "pw", TRuleTracking::rtSrcIPAddr);
  HostStream(Engine, ip, "192.168.1.10");
  HostStream(Engine, ip, "192.168.1.11");
  TCoreRuleItem* mac = AddUserRule(*Engine, "macs", "pw", TRuleTracking::rtSrcHWAddr);
  HostStream(Engine, mac, "192.168.1.10", 0, 0, {0x02, 0, 0, 0, 0, 0x0A});
  HostStream(Engine, mac, "192.168.1.11", 0, 0, {0x02, 0, 0, 0, 0, 0x0B});
  TCoreRuleItem* shared = AddUserRule(*Engine, "all", "pw");
  HostStream(Engine, shared, "192.168.1.10");
  Neighbours["192.168.1.11"] = "02000000000b";

  struct Case {
    const char* User;
    const char* Client;
    std::vector<std::string> Shown;
  } cases[] = {
      {"lan", "192.168.1.11", {"lan [192.168.1.11]"}},
      {"lan", "::ffff:192.168.1.10", {"lan [192.168.1.10]"}},  // an IPv4 client of a dual-stack socket
      {"lan", "192.168.1.12", {}},                            // no stream of its own: an empty page
      {"lan", "::1", {}},
      {"macs", "192.168.1.11", {"macs [02000000000B]"}},
      {"macs", "192.168.1.10", {}},  // no neighbour entry: no MAC, no stream
      {"all", "192.168.1.99", {"all"}},  // without tracking the one stream is everyone's
  };
  for (const Case& c : cases) EXPECT_EQ(Shown(c.User, "pw", c.Client), c.Shown) << c.User << " " << c.Client;
}

// The name need not be unique: each rule is checked against the password on its own. The second
// "team" has another one and is left out, while the other two keep their order.
TEST_F(WebInfoTest, TwoRulesWithTheSameNameAndPasswordBothAppearInListOrder) {
  HostStream(Engine, AddUserRule(*Engine, "team", "pw"), "192.168.1.10");
  HostStream(Engine, AddUserRule(*Engine, "team", "other"), "192.168.1.10");
  HostStream(Engine, AddUserRule(*Engine, "team", "pw", TRuleTracking::rtSrcIPAddr), "192.168.1.10");
  EXPECT_EQ(Shown("team", "pw"), (std::vector<std::string>{"team", "team [192.168.1.10]"}));
}

TEST_F(WebInfoTest, QuotaFiguresAndWhichDaysTheyShow) {
  // Gives each rule the same three stored days, 26 and 29 February and 1 March, so the lists of
  // days below differ only through the quota figures.
  auto quotaRule = [&](const std::string& name) {
    TCoreRuleItem* rule = AddUserRule(*Engine, name, "pw");
    TCoreRuleStreamItem* stream = HostStream(Engine, rule, "192.168.1.10");
    Engine->Rules().FlushUsage();
    StoreDay(Raw, stream->ID(), "2024-02-26", 1, 1);
    StoreDay(Raw, stream->ID(), "2024-02-29", 2, 2);
    StoreDay(Raw, stream->ID(), "2024-03-01", 3, 3);
    // This is the percentage shown as "used"; it comes from the stream and not from the quota
    // view.
    stream->SetQuotaUsage(45);
    return rule;
  };
  // The period's 3 received and 4 sent differ on purpose from the 3 and 3 stored for today, so the
  // total of 7 bytes further down can only come from these figures.
  TWebQuotaFigures daily{"Daily", "1 MB per day", "10 hours", 3, 4, true, {}};
  daily.InPeriod = [](General::TDate day) { return day == General::EncodeDate(2024, 3, 1); };
  TWebQuotaFigures weekly = daily;  // the week that began on Tuesday 27 February
  // 26 February falls just before the period and is dropped; 29 February and 1 March stay.
  weekly.InPeriod = [](General::TDate day) { return day >= General::EncodeDate(2024, 2, 27); };
  TWebQuotaFigures hourly = daily;
  // The "perday" member is then missing altogether instead of being an empty list.
  hourly.ShowPerDay = false;
  Quotas->ByRule[quotaRule("daily")->ID()] = daily;
  Quotas->ByRule[quotaRule("weekly")->ID()] = weekly;
  Quotas->ByRule[quotaRule("hourly")->ID()] = hourly;
  // A rule that names a quota which is gone: the view finds none, the page shows none.
  TCoreRuleItem* gone = quotaRule("gone");
  // ByRule gets no entry for this rule. Without figures there is no period to filter by either, so
  // all three stored days are shown.
  gone->SetQuotaID(77);

  // "(none)" tells a missing "perday" member from an empty one, which would give an empty list.
  auto days = [&](const std::string& user) {
    std::vector<std::string> dates;
    const TWebTemplate page = Fill(user, "pw");
    const TJSONValue* perDay = page.Data.Find("rule")->Items().at(0).Find("perday");
    if (perDay == nullptr) return std::vector<std::string>{"(none)"};
    for (const TJSONValue& day : perDay->Items()) dates.push_back(day.Find("date")->Text());
    return dates;
  };
  EXPECT_EQ(days("daily"), std::vector<std::string>{"Today"});
  EXPECT_EQ(days("weekly"), (std::vector<std::string>{"Yesterday", "Today"}));
  EXPECT_EQ(days("hourly"), std::vector<std::string>{"(none)"});
  EXPECT_EQ(days("gone"), (std::vector<std::string>{"2024-02-26", "Yesterday", "Today"}));

  EXPECT_EQ(Fill("hourly", "pw").Data.ToString(),
            R"({"rule":[{"name":"hourly","rate":"Unlimited","quota":{"name":"Daily","type":"1 MB per day",)"
            R"("expire":"10 hours","used":"45%"},"recv":"3 bytes","send":"4 bytes","total":"7 bytes"}]})");
  EXPECT_EQ(Fill("gone", "pw").Data.Find("rule")->Items().at(0).Find("quota"), nullptr);
}

// An IPv4 address mapped into IPv6 comes back as plain IPv4, while real IPv6 stays as it is. Host
// names, an octet above 255 and a list of addresses are refused as a whole; the list is not cut
// down to its first entry.
TEST(WebInfoClientAddress, TextsAsTheSocketGivesThem) {
  struct Case {
    const char* Text;
    bool Valid;
    const char* Addr;
  } cases[] = {
      {"192.168.1.10", true, "192.168.1.10"}, {"::ffff:192.168.1.10", true, "192.168.1.10"},
      {"2001:db8::1", true, "2001:db8::1"},   {"::1", true, "::1"},
      {"", false, ""},                        {"192.168.1.300", false, ""},
      {"localhost", false, ""},               {"192.168.1.10, 10.0.0.1", false, ""},
  };
  for (const Case& c : cases) {
    TIPAddr addr{};
    EXPECT_EQ(ParseClientAddress(c.Text, addr), c.Valid) << c.Text;
    // The address is compared only after success; what a refused text leaves in it is not laid
    // down here.
    if (c.Valid) {
      EXPECT_EQ(addr.ToString(), c.Addr);
    }
  }
}

// The engine's own view: the rule's quota with its active boost, the period's bytes (stored and not
// flushed yet), which days it covers; nothing for a rule without quota or whose quota is gone.
TEST_F(WebInfoTest, TheEnginesQuotaViewReadsTheQuotaListAndTheBoosts) {
  const uint32_t quotaID = Engine->Quotas().AddObject(TestSupport::DailyQuota())->ID();
  TCoreRuleItem* rule = AddUserRule(*Engine, "q", "pw", TRuleTracking::rtSrcIPAddr);
  rule->SetRateType(Common::TRuleRateType::rtQuota);
  rule->SetQuotaID(quotaID);
  TCoreRuleItem* plain = AddUserRule(*Engine, "p", "pw");
  // 1000 received and 10 sent are flushed to the database, then 500 more stay in memory. The view
  // has to add both for the period: 1500 and 10.
  TCoreRuleStreamItem* stream = HostStream(Engine, rule, "192.168.1.10", 1000, 10);
  Engine->Rules().FlushUsage();
  HostStream(Engine, rule, "192.168.1.10", 500, 0);
  auto boost = std::make_unique<Common::TQuotaBoostItem>();
  boost->Threshold().SetIn(50);
  boost->Threshold().SetOut(50);
  // The boost is filed under rule and quota together, and the list takes ownership of it.
  Engine->QuotaBoosts().AddBoost(Common::MakeQuotaBoostKey(rule->ID(), quotaID), std::move(boost));

  std::unique_ptr<TWebQuotaView> view = EngineQuotaView(*Engine);
  // Settings, rules and quotas are locked in this order and released in reverse when the test
  // ends. The view is created before its guard, so it is still alive when the guard unlocks it.
  TCoreSettingsLock settingsLock(Engine->Settings());
  TLockGuard<TCoreRuleList> rulesLock(Engine->Rules());
  TLockGuard<TWebQuotaView> quotasLock(*view);
  std::optional<TWebQuotaFigures> figures = view->Figures(*rule, *stream);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->Name, "Q");
  // Same values as the boost above. The expected text is made by the quota itself, so the test
  // does not depend on its wording.
  Common::TVolumeThreshold active;
  active.SetIn(50);
  active.SetOut(50);
  EXPECT_EQ(figures->Type, Engine->Quotas().Find(quotaID)->ToStringWithBoost(active));
  EXPECT_EQ(figures->PeriodRecv, 1500u);
  EXPECT_EQ(figures->PeriodSend, 10u);
  EXPECT_TRUE(figures->ShowPerDay);
  ASSERT_TRUE(figures->InPeriod);
  // A daily quota covers the clock's day only; the day before is already outside.
  EXPECT_TRUE(figures->InPeriod(General::DateOf(Clock.Value)));
  EXPECT_FALSE(figures->InPeriod(General::DateOf(Clock.Value) - 1));

  // The figures are built anew on each call, so changing the quota shows at once: with an hourly
  // period there are no rows per day.
  Engine->Quotas().Find(quotaID)->SetPeriod(Common::TQuotaPeriod::qpPerHour);
  EXPECT_FALSE(view->Figures(*rule, *stream)->ShowPerDay);
  // The rule decides whether there are figures, so the other rule's stream can be passed here.
  EXPECT_FALSE(view->Figures(*plain, *stream));
  rule->SetQuotaID(quotaID + 1);
  EXPECT_FALSE(view->Figures(*rule, *stream)) << "a rule whose quota is gone shows none";
}

}  // namespace
