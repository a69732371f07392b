// The controller on the in-memory driver: start-up and shutdown, the reload after another
// connection changed the database, the rebuild of the packet threads after the adapters changed.
#include "service/CoreMain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Types.h"
#include "engine/Rules.h"
#include "platform/MemoryDriver.h"
#include "platform/Paths.h"
#include "support/ErrorOf.h"
#include "support/Eventually.h"
#include "support/FakeSmtpServer.h"
#include "support/FrameBuilder.h"
#include "support/HttpClient.h"
#include "support/RawDB.h"
#include "support/TempDataDir.h"

namespace {

using Core::TCoreMain;
using Core::TCoreMainOptions;
using Platform::MemoryDriver;
using Platform::TMemoryAdapter;
using TestSupport::Eventually;
using TestSupport::RawDB;
using TestSupport::Rows;

TMemoryAdapter Adapter(const std::string& name, uint8_t last) {
  TMemoryAdapter adapter;
  adapter.Name = name;
  adapter.FriendlyName = name;
  adapter.MAC[0] = 0x02;
  adapter.MAC[5] = last;
  return adapter;
}

std::vector<std::string> Names(const TCoreMain& main) {
  std::vector<std::string> names;
  for (const auto& adapter : main.ThreadAdapters()) names.push_back(adapter.Name);
  return names;
}

bool Contains(const Rows& rows, const std::string& text) {
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) { return row.find(text) != std::string::npos; });
}

class CoreMainTest : public testing::Test {
protected:
  // The engine opens its own database in the folder.
  CoreMainTest() : Data("pw-main", false) {}

  std::unique_ptr<TCoreMain> Start(std::vector<std::string> configProblems = {}) {
    TCoreMainOptions options;
    options.Driver = &Driver;
    options.CommandServer.Problems = std::move(configProblems);
    options.HttpServers = HttpServers;
    auto ticks = std::make_unique<Core::TSteppedTickSource>();
    Ticks = ticks.get();
    options.TickSource = std::move(ticks);
    options.Inspection = false;
    options.ThreadOptions.Sleep = [](uint32_t) {};
    auto passes = std::make_unique<Core::TSteppedTickSource>();
    MailPasses = passes.get();
    options.MailPasses = std::move(passes);
    return std::make_unique<TCoreMain>(std::move(options));
  }

  // Lets seconds of the job timer pass and waits until it has run their jobs.
  void Step(TCoreMain& main, uint32_t seconds = 1) {
    const uint32_t target = main.Engine()->Tick() + seconds;
    Ticks->Step(seconds);
    ASSERT_TRUE(Eventually([&] { return main.Engine()->Tick() >= target; }));
    // The jobs of the last tick run after the tick is counted: one more empty step waits for them.
    Ticks->Step(0);
  }

  Rows Events() {
    RawDB db(Platform::DatabaseFileName());
    return db.Query("SELECT MESSAGE_TYPE, MESSAGE_TEXT FROM EVENT ORDER BY ID");
  }

  TestSupport::TempDataDir Data;
  MemoryDriver Driver;
  Core::THttpServersConfig HttpServers;
  Core::TSteppedTickSource* Ticks = nullptr;
  Core::TSteppedTickSource* MailPasses = nullptr;
};

TEST_F(CoreMainTest, StartsAThreadPerAdapterAndSaysSoInTheLogAtStartAndStop) {
  Driver.AddAdapter(Adapter("eth-a", 1));
  Driver.AddAdapter(Adapter("eth-b", 2));
  auto main = Start();
  EXPECT_EQ(Names(*main), (std::vector<std::string>{"eth-a", "eth-b"}));
  EXPECT_TRUE(main->Watcher()->Enabled());
  EXPECT_NE(main->Engine()->Rules().TokenTimer(), nullptr);
  main.reset();
  // Started after every part, stopped before any goes; the driver is closed last.
  const Rows events = Events();
  const std::string version = Common::GetFileVersionString();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "2|Pacewell version " + version + " started");
  EXPECT_EQ(events.back(), "2|Pacewell version " + version + " stopped");
  EXPECT_FALSE(Contains(events, "No adapter"));
  EXPECT_FALSE(Driver.IsOpen());
}

