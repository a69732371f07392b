/*
 * Drives the command server over HTTP on loopback with stub handlers, so a reply shows whether a
 * command was let through and at which access level. The fixture gives each of its tests an engine
 * and a running server; a test sets the passwords in the engine's settings, which the server
 * consults, then sends command documents through a client. Refusals come at two levels: a bad
 * login or unreadable document is an HTTP error, while a forbidden or unknown command answers 200
 * with a false status and a message. The other tests call the secret comparison and the
 * configuration readers directly.
 */
#include "service/CommandServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Types.h"
#include "platform/ConfigFile.h"
#include "support/HttpClient.h"
#include "support/TestEngine.h"

namespace {

using Common::TLimitedEnabled;
using Common::TXMLCommand;
using TestSupport::HttpClient;

// Every command has a stub handler that writes a payload and answers; XmlDelWebFile's handler
// writes, then fails, as a handler that fails half-way does.
Core::TCommandTable StubTable() {
  Core::TCommandTable table;
  // Starts at 1, so the value 0 gets no handler.
  for (int i = 1; i <= static_cast<int>(Common::XmlLastCommand); ++i) {
    const auto command = static_cast<TXMLCommand>(i);
    // The command is captured by value because the handler is called long after the loop variable
    // is gone.
    table.Add(command, [command](Core::TCommandEnv&, Core::TCMDReader& reader, Common::TCMDWriter& writer) {
      writer.WriteString("ran", Common::XMLCommandName(command));
      writer.WriteInteger("level", reader.AccessLevel);
      // Raised after both writes, so that a test can check that the output written before a
      // failure still reaches the client.
      if (command == TXMLCommand::XmlDelWebFile) Common::RaiseSoftError("Half-way failure");
    });
  }
  return table;
}

// A server on a port of its own for each test. The stub table goes in before the server starts,
// and passwords can be changed while it runs.
class CommandServerTest : public ::testing::Test {
protected:
  CommandServerTest() : Engine("pw-cmdserver", {.Timer = false}) {}
  void SetUp() override { StartServer(StubTable()); }
  void StartServer(Core::TCommandTable table) {
    Server = std::make_unique<Core::TCoreHttpCommandServer>(Core::TCommandEnv{Engine.Engine(), {}}, std::move(table));
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The real number
    // is known only after Start, which is why it is read back last.
    Server->SetPort(0);
    Server->Start();
    Port = Server->GetBoundPorts().at(0);
  }
  // Without the third argument no limited right is granted. The lock spans all three setters, so a
  // thread that takes the same lock cannot see a new password with the rights of the previous
  // case.
  void SetPasswords(const std::string& full, const std::string& limited, Common::TLimitedEnabledSet rights = 0) {
    Core::TCoreSettings& settings = Engine->Settings();
    Core::TCoreSettingsLock lock(settings);
    settings.SetUserPassword(full);
    settings.SetLimitedPassword(limited);
    settings.SetLimitedEnabledSet(rights);
  }
  // The user name is fixed, as any other is refused even with the right password. A caller keeps
  // the returned client to send several requests, or uses the temporary for a single one.
  HttpClient Login(const std::string& pass) {
    HttpClient client(Port);
    client.SetLogin("sysop", pass);
    return client;
  }

