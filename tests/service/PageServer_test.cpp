/*
 * Exercises the usage page server over real HTTP on loopback and checks status, headers and body
 * of the replies. The fixture starts the server on port 0, so a client can be made only once the
 * server runs and its bound port is known. Rules added to the engine serve as the logins: the
 * rule's name is the user, its password the pass. Counted streams, web files and templates are put
 * straight into the engine, and the requests then show what the server makes of them. The last
 * test has no fixture and drives the server through the settings instead.
 */
#include "service/PageServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Settings.h"
#include "engine/Context.h"
#include "engine/WebFiles.h"
#include "support/FixedClock.h"
#include "support/HttpClient.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"
#include "support/UsageRules.h"

using namespace Core;
using Common::TRuleTracking;
using TestSupport::AddUserRule;
using TestSupport::HostStream;
using TestSupport::HttpClient;
using TestSupport::HttpReply;

namespace {

// A page server on a loopback port of the system's choosing, over an engine of the test's own.
class PageServerTest : public testing::Test {
protected:
  void SetUp() override {
    Server.SetPort(0);
    Server.Start();
  }
  void TearDown() override { Server.Stop(); }

  // The port is read at each call, since the system picks it when the server starts. The host is
  // the address the client connects to, which is also the address a tracking rule sees.
  HttpClient Client(const std::string& user, const std::string& pass, const std::string& host = "127.0.0.1") {
    HttpClient client(Server.GetBoundPorts().at(0), host);
    client.SetLogin(user, pass);
    return client;
  }
  void AddFile(const std::string& name, const std::string& bytes) {
    auto file = std::make_unique<TCoreWebFileItem>();
    file->SetName(name);
    file->SetBytes(Common::TBytes(bytes.begin(), bytes.end()));
    Engine->WebFiles().AddObject(std::move(file));
  }
  // Header and footer are emptied so that the reply body comes from these lines alone and a test
  // can compare it whole.
  void SetUsageTemplate(const Common::TStringList& lines) {
    TCoreSettingsLock lock(Engine->Settings());
    Engine->Settings().WebPageHeader().clear();
    Engine->Settings().WebPageFooter().clear();
    Engine->Settings().WebPageUsage() = lines;
  }