TEST_F(CoreMainTest, TheCommandServerServesWhileTheEngineRuns) {
  auto main = Start({"Custom command port value is invalid"});
  ASSERT_NE(main->CommandServer(), nullptr);
  const uint16_t port = main->CommandServer()->GetBoundPorts().at(0);
  // The console's connections pass the engine's rules by this port.
  EXPECT_EQ(main->Engine()->CommandPort(), port);
  TestSupport::HttpClient client(port);
  client.SetLogin("sysop", "");
  auto reply = client.Command(Common::TXMLCommand::XmlGetSettings);
  ASSERT_EQ(reply.Http.Status, 200);
  EXPECT_TRUE(reply.Status) << reply.Message;
  main.reset();
  EXPECT_EQ(client.Command(Common::TXMLCommand::XmlGetSettings).Http.Status, 0);
  const Rows events = Events();
  EXPECT_TRUE(Contains(events, "0|Custom command port value is invalid"));
  EXPECT_TRUE(Contains(events, "1|The access password is empty"));
}

TEST_F(CoreMainTest, WithoutAdaptersTheEngineRunsAndSaysSoOnce) {
  auto main = Start();
  EXPECT_TRUE(Names(*main).empty());
  main->OnAdapterListChange();
  main.reset();
  const Rows events = Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("No adapter is attached") != std::string::npos; }),
            1);
  EXPECT_TRUE(Contains(events, " started"));
}

TEST_F(CoreMainTest, ADriverThatIsNotLoadedFailsTheStartWithTheReasonLogged) {
  MemoryDriver unloaded(false);
  const Platform::TAdapterHandle a = unloaded.AddAdapter(Adapter("eth-a", 1));
  TCoreMainOptions options;
  options.Driver = &unloaded;
  options.Inspection = false;
  EXPECT_EQ(TestSupport::ErrorOf([&] { TCoreMain main(std::move(options)); }), "Error loading network driver");
  const Rows events = Events();
  EXPECT_TRUE(Contains(events, "0|Error loading network driver"));
  EXPECT_FALSE(Contains(events, " started"));
  // No packet thread ever put the adapter into tunnel mode.
  EXPECT_FALSE(unloaded.HasPacketEvent(a));
  EXPECT_EQ(unloaded.AdapterMode(a), Platform::AdapterModeNormal);
}

TEST_F(CoreMainTest, AChangeByAnotherConnectionIsReloadedAtTheNextPoll) {
  auto main = Start();
  Step(*main);  // the first poll only records the counter
  ASSERT_EQ(main->Engine()->Groups().Count(), 0);
  {
    RawDB other(Platform::DatabaseFileName());
    other.Exec("INSERT INTO ADDR_GROUP (ID, NAME) VALUES (7, 'written elsewhere')");
  }
  Step(*main);
  Core::TLockGuard<Core::TCoreGroupList> guard(main->Engine()->Groups());
  ASSERT_NE(main->Engine()->Groups().FindGroup(7), nullptr);
  EXPECT_EQ(main->Engine()->Groups().FindGroup(7)->Name(), "written elsewhere");
}

TEST_F(CoreMainTest, TheEnginesOwnWritesDoNotReloadIt) {
  auto main = Start();
  Step(*main);
  auto group = std::make_unique<Core::TCoreGroupItem>();
  group->SetName("ours");
  Core::TCoreGroupItem* added = group.get();
  main->Engine()->Groups().AddObject(std::move(group));
  Step(*main, 2);
  // A reload would have replaced the item by a fresh one read from the table.
  Core::TLockGuard<Core::TCoreGroupList> guard(main->Engine()->Groups());
  EXPECT_EQ(main->Engine()->Groups().FindGroup(added->ID()), added);
}