  // Declared before the server, so it is destroyed after it: the server's command environment
  // refers to this engine.
  TestSupport::TestEngine Engine;
  std::unique_ptr<Core::TCoreHttpCommandServer> Server;
  uint16_t Port = 0;
};

TEST_F(CommandServerTest, LoginsAndMethods) {
  SetPasswords("full", "");
  struct Case {
    const char* name;
    const char* method;
    const char* user;  // nullptr: no credentials
    const char* pass;
    int status;
  };
  // 401 means that no credentials came, 403 that they did not match. The GET row has a valid
  // login, so its 405 is due to the method alone. "FULL" against "full" shows that case counts,
  // and the last row that an unset limited password is not matched by an empty one.
  const std::vector<Case> cases = {
      {"full password", "POST", "sysop", "full", 200},
      {"a GET", "GET", "sysop", "full", 405},
      {"no credentials", "POST", nullptr, "", 401},
      {"wrong password", "POST", "sysop", "FULL", 403},
      {"another user", "POST", "admin", "full", 403},
      {"empty password while the limited one is empty", "POST", "sysop", "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, so that no login carries over to the row without credentials.
    HttpClient client(Port);
    if (c.user) client.SetLogin(c.user, c.pass);
    const auto reply = client.Send(c.method, "/", TestSupport::CommandDocument(TXMLCommand::XmlGetRules));
    EXPECT_EQ(reply.Status, c.status);
  }
  // The limited password logs in with limited access; equal to the full one it gives full access.
  SetPasswords("full", "lim");
  auto limited = Login("lim").Command(TXMLCommand::XmlGetRules);
  ASSERT_TRUE(limited.Status) << limited.Message;
  EXPECT_EQ(limited.Reader().ReadInteger("level"), Core::LimitedAccess);
  // With both passwords equal either level would fit; the full one has to win, or the owner would
  // be locked out of the settings.
  SetPasswords("same", "same");
  auto full = Login("same").Command(TXMLCommand::XmlGetRules);
  EXPECT_EQ(full.Reader().ReadInteger("level"), Core::FullAccess);
  // Parameters log in as well when there is no header.
  HttpClient byParams(Port);
  EXPECT_EQ(byParams.Post("/?user=sysop&pass=same", TestSupport::CommandDocument(TXMLCommand::XmlGetRules)).Status, 200);
}

TEST_F(CommandServerTest, LimitedRightsTable) {
  using E = TLimitedEnabled;
  const auto bit = [](E e) { return Common::LimitedEnabledBit(e); };
  // The low 13 bits set. all & ~bit(x) then grants everything except x, which shows that no other
  // right stands in for the one withheld.
  constexpr Common::TLimitedEnabledSet all = 0x1FFF;
  struct Case {
    TXMLCommand command;
    Common::TLimitedEnabledSet rights;
    // Sent with each limited command. A usage report on one id, such as 7, needs no right, while
    // id 0 needs leViewReportGlobal.
    uint32_t id;  // the usage reports' rule
    bool allowed;
  };
  // Rows with rights 0 that are allowed need no grant at all. The others pair a command with its
  // own right or with a neighbouring one: XmlAddRule passes with leRuleAdd but not with
  // leRuleMove, and XmlEditQuota is not covered by leQuotaAdd.
  std::vector<Case> cases = {
      {TXMLCommand::XmlGetRules, 0, 0, true},
      {TXMLCommand::XmlGetSettings, 0, 0, true},
      {TXMLCommand::XmlGetQuotaUsage, 0, 0, true},
      {TXMLCommand::XmlHWLookup, 0, 0, true},
      {TXMLCommand::XmlGetStreams, 0, 0, true},
      {TXMLCommand::XmlMoveRule, bit(E::leRuleMove), 0, true},
      {TXMLCommand::XmlMoveRule, all & ~bit(E::leRuleMove), 0, false},
      {TXMLCommand::XmlAddRule, bit(E::leRuleMove), 0, false},
      {TXMLCommand::XmlAddRule, bit(E::leRuleAdd), 0, true},
      {TXMLCommand::XmlEditRule, bit(E::leRuleEdit), 0, true},
      {TXMLCommand::XmlEnableDisableRules, bit(E::leRuleAdd), 0, false},
      {TXMLCommand::XmlDelAllRules, bit(E::leRuleRemove), 0, true},
      {TXMLCommand::XmlResetRule, bit(E::leRuleMove), 0, false},
      {TXMLCommand::XmlResetStream, bit(E::leRuleReset), 0, true},
      {TXMLCommand::XmlAddQuota, bit(E::leQuotaAdd), 0, true},
      {TXMLCommand::XmlEditQuota, bit(E::leQuotaAdd), 0, false},
      {TXMLCommand::XmlDelQuota, bit(E::leQuotaRemove), 0, true},
      {TXMLCommand::XmlAddQuotaBoost, bit(E::leQuotaBoost), 0, true},
      {TXMLCommand::XmlDelQuotaBoost, 0, 0, false},
      // Refused whatever is granted.
      {TXMLCommand::XmlAddGroup, all, 0, false},
      {TXMLCommand::XmlSetSettings, all, 0, false},
      {TXMLCommand::XmlDBBackup, all, 0, false},
      {TXMLCommand::XmlDBRestore, all, 0, false},
      {TXMLCommand::XmlEraseLog, all, 0, false},
      {TXMLCommand::XmlEmailTest, all, 0, false},
      {TXMLCommand::XmlAddWebFile, all, 0, false},
      // The view rights.
      {TXMLCommand::XmlGetLog, 0, 0, false},
      {TXMLCommand::XmlGetLog, bit(E::leViewEventLog), 0, true},
      {TXMLCommand::XmlGetRealTimeUsage, all & ~bit(E::leViewReportLive), 0, false},
      {TXMLCommand::XmlGetRealTimeUsage, bit(E::leViewReportLive), 0, true},
      {TXMLCommand::XmlGetUsageGrouped, 0, 7, true},
      {TXMLCommand::XmlGetUsageGrouped, 0, 0, false},
      {TXMLCommand::XmlGetUsageGrouped, bit(E::leViewReportGlobal), 0, true},
      {TXMLCommand::XmlGetUsageUngrouped, 0, 7, true},
      {TXMLCommand::XmlGetUsageUngrouped, all & ~bit(E::leViewReportGlobal), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Common::XMLCommandName(c.command)) + " rights " + std::to_string(c.rights));
    // The rights are part of the settings and not of the login, so they are stored anew for each
    // row before the limited client sends its command.
    SetPasswords("full", "lim", c.rights);
    auto reply = Login("lim").Command(c.command, [&](Common::TCMDWriter& w) { w.WriteCardinal("id", c.id); });
    // A refusal is still a 200: it is told by the status inside the document, which also names the
    // command that was refused.
    ASSERT_EQ(reply.Http.Status, 200);
    EXPECT_EQ(reply.Reader().Command(), c.command);
    EXPECT_EQ(reply.Status, c.allowed);
    // An empty "ran" proves that the handler was not called at all, not merely that its answer was
    // replaced by an error.
    EXPECT_EQ(reply.Reader().ReadString("ran"), c.allowed ? Common::XMLCommandName(c.command) : "");
    EXPECT_EQ(reply.Message, c.allowed ? "" : "Forbidden command in limited session");
    // The full login runs everything.
    auto full = Login("full").Command(c.command);
    EXPECT_TRUE(full.Status) << full.Message;
  }
}

TEST_F(CommandServerTest, DocumentsThatCannotBeReadGetNoReplyDocument) {
  SetPasswords("full", "");
  // Well-formed and with a known command, but without the status element; that alone makes it
  // unreadable as a command document.
  const std::string noStatus = "<root><command>XmlGetRules</command></root>";
  const std::vector<std::string> bodies = {"", "<other><command>XmlGetRules</command><status/></other>", noStatus,
                                           "<root><unclosed>"};
  for (const auto& body : bodies) {
    auto reply = Login("full").Post("/", body);
    EXPECT_EQ(reply.Status, 500) << body;
    // The error body must not look like a reply envelope, or a client could parse it as an answer
    // to its command.
    EXPECT_EQ(reply.Body.find("<root>"), std::string::npos) << body;
  }
}

TEST_F(CommandServerTest, UnknownCommandsAndFailuresAnswerInTheEnvelope) {
  SetPasswords("full", "");
  // One client serves the whole test, so that the last check can tell whether any of the failures
  // closed the connection.
  HttpClient client = Login("full");
  // An unknown name, a known one in the wrong case, the name of the invalid command itself and no
  // name: all four end the same way.
  for (const char* name : {"XmlNoSuchCommand", "xmlgetrules", "XmlInvalidCommand", ""}) {
    // Written as text because these names, apart from XmlInvalidCommand, have no enum value that
    // Command could take.
    auto reply = client.CommandText("<root><command>" + std::string(name) +
                                    "</command><status><value>0</value><message/></status></root>");
    ASSERT_EQ(reply.Http.Status, 200) << name;
    EXPECT_FALSE(reply.Status) << name;
    EXPECT_EQ(reply.Message, "Unimplemented command") << name;
    // The name that was sent is not echoed; a name that matches no command comes back as
    // XmlInvalidCommand.
    EXPECT_EQ(reply.Reader().Command(), TXMLCommand::XmlInvalidCommand) << name;
  }
  // A command that fails half-way keeps its name and what it wrote before.
  auto failed = client.Command(TXMLCommand::XmlDelWebFile);
  EXPECT_FALSE(failed.Status);
  EXPECT_EQ(failed.Message, "Half-way failure");
  EXPECT_EQ(failed.Reader().Command(), TXMLCommand::XmlDelWebFile);
  EXPECT_EQ(failed.Reader().ReadString("ran"), "XmlDelWebFile");
  // The connection was kept through all of it.
  EXPECT_TRUE(client.Connected());
}

TEST_F(CommandServerTest, GzipBothWays) {
  SetPasswords("full", "");
  // The plain round matters too: a client that did not turn gzip on must not receive a packed
  // reply.
  for (bool gzip : {false, true}) {
    HttpClient client = Login("full");
    client.SetGzip(gzip);
    auto reply = client.Command(TXMLCommand::XmlGetGroups);
    ASSERT_EQ(reply.Http.Status, 200);
    EXPECT_EQ(reply.Http.Packed, gzip);
    EXPECT_TRUE(reply.Status) << reply.Message;
    EXPECT_EQ(reply.Reader().ReadString("ran"), "XmlGetGroups");
  }
}

TEST_F(CommandServerTest, AnEmptyPasswordAdmitsOnlyThisMachine) {
  SetPasswords("", "");
  // This login works only because the client connects over loopback.
  auto reply = Login("").Command(TXMLCommand::XmlGetRules);
  EXPECT_TRUE(reply.Status) << reply.Message;
  // A remote peer cannot be made on loopback: the decision is tested with the peer as input.
  struct Case {
    const char* password;
    const char* peer;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"", "127.0.0.1", true},   {"", "127.8.9.10", true}, {"", "::1", true},        {"", "192.0.2.7", false},
      {"", "2001:db8::1", false}, {"", "", false},          {"", "::ffff:127.0.0.1", false},
      {"x", "192.0.2.7", true},  {"x", "127.0.0.1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Core::LoginAllowedFrom(c.password, c.peer), c.allowed) << '"' << c.password << "\" " << c.peer;
}

TEST(CommandServerLogin, SameSecret) {
  // A matching prefix is not enough in either direction. The last row needs the explicit length 3,
  // since a plain literal would end at the zero byte and compare equal to "a".
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"", "", true},     {"a", "a", true},     {"secret", "secret", true}, {"secret", "secreT", false},
      {"secret", "secre", false}, {"", "x", false}, {"x", "", false},       {std::string("a\0b", 3), "a", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(Core::SameSecret(a, b), same) << a << " / " << b;
}

TEST(CommandServerConfig, PortAndRequestCapFromTheConfigurationFile) {
  struct Case {
    std::string text;
    uint16_t port;
    uint64_t cap;
    std::vector<std::string> problems;
  };
  // 256 MiB in bytes, 268435456; the file gives the cap in MiB, so 512 is expected as 512 << 20.
  const uint64_t defaultCap = uint64_t{256} << 20;
  // Section and key names match in any case. 65535 is the highest port accepted; 65536 must be
  // reported rather than wrapped to 0 in the 16-bit field. A bad value leaves the default in force
  // and adds one problem, while an absent key adds none.
  const std::vector<Case> cases = {
      {"", 8701, defaultCap, {}},
      {"[Other]\nCommandPort=9000\n", 8701, defaultCap, {}},
      {"[Parameters]\nCommandPort=9000\nMaxRequestMiB=512\n", 9000, uint64_t{512} << 20, {}},
      {"[parameters]\ncommandport=65535\n", 65535, defaultCap, {}},
      {"[Parameters]\nCommandPort=text\n", 8701, defaultCap, {"Custom command port value is invalid"}},
      {"[Parameters]\nCommandPort=0\n", 8701, defaultCap, {"Custom command port value is invalid"}},
      {"[Parameters]\nCommandPort=65536\n", 8701, defaultCap, {"Custom command port value is invalid"}},
      {"[Parameters]\nCommandPort=-1\n", 8701, defaultCap, {"Custom command port value is invalid"}},
      {"[Parameters]\nCommandPort=\n", 8701, defaultCap, {"Custom command port value is invalid"}},
      {"[Parameters]\nMaxRequestMiB=0\n", 8701, defaultCap, {"Custom request size limit is invalid"}},
  };
  for (const auto& c : cases) {
    Platform::ConfigFile config;
    config.Parse(c.text);
    const Core::TCommandServerConfig read = Core::ReadCommandServerConfig(config);
    EXPECT_EQ(read.Port, c.port) << c.text;
    EXPECT_EQ(read.MaxRequest, c.cap) << c.text;
    // The whole list is compared, so an unexpected extra problem fails the case as well.
    EXPECT_EQ(read.Problems, c.problems) << c.text;
  }
}

TEST(CommandServerConfig, WhatOneClientMayTakeOfEveryServerFromTheConfigurationFile) {
  struct Case {
    std::string text;
    // 0 is the result when the key is absent, yet a 0 written in the file is reported as invalid.
    size_t perAddress;
    // The file holds seconds and the result milliseconds: 5 becomes 5000.
    uint32_t headMs;
    uint32_t graceMs;
    uint32_t rate;
    std::vector<std::string> problems;
  };
  // The bounds are tried from both sides: 3600 seconds is accepted for the head, 3601 is refused
  // for the grace time. Two bad keys give two problems, each naming its key, and the order in the
  // list counts.
  const std::vector<Case> cases = {
      {"", 0, 10000, 10000, 1024, {}},
      {"[Parameters]\nMaxConnectionsPerAddress=4\nRequestHeadSeconds=5\nRequestBodyGraceSeconds=30\n"
       "MinBodyBytesPerSecond=100\n",
       4, 5000, 30000, 100, {}},
      {"[parameters]\nrequestheadseconds=3600\n", 0, 3600000, 10000, 1024, {}},
      {"[Other]\nRequestHeadSeconds=5\n", 0, 10000, 10000, 1024, {}},
      {"[Parameters]\nRequestHeadSeconds=0\nMinBodyBytesPerSecond=fast\n", 0, 10000, 10000, 1024,
       {"Custom client limit is invalid: RequestHeadSeconds", "Custom client limit is invalid: MinBodyBytesPerSecond"}},
      {"[Parameters]\nMaxConnectionsPerAddress=0\nRequestBodyGraceSeconds=3601\n", 0, 10000, 10000, 1024,
       {"Custom client limit is invalid: MaxConnectionsPerAddress", "Custom client limit is invalid: RequestBodyGraceSeconds"}},
      {"[Parameters]\nMaxConnectionsPerAddress=-2\nMinBodyBytesPerSecond=\n", 0, 10000, 10000, 1024,
       {"Custom client limit is invalid: MaxConnectionsPerAddress", "Custom client limit is invalid: MinBodyBytesPerSecond"}},
  };
  for (const auto& c : cases) {
    Platform::ConfigFile config;
    config.Parse(c.text);
    const Core::THttpServersConfig read = Core::ReadHttpServersConfig(config);
    EXPECT_EQ(read.Peer.MaxConnections, c.perAddress) << c.text;
    EXPECT_EQ(read.Peer.HeadTimeoutMs, c.headMs) << c.text;
    EXPECT_EQ(read.Peer.BodyGraceMs, c.graceMs) << c.text;
    EXPECT_EQ(read.Peer.MinBodyBytesPerSecond, c.rate) << c.text;
    EXPECT_EQ(read.Problems, c.problems) << c.text;
  }
}

}  // namespace
