// The console's command client: the request document, the URL a host text leads to, gzip on the
// wire, the login header, and every way an exchange can fail, against a scripted server where the
// engine cannot be made to answer so.
#include "console/HttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/Group.h"
#include "common/Settings.h"
#include "console/Types.h"
#include "support/ScriptedHttpServer.h"
#include "support/NetworkNamespace.h"

namespace {

using Common::TXMLCommand;
using GUI::EConnectionError;
using GUI::EHttpProtocolError;
using GUI::TGUIHttpClient;
using TestSupport::ScriptedConnection;
using TestSupport::ScriptedHttpServer;

// ---- the request document ----

TEST(CommandRequest, EveryValueAfterARecordLandsAtTheDocumentElement) {
  // The test mail's shape: a record, then the recipient. Before the mend the recipient went inside
  // the record and the engine saw none.
  TGUIHttpClient client;
  Common::TEmailSettings email;
  email.SetServName("mail.example.org");
  Common::TGroupAddrList entries;
  // The record is given first on purpose: a writer that stayed inside "item" would put "id",
  // "list" and "limit" there as well, and the reads from the document element below would miss
  // them.
  client.BuildRequest(TXMLCommand::XmlEmailTest, {{"item", &email},
                                                  {"id", std::string("ops@example.org")},
                                                  {"list", &entries},
                                                  {"limit", true}});
  const std::string document = client.RequestText();
  Common::TCMDReader reader(document);
  reader.Load();
  EXPECT_EQ(reader.Command(), TXMLCommand::XmlEmailTest);
  EXPECT_EQ(reader.ReadString("id"), "ops@example.org");
  EXPECT_TRUE(reader.ReadBoolean("limit"));
  {
    // The guard lives in a scope of its own so that the reader has left "list" before "item" is
    // looked up. Both are children of the document element, so neither can be entered from within
    // the other.
    Common::TNodeGuard node(reader);
    reader.EnterElement("list");
  }
  Common::TNodeGuard node(reader);
  reader.EnterElement("item");
  EXPECT_EQ(reader.ReadString("servname"), "mail.example.org");
  EXPECT_EQ(reader.ReadString("id"), "") << "the recipient must not be inside the record";
}

TEST(CommandRequest, ScalarKindsAsTheirTextForms) {
  TGUIHttpClient client;
  // The integers are picked to overflow the next smaller type: -5000000000 does not fit 32 bits,
  // 4000000000 is above the signed 32-bit maximum of 2147483647, and 18000000000000000000 is above
  // the signed 64-bit one of about 9.22e18. A value narrowed on the way would show as another
  // number.
  client.BuildRequest(TXMLCommand::XmlGetLog, {{"i", int32_t{-7}},
                                              {"b", false},
                                              {"f", 2.5},
                                              {"day", GUI::TDateArg{45352}},  // 2024-03-01
                                              {"big", int64_t{-5000000000}},
                                              {"card", uint32_t{4000000000u}},
                                              {"u64", uint64_t{18000000000000000000u}},
                                              {"text", std::string("a<b & \"c\"")}});
  const std::string document = client.RequestText();
  // Booleans travel as 0 or 1 and a date as year-month-day. In element text the less-than sign and
  // the ampersand are escaped, while double quotes stay as they are.
  for (const char* text : {"<i>-7</i>", "<b>0</b>", "<f>2.5</f>", "<day>2024-03-01</day>", "<big>-5000000000</big>",
                           "<card>4000000000</card>", "<u64>18000000000000000000</u64>", "<text>a&lt;b &amp; \"c\"</text>"})
    EXPECT_NE(document.find(text), std::string::npos) << text << " in\n" << document;
  Common::TCMDReader reader(document);
  reader.Load();
  EXPECT_EQ(reader.ReadString("text"), "a<b & \"c\"");
}

TEST(CommandRequest, TheMaskedPasswordsOfALimitedLoginAreNeverSent) {
  // The server is there to prove that nothing was sent: its count of accepted connections must
  // still be 0 after both refusals, so the check for the mask has to come before the client
  // connects.
  ScriptedHttpServer server({});
  TGUIHttpClient client;
  client.SetHost(server.Host());
  GUI::TGUISettings settings;
  settings.SetUserPassword(GUI::MaskedPassword);
  settings.SetLimitedPassword(GUI::MaskedPassword);
  EXPECT_THROW(client.Execute(TXMLCommand::XmlSetSettings, {{"item", &settings}}),
               Common::ESoftException);
  Common::TEmailSettings email;
  email.SetAuthPass(GUI::MaskedPassword);
  EXPECT_THROW(client.Execute(TXMLCommand::XmlEmailTest, {{"item", &email},
                                                          {"id", std::string("ops@example.org")}}),
               Common::ESoftException);
  EXPECT_EQ(server.Accepted(), 0);
  // Real passwords go.
  email.SetAuthPass("secret");
  // The same record with a real password passes, which shows that the refusal depends on the mask
  // and not on the command or the record type. The server has no script of its own here and
  // answers with its default one.
  client.Execute(TXMLCommand::XmlEmailTest, {{"item", &email}});
  EXPECT_EQ(server.Requests().size(), 1u);
}

// ---- hosts ----

TEST(CommandHost, URLForHost) {
  struct Case {
    const char* Host;
    const char* URL;
  };
  // A port counts only if it fits 16 bits. 65535 is taken, while "engine:65536" and "engine:" are
  // kept whole as the host and get the default port 8701 appended. An address with several colons
  // and no brackets is all host, so the 9000 in 2001:db8::9000 is its last group; only the
  // bracketed form can carry a port.
  for (const Case& c : std::vector<Case>{
           {"engine", "http://engine:8701/"},
           {"engine:9000", "http://engine:9000/"},
           {"engine:0", "http://engine:0/"},
           {"engine:65535", "http://engine:65535/"},
           {"engine:65536", "http://engine:65536:8701/"},
           {"engine:", "http://engine::8701/"},
           {"192.0.2.1", "http://192.0.2.1:8701/"},
           {"192.0.2.1:9000", "http://192.0.2.1:9000/"},
           {"::1", "http://[::1]:8701/"},
           {"2001:db8::7", "http://[2001:db8::7]:8701/"},
           {"2001:db8::9000", "http://[2001:db8::9000]:8701/"},
           {"[2001:db8::7]:9000", "http://[2001:db8::7]:9000/"},
           {"[2001:db8::7]", "http://[2001:db8::7]:8701/"},
           {"LocalHost", "http://LocalHost:8701/"},
       })
    EXPECT_EQ(TGUIHttpClient::URLForHost(c.Host), c.URL) << c.Host;
}

TEST(CommandHost, OnlyLocalhostTravelsPlain) {
  // The whole host text is compared, ignoring case. Adding a port, or writing the loopback address
  // in digits, is therefore enough to turn compression on, even though the same machine is meant.
  for (const char* host : {"localhost", "LocalHost", "LOCALHOST"}) EXPECT_FALSE(TGUIHttpClient::UsesCompression(host)) << host;
  for (const char* host : {"localhost:8701", "127.0.0.1", "::1", "localhost.localdomain", "engine"})
    EXPECT_TRUE(TGUIHttpClient::UsesCompression(host)) << host;
}

TEST(CommandHost, LoginDialogHostCheck) {
  struct Case {
    const char* Text;
    bool Valid;
  };
  // This check is stricter than URLForHost, which builds a URL even from "engine:0",
  // "engine:65536" and "engine:". Here a port must lie between 1 and 65535, and a bracket that is
  // opened must be closed and may be followed by nothing but a port.
  for (const Case& c : std::vector<Case>{
           {"engine", true},
           {"engine.example.org", true},
           {"engine:8701", true},
           {"engine:65535", true},
           {"10.0.0.1", true},
           {"10.0.0.1:9000", true},
           {"::1", true},
           {"2001:db8::1", true},
           {"[2001:db8::1]", true},
           {"[2001:db8::1]:9000", true},
           {"engine:0", false},
           {"engine:65536", false},
           {"engine:", false},
           {"my engine", false},
           {"-engine", false},
           {"engine_1", false},
           {"", false},
           {"[2001:db8::1", false},
           {"[engine]x", false},
           {"0.0.0.0", true},  // digits and dots: a host name as far as the text goes
       }) {
    const std::string message = GUI::CheckLoginHost(c.Text);
    // An empty message means the host is accepted; otherwise the text returned is the error to
    // show.
    EXPECT_EQ(message.empty(), c.Valid) << '"' << c.Text << "\": " << message;
    if (!c.Valid) {
      EXPECT_EQ(message, "Not a valid host name or IP address");
    }
  }
}

// The host texts a console may be given all reach the server on the port they name.
TEST(CommandHost, HostTextsReachTheirPort) {
  // Servers built from an empty script list answer each request with their default success reply.
  // The port is whatever the server got, so it has to be read back from the server for the
  // "localhost" form.
  ScriptedHttpServer v4({});
  std::vector<std::string> hosts = {v4.Host(), "localhost:" + std::to_string(v4.Port())};
  std::unique_ptr<ScriptedHttpServer> v6;
  try {
    v6 = std::make_unique<ScriptedHttpServer>(std::vector<TestSupport::ConnectionScript>{}, "::1");
    // The address is added after the constructor has succeeded, so a machine without IPv6 loopback
    // leaves the list with the two IPv4 entries and the test still runs.
    hosts.push_back(v6->Host());
  } catch (const std::runtime_error&) {
    // No IPv6 loopback here.
  }
  for (const std::string& host : hosts) {
    TGUIHttpClient client;
    client.SetHost(host);
    EXPECT_NO_THROW(client.Execute(TXMLCommand::XmlGetRules)) << host;
    EXPECT_TRUE(client.IsConnected()) << host;
  }
}

// ---- the wire ----

// "localhost" without a port means port 8701, which only a network namespace of the test's own
// can promise to be free: there, servers on both loopback addresses take every host form.
TEST(CommandWire, GzipForEveryHostButLocalhost) {
  // A new network namespace starts with its loopback interface down, so it has to be brought up
  // before a server can be reached there. The result is false if the namespace could not be had,
  // and the test is then skipped.
  const bool ran = TestSupport::InFreshNetworkNamespace("ip link set lo up", [] {
    ScriptedHttpServer v4({}, "127.0.0.1", 8701);
    std::unique_ptr<ScriptedHttpServer> v6;
    try {
      v6 = std::make_unique<ScriptedHttpServer>(std::vector<TestSupport::ConnectionScript>{}, "::1", 8701);
    } catch (const std::runtime_error&) {
      // No IPv6 here: the IPv6 forms are left out.
    }
    struct Case {
      const char* Host;
      bool Packed;
      bool V6;
    };
    for (const Case& c : std::vector<Case>{{"localhost", false, false},
                                           {"LocalHost", false, false},
                                           {"localhost:8701", true, false},
                                           {"127.0.0.1", true, false},
                                           {"127.0.0.1:8701", true, false},
                                           {"::1", true, true},
                                           {"[::1]:8701", true, true}}) {
      if (c.V6 && !v6) continue;
      // Remembering the count tells afterwards which server was reached: if the IPv4 one has no
      // new request after a successful Execute, the request went to the IPv6 one.
      const size_t v4Before = v4.Requests().size();
      TGUIHttpClient client;
      client.SetHost(c.Host);
      std::vector<bool> busy;
      // The calls are recorded in order. A packed exchange must give exactly true, then false, so
      // that a busy display is switched off again; a plain one must give no call at all.
      client.OnBusy = [&](bool b) { busy.push_back(b); };
      ASSERT_NO_THROW(client.Execute(TXMLCommand::XmlGetRules)) << c.Host;
      // "localhost" may lead to either loopback address.
      const TestSupport::ScriptedRequest request =
          v4.Requests().size() > v4Before ? v4.Requests().back() : v6->Requests().back();
      if (c.Packed) {
        EXPECT_EQ(request.Header("Content-Encoding"), "gzip") << c.Host;
        EXPECT_EQ(request.Header("Accept-Encoding"), "gzip") << c.Host;
        EXPECT_NE(request.Body, client.RequestText()) << c.Host;
        EXPECT_EQ(busy, (std::vector<bool>{true, false})) << c.Host;
      } else {
        EXPECT_FALSE(request.Has("Content-Encoding")) << c.Host;
        EXPECT_FALSE(request.Has("Accept-Encoding")) << c.Host;
        EXPECT_EQ(request.Body, client.RequestText()) << c.Host;
        EXPECT_TRUE(busy.empty()) << c.Host;
      }
      // Unpacked or plain, the server must end up with the same document the client built.
      // Together with the comparison of the raw body above, this shows that compression changes
      // the wire form and not the content.
      EXPECT_EQ(request.Document(), client.RequestText()) << c.Host;
      EXPECT_EQ(request.Method, "POST");
      EXPECT_EQ(request.Target, "/");
    }
  });
  if (!ran) GTEST_SKIP() << "no network namespace of the test's own here";
}

// The reply is unpacked by its Content-Encoding whatever was asked, and taken as it is without.
TEST(CommandWire, RepliesByTheirContentEncoding) {
  auto note = [](Common::TCMDWriter& w) { w.WriteString("note", "kept"); };
  // All three exchanges are read from one connection, so the client has to keep it open between
  // commands. The last argument of Reply says whether the body really is packed, separately from
  // the header: the second reply is packed and labelled in capitals, the third is labelled but
  // plain.
  ScriptedHttpServer server({[&](ScriptedConnection& c) {
    auto request = c.ReadRequest();
    c.Reply(200, TestSupport::ReplyDocument(request->Command(), true, "", note), {}, true, false);
    request = c.ReadRequest();
    c.Reply(200, TestSupport::ReplyDocument(request->Command(), true, "", note), {{"Content-Encoding", "GZIP"}}, true,
            true);
    request = c.ReadRequest();
    c.Reply(200, TestSupport::ReplyDocument(request->Command(), true, "", note), {{"Content-Encoding", "gzip"}}, true,
            false);
  }});
  TGUIHttpClient client;
  client.SetHost(server.Host());
  client.Execute(TXMLCommand::XmlGetRules);
  EXPECT_EQ(client.Reader().ReadString("note"), "kept");
  client.Execute(TXMLCommand::XmlGetRules);
  EXPECT_EQ(client.Reader().ReadString("note"), "kept");
  // Says gzip, is not: the reply is unreadable.
  EXPECT_THROW(client.Execute(TXMLCommand::XmlGetRules), Common::EStreamError);
  // After a reply that cannot be read the session is given up, so the next command starts on a new
  // connection.
  EXPECT_FALSE(client.IsConnected());
}

TEST(CommandWire, LoginInTheAuthorizationFieldOnly) {
  ScriptedHttpServer server({});
  TGUIHttpClient client;
  client.SetHost(server.Host());
  // The colon and the non-ASCII letters are deliberate. Basic authentication separates name and
  // password at the first colon, so later ones belong to the password, and the letters must be
  // encoded from the same bytes as in the expected text.
  client.SetPassword("pässwörd:with colon");
  client.Execute(TXMLCommand::XmlGetRules);
  const auto request = server.Requests().at(0);
  std::string expected = Common::EncodeBase64("sysop:pässwörd:with colon");
  // Base64 text may be broken into lines, and a line break inside a header value would end the
  // field early. The expected value is therefore compared without any CR or LF.
  std::erase(expected, '\r');
  std::erase(expected, '\n');
  EXPECT_EQ(request.Header("Authorization"), "Basic " + expected);
  EXPECT_EQ(request.Target, "/");
  EXPECT_EQ(request.Header("Connection"), "keep-alive");
}

// A backup comes whole in one reply, far above Beast's default limit of 8 MB.
TEST(CommandWire, LargeReplies) {
  // 20 shifted left by 20 bits is 20 * 1048576 = 20971520 characters, well over the 8 MB default
  // even before the surrounding document is added.
  const std::string big(20u << 20, 'x');
  ScriptedHttpServer server({[&](ScriptedConnection& c) {
    auto request = c.ReadRequest();
    c.Reply(200, TestSupport::ReplyDocument(request->Command(), true, "",
                                            [&](Common::TCMDWriter& w) { w.WriteString("items", big); }));
  }});
  TGUIHttpClient client;
  client.SetHost(server.Host());
  client.Execute(TXMLCommand::XmlDBBackup);
  EXPECT_EQ(client.Reader().ReadString("items").size(), big.size());
}

// ---- failures ----

struct FailureCase {
  const char* Name;
  TestSupport::ConnectionScript Script;
  // What Execute raises: "stream", "soft", "connection", or an HTTP status.
  std::string Kind;
  // Compared for the "http" kind alone; the other rows carry 0.
  int Status;
  // Must match exactly for "http" and "soft". For "stream" and "connection" it need only occur
  // somewhere in the error text, so an empty string there accepts any wording.
  std::string Message;
};

// The default reason phrase is a filler: were it used while a body is present, it would turn up in
// the message and fail the comparison. The row with the empty body passes a real phrase, since
// there the message is made from status and reason.
void ReadAndReply(ScriptedConnection& c, int status, const std::string& body, const std::string& reason = "Reason") {
  c.ReadRequest();
  c.Reply(status, body, {}, true, false, reason);
}

TEST(CommandFailure, EachAsItsOwnError) {
  const std::vector<FailureCase> cases = {
      {"not a document", [](auto& c) { ReadAndReply(c, 200, "not XML at all"); }, "stream", 0, ""},
      {"empty body", [](auto& c) { ReadAndReply(c, 200, ""); }, "stream", 0, "XML stream is empty"},
      {"other root", [](auto& c) { ReadAndReply(c, 200, "<other/>"); }, "stream", 0, "Invalid root node"},
      {"no status", [](auto& c) { ReadAndReply(c, 200, "<root><command>XmlGetRules</command></root>"); }, "stream", 0,
       "Node \"status\" is not found"},
      {"engine's refusal",
       [](auto& c) {
         ReadAndReply(c, 200, TestSupport::ReplyDocument(TXMLCommand::XmlGetRules, false, "Unimplemented command"));
       },
       "soft", 0, "Unimplemented command"},
      {"wrong password", [](auto& c) { ReadAndReply(c, 403, "Forbidden\n"); }, "http", 403,
       "Login failed: incorrect password"},
      {"too many consoles", [](auto& c) { ReadAndReply(c, 503, "Too many connections; try again shortly.\n"); }, "http",
       503, "Too many connections; try again shortly."},
      {"request too large", [](auto& c) { ReadAndReply(c, 413, "413 Payload Too Large\n"); }, "http", 413,
       "413 Payload Too Large"},
      {"unreadable document", [](auto& c) { ReadAndReply(c, 500, "500 Internal Server Error\n"); }, "http", 500,
       "500 Internal Server Error"},
      {"markup and control characters",
       [](auto& c) { ReadAndReply(c, 500, "<html><body><h1>Broken</h1>\r\n\tengine\x01 here</body></html>"); },
       "http", 500, "Broken engine here"},
      {"no body: the reason", [](auto& c) { ReadAndReply(c, 408, "", "Request Timeout"); }, "http", 408,
       "408 Request Timeout"},
      {"closed before the reply",
       [](auto& c) {
         // Reading the request first matters: the client has then sent it completely, and from the
         // silence that follows it cannot tell whether the command was carried out.
         c.ReadRequest();
         c.Close();
       },
       "connection", 0, "broke off"},
      {"closed in the middle of the reply",
       [](auto& c) {
         c.ReadRequest();
         // The head promises 500 bytes and 6 follow, so the close comes in the middle of the body.
         // This must be reported as a broken connection and not as an unreadable document.
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<root>");
         c.Close();
       },
       "connection", 0, "broke off"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedHttpServer server({c.Script});
    TGUIHttpClient client;
    client.SetHost(server.Host());
    try {
      client.Execute(TXMLCommand::XmlGetRules);
      ADD_FAILURE() << "no error";
    } catch (const EHttpProtocolError& e) {
      // Handlers are tried in the order written and the first that fits decides the kind. One for
      // a base class must stay below those for classes derived from it, or it would catch their
      // errors too.
      EXPECT_EQ(c.Kind, "http");
      EXPECT_EQ(e.Status(), c.Status);
      EXPECT_EQ(std::string(e.what()), c.Message);
    } catch (const EConnectionError& e) {
      EXPECT_EQ(c.Kind, "connection");
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    } catch (const Common::EStreamError& e) {
      EXPECT_EQ(c.Kind, "stream");
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    } catch (const Common::ESoftException& e) {
      EXPECT_EQ(c.Kind, "soft");
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
    // A refusal is an answer; everything else ends the session.
    EXPECT_EQ(client.IsConnected(), c.Kind == "soft");
    // A fresh connection that failed is not tried again: the request may have been carried out.
    EXPECT_EQ(server.Accepted(), 1);
  }
}

TEST(CommandFailure, NoEngineThere) {
  uint16_t port = 0;
  {
    ScriptedHttpServer gone({});
    // The server is destroyed at the end of this block, which leaves a port number that was valid
    // a moment ago and on which nothing listens any more. Execute must run after the block, or it
    // would be answered.
    port = gone.Port();
  }
  TGUIHttpClient client;
  client.SetHost("127.0.0.1:" + std::to_string(port));
  try {
    client.Execute(TXMLCommand::XmlGetRules);
    ADD_FAILURE() << "no error";
  } catch (const EConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot connect to 127.0.0.1:"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(client.IsConnected());
}

TEST(CommandFailure, SilenceEndsAtTheReadLimit) {
  ScriptedHttpServer server({[](ScriptedConnection& c) {
    c.ReadRequest();
    // Silent until the client gives up and closes.
    c.ReadRequest();
  }});
  TGUIHttpClient client;
  client.SetHost(server.Host());
  // Only the read limit is cut short, to 200 ms, to keep the test quick. The message gives whole
  // seconds rounded up, so 200 ms reads as "1 second" and not as 0.
  client.SetTimeouts({std::chrono::milliseconds(10'000), std::chrono::milliseconds(200)});
  try {
    client.Execute(TXMLCommand::XmlGetRules);
    ADD_FAILURE() << "no error";
  } catch (const EConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer within 1 second"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(client.IsConnected());
  // Running out of time does not lead to a second attempt: the server may still be working on the
  // command.
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(CommandSession, DefaultLimits) {
  TGUIHttpClient client;
  EXPECT_EQ(client.Timeouts().Connect, std::chrono::seconds(10));
  // A lower bound, not an exact value: the read limit may be raised without touching this test,
  // but not set below two minutes.
  EXPECT_GE(client.Timeouts().Read, std::chrono::seconds(120));
}

// ---- the kept-alive connection ----

// The engine closes a connection idle for a minute; the next command finds it closed before any
// byte of a reply and goes once more on a new connection.
TEST(CommandSession, AConnectionClosedBetweenCommandsIsOpenedAgain) {
  // The script covers the first connection alone; the one opened afterwards gets the server's
  // default script, which answers and stays open.
  ScriptedHttpServer server({[](ScriptedConnection& c) {
    auto request = c.ReadRequest();
    c.ReplySuccess(*request);
    c.Close();
  }});
  TGUIHttpClient client;
  client.SetHost(server.Host());
  client.Execute(TXMLCommand::XmlGetRules);
  // The client still counts as connected although the server closes after its reply. It learns of
  // the close when it next uses the connection, which is why Execute has to handle that case
  // itself.
  EXPECT_TRUE(client.IsConnected());
  client.Execute(TXMLCommand::XmlGetGroups);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(server.Accepted(), 2);
  const auto requests = server.Requests();
  // Stops the test if a request is missing, because the next line reads the second element.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Command(), TXMLCommand::XmlGetGroups);
  // And the new connection is kept for the next.
  client.Execute(TXMLCommand::XmlGetQuotas);
  // Three commands, two connections: the count would be 3 if the reopened connection were not
  // kept.
  EXPECT_EQ(server.Accepted(), 2);
}

// Once a byte of the reply came, the engine had the request: it is never sent twice.
TEST(CommandSession, NoResendAfterTheReplyBegan) {
  // Each script runs as the second exchange on a connection that has already served one command.
  // That is the situation in which the client may resend, so the start of a reply is the one thing
  // that must hold it back here.
  struct Case {
    const char* Name;
    TestSupport::ConnectionScript SecondExchange;
  };
  for (const Case& c : std::vector<Case>{
           {"a byte of the reply",
            [](ScriptedConnection& conn) {
              conn.ReadRequest();
              // One byte is the smallest possible start of a reply, too little for even a status
              // line, and it already rules out a second attempt.
              conn.Write("H");
            }},
           {"the head of the reply",
            [](ScriptedConnection& conn) {
              conn.ReadRequest();
              conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
            }},
       }) {
    SCOPED_TRACE(c.Name);
    ScriptedHttpServer server({[&](ScriptedConnection& conn) {
      auto request = conn.ReadRequest();
      conn.ReplySuccess(*request);
      c.SecondExchange(conn);
      conn.Close();
    }});
    TGUIHttpClient client;
    client.SetHost(server.Host());
    client.Execute(TXMLCommand::XmlGetRules);
    // A resend would reach the server's default script and succeed.
    EXPECT_THROW(client.Execute(TXMLCommand::XmlDelAllRules), EConnectionError);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(server.Accepted(), 1);
  }
}

TEST(CommandSession, DisconnectAndANewHostEndTheSession) {
  ScriptedHttpServer first({});
  ScriptedHttpServer second({});
  TGUIHttpClient client;
  client.SetHost(first.Host());
  client.Execute(TXMLCommand::XmlGetRules);
  EXPECT_TRUE(client.IsConnected());
  client.Disconnect();
  EXPECT_FALSE(client.IsConnected());
  client.Execute(TXMLCommand::XmlGetRules);
  // Two connections, because Disconnect dropped the first and the next Execute opened another by
  // itself. No separate call to connect is needed.
  EXPECT_EQ(first.Accepted(), 2);
  client.SetHost(second.Host());
  // Setting another host ends the session at once, before any command is sent. Otherwise the next
  // command could still go to the first server over the open connection.
  EXPECT_FALSE(client.IsConnected());
  client.Execute(TXMLCommand::XmlGetRules);
  EXPECT_EQ(second.Accepted(), 1);
  EXPECT_TRUE(client.IsConnected());
}

}  // namespace