TEST_F(CoreMainTest, ADanglingRowInStoredDataIsLoggedAndTheEngineStarts) {
  Start().reset();  // a first start makes the tables
  {
    RawDB other(Platform::DatabaseFileName());
    // Foreign keys are off on this connection, as they were for an older version or a hand edit.
    other.Exec("INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, GROUP_ID) VALUES (0, NULL, 0, 99)");
  }
  auto main = Start();
  main.reset();
  const Rows events = Events();
  EXPECT_TRUE(Contains(events, "Error loading the address groups"));
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find(" started") != std::string::npos; }),
            2);
}

// The port the mapping's redirector listens on; 0 when the mapping has none or is not there.
uint16_t RedirectPort(TCoreMain& main, uint32_t id) {
  Core::TCoreMappingList& mappings = main.Engine()->Mappings();
  Core::TLockGuard<Core::TCoreMappingList> guard(mappings);
  const Core::TCoreMappingItem* mapping = mappings.Find(id);
  return mapping != nullptr ? mapping->RedirectPort() : 0;
}

TEST_F(CoreMainTest, EveryStoredMappingRedirectsWhileTheEngineRuns) {
  Start().reset();  // a first start makes the tables
  {
    RawDB other(Platform::DatabaseFileName());
    other.Exec(
        "INSERT INTO MAPPING (ID, NAME, MAPPING_TYPE, LOCAL_PORT, REDIRECT_URL) VALUES "
        "(5, 'info page', 1, 0, 'http://info.example/'), (6, 'proxy', 0, 3128, '')");
  }
  auto main = Start();
  // A local-port mapping has its redirector too: a change of its type needs no restart.
  const uint16_t proxyPort = RedirectPort(*main, 6);
  EXPECT_NE(proxyPort, 0);
  const uint16_t port = RedirectPort(*main, 5);
  ASSERT_NE(port, 0);
  TestSupport::HttpReply reply = TestSupport::HttpClient(port).Get("/any/path");
  EXPECT_EQ(reply.Status, 302);
  EXPECT_EQ(reply.Header("Location"), "http://info.example/");

  // A change by another connection reloads the mappings, each with a redirector of its own again.
  Step(*main);
  {
    RawDB other(Platform::DatabaseFileName());
    other.Exec("UPDATE MAPPING SET REDIRECT_URL = 'http://changed.example/' WHERE ID = 5");
  }
  Step(*main);
  const uint16_t reloaded = RedirectPort(*main, 5);
  ASSERT_NE(reloaded, 0);
  EXPECT_EQ(TestSupport::HttpClient(reloaded).Get("/").Header("Location"), "http://changed.example/");

  // The cache's job forgets a client connection once it has been idle for the cache's time.
  Core::TCoreMappingCache& cache = main->Engine()->Mappings().Cache();
  {
    Core::TLockGuard<Core::TCoreMappingCache> guard(cache);
    cache.GetOrCreate(1, main->Engine()->Tick());
  }
  Step(*main, 2 * Core::TCoreMappingCacheItem::TimeOut);
  {
    Core::TLockGuard<Core::TCoreMappingCache> guard(cache);
    EXPECT_EQ(cache.Count(), 0);
  }

  main.reset();
  EXPECT_FALSE(TestSupport::Listening(reloaded));
  EXPECT_FALSE(TestSupport::Listening(proxyPort));
}

TEST_F(CoreMainTest, AnAdapterChangeRebuildsEveryPacketThread) {
  Driver.AddAdapter(Adapter("eth-a", 1));
  const Platform::TAdapterHandle b = Driver.AddAdapter(Adapter("eth-b", 2));
  auto main = Start();
  Driver.AddAdapter(Adapter("eth-c", 3));
  ASSERT_TRUE(Eventually([&] { return Names(*main).size() == 3; }));
  EXPECT_EQ(Names(*main), (std::vector<std::string>{"eth-a", "eth-b", "eth-c"}));
  Driver.RemoveAdapter(b);
  ASSERT_TRUE(Eventually([&] { return Names(*main).size() == 2; }));
  EXPECT_EQ(Names(*main), (std::vector<std::string>{"eth-a", "eth-c"}));
  // The flag is cleared once the rebuild is over.
  EXPECT_TRUE(Eventually([&] { return !main->Engine()->AdapterChanging(); }));
  main.reset();
  // Failures of the driver calls on the vanished adapter were expected, not reported.
  EXPECT_FALSE(Contains(Events(), "eth-b"));
}