  TestSupport::FixedClock Clock;  // 2024-03-01 13:05:09
  TestSupport::IsoDates Dates;
  TestSupport::TestEngine Engine{"pw-pageserver"};
  // Declared after the engine, so it is destroyed before the engine it refers to.
  TCoreHttpWebInfo Server{*Engine};
};

TEST_F(PageServerTest, StatusesOfRefusedRequests) {
  AddUserRule(*Engine, "alice", "pw");
  AddUserRule(*Engine, "open", "");
  const uint16_t port = Server.GetBoundPorts().at(0);

  // Without credentials the server asks for them with 401; wrong credentials get 403 in the cases
  // below.
  HttpClient anonymous(port);
  HttpReply reply = anonymous.Get("/");
  EXPECT_EQ(reply.Status, 401);
  EXPECT_EQ(reply.Header("WWW-Authenticate"), "Basic realm=\"Login required\"");

  struct Case {
    const char* User;
    const char* Pass;
    const char* Method;
    const char* Target;
    int Status;
    // Null means the body is not compared.
    const char* Body;
  } cases[] = {
      {"alice", "wrong", "GET", "/", 403, "Forbidden\n"},
      {"open", "", "GET", "/", 403, "Forbidden\n"},  // an empty end-user password lets nobody in
      {"Alice", "pw", "GET", "/", 403, "Forbidden\n"},
      {"alice", "pw", "POST", "/", 405, nullptr},
      {"alice", "pw", "PUT", "/", 405, nullptr},
      {"alice", "pw", "GET", "/index.html", 404, "No such file or directory\n"},
      {"alice", "pw", "GET", "//", 404, "No such file or directory\n"},
      {"alice", "pw", "GET", "/?output=json", 200, nullptr},
  };
  for (const Case& c : cases) {
    HttpClient client = Client(c.User, c.Pass);
    reply = client.Send(c.Method, c.Target, "");
    EXPECT_EQ(reply.Status, c.Status) << c.User << " " << c.Method << " " << c.Target;
    if (c.Body != nullptr) {
      EXPECT_EQ(reply.Body, c.Body) << c.Target;
    }
  }
  // The login by query parameters, without an Authorization header.
  EXPECT_EQ(anonymous.Get("/?user=alice&pass=pw").Status, 200);
  // Sent by the client that has just got 200, so it also shows that a login by query does not
  // carry over to the next request.
  EXPECT_EQ(anonymous.Get("/?user=alice&pass=nope").Status, 403);
}

TEST_F(PageServerTest, HtmlFromTheTemplatesAndJsonOnRequest) {
  TCoreRuleItem* rule = AddUserRule(*Engine, "alice", "pw");
  HostStream(Engine, rule, "192.168.1.10", 100, 50);
  HttpClient client = Client("alice", "pw");

  const HttpReply html = client.Get("/");
  ASSERT_EQ(html.Status, 200);
  EXPECT_EQ(html.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(html.Header("Content-Encoding"), "");  // never compressed
  EXPECT_EQ(html.Header("Cache-Control"), "no-store");
  // The search may match at position 0 only, so a result of 0 means the body begins with the
  // doctype.
  EXPECT_EQ(html.Body.rfind("<!DOCTYPE html>\r\n", 0), 0u);
  EXPECT_NE(html.Body.find("Usage summary for alice"), std::string::npos);
  // The 100 bytes received and 50 sent of the stream, added up.
  EXPECT_NE(html.Body.find("<td>150 bytes</td>"), std::string::npos) << html.Body;
  EXPECT_NE(html.Body.find("</html>\r\n"), std::string::npos);

  // The value matches in either letter case, and parameters the page does not know are ignored.
  // The client accepts gzip here, yet the reply has to come unpacked.
  for (const char* target : {"/?output=json", "/?output=JSON&x=1"}) {
    const HttpReply json = client.Get(target, {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(json.Status, 200) << target;
    EXPECT_EQ(json.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(json.Packed);
    EXPECT_EQ(json.Body,
              R"({"rule":[{"name":"alice","rate":"Unlimited","recv":"100 bytes","send":"50 bytes","total":"150 bytes",)"
              R"("perday":[{"date":"Today","recv":"100 bytes","send":"50 bytes","total":"150 bytes"}]}]})");
  }
  // An output value other than json falls back to the HTML page instead of an error.
  EXPECT_EQ(client.Get("/?output=xml").Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(PageServerTest, ATrackingRuleShowsOnlyTheStreamOfTheSocketsAddress) {
  TCoreRuleItem* rule = AddUserRule(*Engine, "lan", "pw", TRuleTracking::rtSrcIPAddr);
  HostStream(Engine, rule, "127.0.0.1", 1, 1);
  HostStream(Engine, rule, "192.168.1.11", 2, 2);
  AddUserRule(*Engine, "lan", "pw");  // a second rule of that name and password: its stream too

  // Nothing the client sends names another address.
  HttpClient client = Client("lan", "pw");
  const HttpReply reply = client.Get("/?output=json&addr=192.168.1.11&remote=192.168.1.11",
                                     {{"X-Forwarded-For", "192.168.1.11"},
                                      {"X-Real-IP", "192.168.1.11"},
                                      {"Forwarded", "for=192.168.1.11"},
                                      {"Client-IP", "192.168.1.11"}});
  ASSERT_EQ(reply.Status, 200);
  EXPECT_NE(reply.Body.find(R"("name":"lan [127.0.0.1]")"), std::string::npos) << reply.Body;
  // The whole body is searched, so the other address may not turn up in any field, not just in the
  // rule's name.
  EXPECT_EQ(reply.Body.find("192.168.1.11"), std::string::npos) << reply.Body;

  // An IPv6 client sees its own stream (none here): an empty list for the tracking rule.
  HttpClient v6(Server.GetBoundPorts().at(0), "::1");
  v6.SetLogin("lan", "pw");
  const HttpReply none = v6.Get("/?output=json");
  if (none.Status != 0) {  // a machine without IPv6 has no ::1 to connect from
    EXPECT_EQ(none.Body, R"({"rule":[]})");
  }
}

TEST_F(PageServerTest, WebFilesKeepTheirBytesAndGetTheContentTypeOfTheirExtension) {
  AddUserRule(*Engine, "alice", "pw");
  std::string png;
  // Every byte value once, zero, CR and LF included, so a text conversion or a cut at the zero
  // byte would show.
  for (int i = 0; i < 256; ++i) png += static_cast<char>(i);
  AddFile("Logo.PNG", png);
  AddFile("style.css", "td { color: red; }\r\n");
  AddFile("my page.html", "<p>hi</p>");
  AddFile("blob.unknownext", "x");
  AddFile("empty.txt", "");
  HttpClient client = Client("alice", "pw");

  struct Case {
    const char* Target;
    // A reference, so the strings are named variables declared before the table and outlive the
    // loop over it.
    const std::string& Body;
    const char* Type;
  };
  const std::string css = "td { color: red; }\r\n", html = "<p>hi</p>", x = "x", empty;
  const Case cases[] = {
      {"/logo.png", png, "image/png"},
      {"/LOGO.png?output=json", png, "image/png"},  // a file wins over the page's parameters
      {"/style.css", css, "text/css"},
      {"/my%20page.html", html, "text/html"},
      {"/blob.unknownext", x, "application/octet-stream"},
      {"/empty.txt", empty, "text/plain"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = client.Get(c.Target, {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(reply.Status, 200) << c.Target;
    EXPECT_FALSE(reply.Packed) << c.Target;
    EXPECT_EQ(reply.Body, c.Body) << c.Target;
    // Only the beginning is compared, so a charset after the type, as in "text/css;
    // charset=utf-8", is accepted.
    EXPECT_EQ(reply.Header("Content-Type").substr(0, std::string(c.Type).size()), c.Type) << c.Target;
  }
  // Files are for logged-in users only, like the page.
  HttpClient anonymous(Server.GetBoundPorts().at(0));
  EXPECT_EQ(anonymous.Get("/style.css").Status, 401);
}

TEST_F(PageServerTest, APartialRendersNothingAndABrokenTemplateFailsTheRequest) {
  // The rule's name is itself template text. If a rendered value were parsed again, the section in
  // it would run and print a bare LEAK.
  TCoreRuleItem* rule = AddUserRule(*Engine, "{{#rule}}LEAK{{/rule}}", "pw");
  HostStream(Engine, rule, "192.168.1.10");
  HttpClient client = Client("{{#rule}}LEAK{{/rule}}", "pw");

  // With one rule the section runs once: the partial leaves the square brackets empty, and the
  // name appears between the round ones as it was typed.
  SetUsageTemplate({"{{#rule}}[{{>name}}]({{name}}){{/rule}}"});
  HttpReply reply = client.Get("/");
  ASSERT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "[]({{#rule}}LEAK{{/rule}})\r\n");

  // The section has no end tag, so rendering fails. The request has to end in 500, with nothing of
  // the rule's name in the body.
  SetUsageTemplate({"{{#rule}}never closed"});
  reply = client.Get("/");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body.find("LEAK"), std::string::npos);
  // The JSON reply does not use the template; the locks were all released.
  EXPECT_EQ(client.Get("/?output=json").Status, 200);
  EXPECT_EQ(Engine->Rules().LockDepth(), 0);
}

// The settings start, stop and re-port the server; a port that cannot be bound is logged and the
// engine runs on.
TEST(PageServerSettings, TheSettingsStartStopAndMoveTheServer) {
  TestSupport::TestEngine engine{"pw-pageserver-settings"};
  TCoreHttpWebInfo server{*engine};
  TCoreSettings& settings = engine->Settings();
  TCoreSettingsLinks links = settings.Links();
  // The settings reach the server through this pointer; Apply could not start or stop it
  // otherwise.
  links.WebInfoServer = &server;
  settings.SetLinks(links);

  // Two free ports of the system's choosing.
  TCoreHttpWebInfo probe{*engine};
  probe.SetPort(0);
  probe.Start();
  const uint16_t busy = probe.GetBoundPorts().at(0);  // kept busy by the probe
  TCoreHttpWebInfo other{*engine};
  other.SetPort(0);
  other.Start();
  const uint16_t free = other.GetBoundPorts().at(0);
  // It ran only to obtain a free port number, and has to let go of the port before the server
  // under test can bind it.
  other.Stop();

  // The lock ends with the lambda, so the server's new state can be checked as soon as the call
  // returns.
  auto apply = [&](bool enabled, uint16_t port) {
    TCoreSettingsLock lock(settings);
    settings.SetEnableWebInfo(enabled);
    settings.SetWebInfoPortNo(port);
    settings.Apply();  // takes effect when the lock is released
  };
  apply(true, free);
  EXPECT_TRUE(server.IsActive());
  EXPECT_EQ(server.GetBoundPorts(), std::vector<uint16_t>{free});

  apply(true, busy);
  // The server gives up its old port before it fails on the new one: it ends up inactive and does
  // not stay on the port it had.
  EXPECT_FALSE(server.IsActive());
  const std::vector<std::string> log = engine.StoredLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("Web-info error: ", 0), 0u) << log.back();

  // Off and on again after the failure: a failed bind does not keep the server from starting later
  // on a free port.
  apply(false, free);
  EXPECT_FALSE(server.IsActive());
  apply(true, free);
  EXPECT_TRUE(server.IsActive());
  apply(false, free);
  EXPECT_FALSE(server.IsActive());
  // The server is destroyed before the engine at the end of the scope, so the pointer to it is
  // taken out of the settings first.
  settings.SetLinks({});
}

}  // namespace