TEST_F(CoreMainTest, StopStoresTheLastUsageAndFreesFramesStillQueued) {
  const Platform::TAdapterHandle a = Driver.AddAdapter(Adapter("eth-a", 1));
  auto main = Start();
  auto addRule = [&](const std::string& name, const std::string& port, int32_t rate) {
    auto rule = std::make_unique<Core::TCoreRuleItem>();
    rule->SetName(name);
    rule->SetEnabled(true);
    rule->SetDirection(Common::TRuleDirection::rdAny);
    rule->SetProtocol(Common::TRuleProtocol::rpIPv4UDP);
    rule->DstPort().SetPortType(Common::TRulePortType::ptSpecific);
    rule->DstPort().SetAsString(port);
    rule->RateValue().SetIn(rate);
    rule->RateValue().SetOut(rate);
    main->Engine()->Rules().AddObject(std::move(rule));
  };
  addRule("counted", "5001", Common::TRuleRateValue::Unlimited);
  // One byte a second: its frames wait in the rule's queue until the engine stops.
  addRule("slow", "5002", 1);
  auto frame = [](uint16_t port) {
    return TestSupport::FrameBuilder().IPv4("192.0.2.2", "192.0.2.1").Udp(5000, port).PayloadSize(400).Build();
  };
  ASSERT_TRUE(Eventually([&] { return Driver.AdapterMode(a) == Platform::AdapterModeTunnel; }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Driver.InjectReceived(a, frame(5002).data(), frame(5002).size()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Driver.InjectReceived(a, frame(5001).data(), frame(5001).size()));
  ASSERT_TRUE(Driver.WaitDelivered(a, Platform::TDelivery::ToStack, 5, 30000));
  main.reset();
  RawDB db(Platform::DatabaseFileName());
  const Rows usage = db.Query(
      "SELECT R.NAME, SUM(H.RECV_BYTES) > 0 FROM HOUR_USAGE H JOIN STREAM S ON S.ID = H.STREAM_ID "
      "JOIN RULE R ON R.ID = S.RULE_ID GROUP BY R.NAME ORDER BY R.NAME");
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage[0], "counted|1");
}

}  // namespace

namespace {

// A port free a moment ago, of the system's choosing.
uint16_t FreePort() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::tcp::v4(), 0});
  return acceptor.local_endpoint().port();
}

TEST_F(CoreMainTest, TheSettingsStartTheWebPageServerAndABusyPortLeavesTheEngineRunning) {
  auto main = Start();
  ASSERT_NE(main->WebInfo(), nullptr);
  EXPECT_FALSE(main->WebInfo()->IsActive());  // off by default
  Step(*main);                                // the first poll only records the counter

  const uint16_t port = FreePort();
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor busy(context, {boost::asio::ip::tcp::v4(), FreePort()});
  auto configure = [&](uint16_t webPort) {
    RawDB other(Platform::DatabaseFileName());
    other.Exec("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('webinfo.enabled', 1), "
               "('webinfo.port', " + std::to_string(webPort) + ")");
    other.Exec("INSERT INTO WEBFILE (NAME, BYTES) VALUES ('f" + std::to_string(webPort) + ".txt', x'6869')");
  };
  configure(port);
  Step(*main);  // reloaded: settings and web files
  ASSERT_TRUE(main->WebInfo()->IsActive());
  EXPECT_EQ(main->WebInfo()->GetBoundPorts(), std::vector<uint16_t>{port});
  {
    auto rule = std::make_unique<Core::TCoreRuleItem>();
    rule->SetName("alice");
    rule->SetUserPassword("pw");
    main->Engine()->Rules().AddObject(std::move(rule));
  }
  TestSupport::HttpClient client(port);
  client.SetLogin("alice", "pw");
  const TestSupport::HttpReply file = client.Get("/F" + std::to_string(port) + ".TXT");
  EXPECT_EQ(file.Status, 200);
  EXPECT_EQ(file.Body, "hi");
  EXPECT_EQ(client.Get("/?output=json").Body, R"({"rule":[]})");  // a rule without streams yet

  configure(busy.local_endpoint().port());
  Step(*main);
  Step(*main);  // the event log's flush
  EXPECT_FALSE(main->WebInfo()->IsActive());
  EXPECT_TRUE(Contains(Events(), "0|Web-info error: "));
  // The engine runs on: its command server still answers.
  TestSupport::HttpClient console(main->CommandServer()->GetBoundPorts().at(0));
  console.SetLogin("sysop", "");
  EXPECT_TRUE(console.Command(Common::TXMLCommand::XmlGetSettings).Status);
}

}  // namespace

TEST_F(CoreMainTest, EveryHttpServerHoldsAnAddressToTheConfiguredShare) {
  Start().reset();  // a first start makes the tables
  const uint16_t webPort = FreePort();
  {
    RawDB other(Platform::DatabaseFileName());
    other.Exec("INSERT INTO MAPPING (ID, NAME, MAPPING_TYPE, LOCAL_PORT, REDIRECT_URL) VALUES "
               "(5, 'info page', 1, 0, 'http://info.example/')");
    other.Exec("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('webinfo.enabled', 1), "
               "('webinfo.port', " + std::to_string(webPort) + ")");
  }
  HttpServers.Peer.MaxConnections = 1;
  HttpServers.Problems = {"Custom client limit is invalid: RequestHeadSeconds"};
  auto main = Start();
  ASSERT_TRUE(main->WebInfo()->IsActive());
  const uint16_t redirectPort = RedirectPort(*main, 5);
  ASSERT_NE(redirectPort, 0);
  boost::asio::io_context context;
  for (const uint16_t port : {main->CommandServer()->GetBoundPorts().at(0), webPort, redirectPort}) {
    SCOPED_TRACE(port);
    // Taken in the order they come: the silent one is held when the next of its address arrives.
    boost::asio::ip::tcp::socket silent(context);
    silent.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    EXPECT_EQ(TestSupport::HttpClient(port).Get("/").Status, 503);
    TestSupport::HttpClient other(port);
    other.SetSource("127.0.0.2");
    const int status = other.Get("/").Status;
    EXPECT_NE(status, 503);
    EXPECT_NE(status, 0);
  }
  main.reset();
  EXPECT_TRUE(Contains(Events(), "0|Custom client limit is invalid: RequestHeadSeconds"));
}

TEST_F(CoreMainTest, TheEnginesMailGoesThroughTheMailerWithTheStoredSettings) {
  TestSupport::FakeSmtpServer server;
  auto main = Start();
  Core::TEngineContext& engine = *main->Engine();
  ASSERT_NE(main->Mailer(), nullptr);
  engine.QueueMail("a@example.org", "notice", "Body");
  EXPECT_EQ(main->Mailer()->QueuedCount(), 1);
  MailPasses->Step(1);  // mail is disabled by default: it waits
  EXPECT_EQ(server.Connections(), 0);

  auto storeMail = [&](bool enabled) {
    Core::TLockGuard<Core::TCoreSettings> guard(engine.Settings());
    engine.Settings().Email().SetEnabled(enabled);
    engine.Settings().Email().SetServName("127.0.0.1:" + std::to_string(server.Port()));
    engine.Settings().Email().SetFromAddr("pacewell@example.org");
    engine.Settings().Save();
  };
  storeMail(true);
  MailPasses->Step(1);
  ASSERT_EQ(server.Mails().size(), 1u);
  EXPECT_EQ(server.Mails()[0].To, std::vector<std::string>{"a@example.org"});

  storeMail(false);
  engine.QueueMail("a@example.org", "late", "Body");
  engine.QueueMail("b@example.org", "later", "Body");
  main.reset();
  EXPECT_TRUE(Contains(Events(), "1|2 queued messages discarded due to shutdown"));
  EXPECT_EQ(server.Mails().size(), 1u);
}
