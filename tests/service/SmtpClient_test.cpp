#include "service/SmtpClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ErrorOf.h"
#include "support/FakeSmtpServer.h"
#include "support/LocalSmtpd.h"

using namespace Core;
using TestSupport::ErrorOf;
using TestSupport::FakeSmtpServer;
using TestSupport::TestCertificate;

namespace {

TSmtpSettings SettingsFor(uint16_t port, TSmtpSecurity security = TSmtpSecurity::None, TSmtpAuth auth = TSmtpAuth::None,
                          const std::string& host = "127.0.0.1") {
  TSmtpSettings settings;
  settings.Host = host;
  settings.Port = port;
  settings.Security = security;
  settings.Auth = auth;
  settings.User = "user";
  settings.Password = "secret";
  settings.FromAddress = "pacewell@example.org";
  settings.FromName = "Pacewell";
  return settings;
}

// Time limits short enough that a silent server ends the test quickly; nothing measures them.
TSmtpClientOptions QuickOptions() {
  TSmtpClientOptions options;
  options.ConnectTimeout = std::chrono::milliseconds(5000);
  options.ReplyTimeout = std::chrono::milliseconds(5000);
  options.DataTimeout = std::chrono::milliseconds(5000);
  options.HeloName = "gateway.example.org";
  return options;
}

TSmtpMessage Message(std::vector<std::string> to, const std::string& subject = "Quota reached") {
  TSmtpMessage message;
  message.FromAddress = "pacewell@example.org";
  message.FromName = "Pacewell";
  message.To = std::move(to);
  message.Subject = subject;
  message.BodyLines = {"The rule's quota is used up."};
  return message;
}

// Connects, sends one message to a@example.org and disconnects; the error's text, or "(no error)".
std::string SendOne(TSmtpClient& client) {
  return ErrorOf([&] {
    client.Connect();
    client.Send(Message({"a@example.org"}));
    client.Disconnect();
  });
}

// The outcome of SendOne: no error and the message taken, or an error holding the expected text and
// nothing taken.
void ExpectOutcome(const std::string& error, const char* expected, FakeSmtpServer& server) {
  if (*expected == '\0') {
    EXPECT_EQ(error, "(no error)");
    EXPECT_EQ(server.Mails().size(), 1u);
  } else {
    EXPECT_NE(error.find(expected), std::string::npos) << error;
    EXPECT_TRUE(server.Mails().empty());
  }
}

}  // namespace

// ---- delivery to a real server ----

TEST(SmtpClientDelivery, RealServerReceivesTheMessageWithItsHeaders) {
  if (!TestSupport::LocalSmtpd::Available()) GTEST_SKIP() << "aiosmtpd is not installed";
  TestSupport::LocalSmtpd server;
  ASSERT_TRUE(server.Running());
  TSmtpClient client(QuickOptions());
  client.Configure(SettingsFor(server.Port()));
  client.Connect();
  EXPECT_TRUE(client.Capabilities().Extended);
  TSmtpMessage message = Message({"a@example.org", "b@example.org"}, "Kontingent f\xC3\xBCr J\xC3\xB6rg");
  message.BodyLines = {"Line one", ".starts with a dot", "\xE2\x82\xAC 5"};
  const TSmtpSendResult result = client.Send(message);
  client.Disconnect();
  EXPECT_TRUE(result.Refused.empty());
  const std::vector<std::string> messages = server.Messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string& text = messages[0];
  for (const char* expected : {"From: Pacewell <pacewell@example.org>", "To: a@example.org, b@example.org",
                               "Subject: =?utf-8?B?", "Content-Type: text/plain; charset=utf-8",
                               "Content-Transfer-Encoding: quoted-printable", "MIME-Version: 1.0", "Message-ID: <",
                               "Date: ", "\n.starts with a dot", "=E2=82=AC 5"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

// ---- greeting, capabilities and login ----

TEST(SmtpClientLogin, MechanismChoiceAndCredentials) {
  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    TSmtpAuth auth;
    std::string password;  // what the client sends; the server expects "secret"
    const char* mechanism;  // what the server saw
    const char* error;      // part of the error, or "" for success
  };
  const std::vector<std::string> all = {"AUTH LOGIN PLAIN DIGEST-MD5 CRAM-MD5 CRAM-SHA1"};
  const Case cases[] = {
      {"all offered", all, TSmtpAuth::SASL, "secret", "CRAM-SHA1", ""},
      {"cram-md5", {"AUTH LOGIN CRAM-MD5 PLAIN"}, TSmtpAuth::SASL, "secret", "CRAM-MD5", ""},
      {"plain before login", {"AUTH LOGIN PLAIN"}, TSmtpAuth::SASL, "secret", "PLAIN", ""},
      {"login", {"AUTH LOGIN"}, TSmtpAuth::SASL, "secret", "LOGIN", ""},
      {"older form", {"AUTH=LOGIN"}, TSmtpAuth::SASL, "secret", "LOGIN", ""},
      {"digest-md5", {"AUTH DIGEST-MD5 GSSAPI"}, TSmtpAuth::SASL, "secret", "DIGEST-MD5", ""},
      {"auth login whatever is offered", all, TSmtpAuth::Login, "secret", "LOGIN", ""},
      {"only unknown mechanisms", {"AUTH SKEY OTP GSSAPI"}, TSmtpAuth::SASL, "secret", "",
       "offers no login mechanism this client knows (it offers SKEY OTP GSSAPI)"},
      {"no auth at all", {"SIZE 1000"}, TSmtpAuth::SASL, "secret", "", "offers no login"},
      {"wrong password, cram-sha1", all, TSmtpAuth::SASL, "wrong", "CRAM-SHA1", "refused the login: 535"},
      {"wrong password, plain", {"AUTH PLAIN"}, TSmtpAuth::SASL, "wrong", "PLAIN", "refused the login: 535"},
      {"wrong password, login", {"AUTH LOGIN"}, TSmtpAuth::SASL, "wrong", "LOGIN", "refused the login: 535"},
      {"wrong password, digest", {"AUTH DIGEST-MD5"}, TSmtpAuth::SASL, "wrong", "DIGEST-MD5", "refused the login: 535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer::Script script;
    script.Extensions = c.extensions;
    FakeSmtpServer server(script);
    TSmtpClient client(QuickOptions());
    TSmtpSettings settings = SettingsFor(server.Port(), TSmtpSecurity::None, c.auth);
    settings.Password = c.password;
    client.Configure(settings);
    const std::string error = SendOne(client);
    ExpectOutcome(error, c.error, server);
    // The fake server quotes the AUTH command back: none of what the login sent may show.
    for (const std::string& secret : {c.password, SmtpBase64(PlainResponse("user", c.password)), SmtpBase64(c.password)})
      EXPECT_EQ(error.find(secret), std::string::npos) << error;
    EXPECT_EQ(server.Mechanism(), c.mechanism);
  }
}

TEST(SmtpClientLogin, DigestMd5ServerThatCannotProveThePasswordIsRefused) {
  FakeSmtpServer::Script script;
  script.Extensions = {"AUTH DIGEST-MD5"};
  script.WrongRspAuth = true;
  FakeSmtpServer server(script);
  TSmtpClient client(QuickOptions());
  client.Configure(SettingsFor(server.Port(), TSmtpSecurity::None, TSmtpAuth::SASL));
  EXPECT_NE(SendOne(client).find("could not prove that it knows the password"), std::string::npos);
  EXPECT_TRUE(server.Mails().empty());
}

TEST(SmtpClientLogin, GreetingAndHeloFallback) {
  struct Case {
    const char* name;
    FakeSmtpServer::Script script;
    TSmtpSecurity security;
    const char* error;
  };
  FakeSmtpServer::Script refusing;
  refusing.GreetCode = 554;
  FakeSmtpServer::Script old;
  old.Ehlo = false;
  const Case cases[] = {
      {"server refuses service", refusing, TSmtpSecurity::None, "refuses the connection: 554"},
      {"no EHLO: HELO", old, TSmtpSecurity::None, ""},
      {"no EHLO and STARTTLS asked", old, TSmtpSecurity::StartTLS, "does not offer STARTTLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.script);
    TSmtpClient client(QuickOptions());
    client.Configure(SettingsFor(server.Port(), c.security));
    ExpectOutcome(SendOne(client), c.error, server);
  }
  FakeSmtpServer server(old);
  TSmtpClient client(QuickOptions());
  client.Configure(SettingsFor(server.Port()));
  client.Connect();
  EXPECT_FALSE(client.Capabilities().Extended);
  EXPECT_EQ(server.Commands("HELO"), std::vector<std::string>{"HELO gateway.example.org"});
}

// ---- TLS ----

TEST(SmtpClientTls, CertificatesAndStartTls) {
  const TestCertificate cert;
  struct Case {
    const char* name;
    TSmtpSecurity security;
    bool implicitServer;
    std::vector<std::string> extensions;
    bool verify;
    bool trustCert;
    const char* host;
    const char* error;
  };
  const std::vector<std::string> tlsAuth = {"STARTTLS", "AUTH PLAIN LOGIN"};
  const Case cases[] = {
      {"starttls, unverified accepted", TSmtpSecurity::StartTLS, false, tlsAuth, false, false, "127.0.0.1", ""},
      {"starttls, trusted authority and name", TSmtpSecurity::StartTLS, false, tlsAuth, true, true, "localhost", ""},
      {"starttls, unknown authority", TSmtpSecurity::StartTLS, false, tlsAuth, true, false, "localhost",
       "self-signed certificate"},
      {"starttls, name differs", TSmtpSecurity::StartTLS, false, tlsAuth, true, true, "127.0.0.1", "TLS with the SMTP server"},
      {"starttls stripped", TSmtpSecurity::StartTLS, false, {"AUTH PLAIN LOGIN"}, false, false, "127.0.0.1",
       "does not offer STARTTLS"},
      {"implicit tls", TSmtpSecurity::ImplicitTLS, true, {"AUTH PLAIN"}, true, true, "localhost", ""},
      {"implicit tls, unknown authority", TSmtpSecurity::ImplicitTLS, true, {"AUTH PLAIN"}, true, false, "localhost",
       "self-signed certificate"},
      {"implicit tls asked, server speaks plain", TSmtpSecurity::ImplicitTLS, false, {"AUTH PLAIN"}, false, false,
       "127.0.0.1", "TLS with the SMTP server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer::Script script;
    script.Extensions = c.extensions;
    script.ImplicitTLS = c.implicitServer;
    FakeSmtpServer server(script, &cert);
    TSmtpClientOptions options = QuickOptions();
    options.VerifyCertificate = c.verify;
    if (c.trustCert) options.TrustFile = cert.CertFile();
    TSmtpClient client(options);
    client.Configure(SettingsFor(server.Port(), c.security, TSmtpAuth::SASL, c.host));
    ExpectOutcome(SendOne(client), c.error, server);
    // The login never travels in the clear when TLS was asked for.
    for (const FakeSmtpServer::Line& line : server.Lines()) {
      if (line.Text.compare(0, 4, "AUTH") == 0 || line.Text.compare(0, 4, "MAIL") == 0) {
        EXPECT_TRUE(line.Secure) << line.Text;
      }
    }
  }
}

TEST(SmtpClientTls, DataSentBeforeTheHandshakeEndsTheConnection) {
  const TestCertificate cert;
  FakeSmtpServer::Script script;
  script.Extensions = {"STARTTLS", "AUTH PLAIN"};
  script.InjectAfterStartTLS = true;
  FakeSmtpServer server(script, &cert);
  TSmtpClientOptions options = QuickOptions();
  options.VerifyCertificate = false;
  TSmtpClient client(options);
  client.Configure(SettingsFor(server.Port(), TSmtpSecurity::StartTLS, TSmtpAuth::SASL));
  EXPECT_NE(SendOne(client).find("sent data before TLS started"), std::string::npos);
  EXPECT_TRUE(server.Commands("AUTH").empty());
}

// ---- sending ----

TEST(SmtpClientSend, RefusalsAndFailures) {
  struct Case {
    const char* name;
    FakeSmtpServer::Script script;
    std::vector<std::string> to;
    bool refused;                     // ESmtpRefused: the message is dropped
    const char* error;                // part of the error, or "" when sent
    std::vector<std::string> delivered;  // the recipients the server took it for
    size_t refusedRecipients;
  };
  auto script = [](auto change) {
    FakeSmtpServer::Script s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"two recipients", {}, {"a@example.org", "b@example.org"}, false, "", {"a@example.org", "b@example.org"}, 0},
      {"one recipient refused for good", script([](auto& s) { s.RcptCodes["b@example.org"] = 550; }),
       {"a@example.org", "b@example.org"}, false, "", {"a@example.org"}, 1},
      {"every recipient refused", script([](auto& s) { s.RcptCodes["a@example.org"] = 550; }), {"a@example.org"}, true,
       "refused every recipient (a@example.org: 550 no such user here)", {}, 0},
      {"a recipient refused for now", script([](auto& s) { s.RcptCodes["a@example.org"] = 450; }), {"a@example.org"},
       false, "did not accept the recipient <a@example.org>: 450", {}, 0},
      {"data refused", script([](auto& s) { s.DataCode = 554; }), {"a@example.org"}, true, "refused the message: 554", {}, 0},
      {"message refused at its end", script([](auto& s) { s.EndCode = 552; }), {"a@example.org"}, true,
       "refused the message: 552", {}, 0},
      {"message deferred at its end", script([](auto& s) { s.EndCode = 451; }), {"a@example.org"}, false,
       "did not take the message: 451", {}, 0},
      {"sender refused", script([](auto& s) { s.MailCode = 451; }), {"a@example.org"}, false, "refused the sender", {}, 0},
      {"injected recipient", {}, {"a@example.org>\r\nRCPT TO:<evil@example.org", "b@example.org"}, false, "",
       {"b@example.org"}, 1},
      {"no valid recipient", {}, {"bad address"}, true, "no valid recipient", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.script);
    TSmtpClient client(QuickOptions());
    client.Configure(SettingsFor(server.Port()));
    client.Connect();
    TSmtpSendResult result;
    bool refused = false;
    std::string error = "(no error)";
    try {
      result = client.Send(Message(c.to));
    } catch (const ESmtpRefused& e) {
      refused = true;
      error = e.what();
    } catch (const ESmtpError& e) {
      error = e.what();
    }
    EXPECT_EQ(refused, c.refused);
    if (*c.error == '\0') {
      EXPECT_EQ(error, "(no error)");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_EQ(result.Refused.size(), c.refusedRecipients);
    const auto mails = server.Mails();
    if (c.delivered.empty()) {
      EXPECT_TRUE(mails.empty());
    } else {
      ASSERT_EQ(mails.size(), 1u);
      EXPECT_EQ(mails[0].To, c.delivered);
    }
    for (const std::string& line : server.Commands()) EXPECT_EQ(line.find("evil"), std::string::npos) << line;
    // After a refusal for good the connection still carries the next message.
    if (refused && c.to[0] == "a@example.org" && c.script.DataCode == 354 && c.script.EndCode == 250) {
      EXPECT_FALSE(server.Commands("RSET").empty());
      EXPECT_NO_THROW(client.Send(Message({"c@example.org"})));
    }
    client.Disconnect();
  }
}

TEST(SmtpClientSend, SilentServersEndInTime) {
  const TestCertificate cert;
  struct Case {
    const char* name;
    FakeSmtpServer::Script script;
    bool tls;
    const char* error;
  };
  FakeSmtpServer::Script mute;
  mute.Silent = true;
  FakeSmtpServer::Script dataMute;
  dataMute.SilentAt = "DATA";
  FakeSmtpServer::Script ehloMute;
  ehloMute.SilentAt = "EHLO";
  FakeSmtpServer::Script tlsMute = dataMute;
  tlsMute.ImplicitTLS = true;
  const Case cases[] = {
      {"no greeting", mute, false, "Reading the SMTP server's reply failed: no answer in time"},
      {"no answer to EHLO", ehloMute, false, "no answer in time"},
      {"no answer to DATA", dataMute, false, "no answer in time"},
      {"no answer to DATA under TLS", tlsMute, true, "no answer in time"},
      {"no TLS handshake", mute, true, "TLS with the SMTP server 127.0.0.1 failed: no answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.script, &cert);
    TSmtpClientOptions options = QuickOptions();
    options.ConnectTimeout = options.ReplyTimeout = std::chrono::milliseconds(300);
    options.VerifyCertificate = false;
    TSmtpClient client(options);
    client.Configure(SettingsFor(server.Port(), c.tls ? TSmtpSecurity::ImplicitTLS : TSmtpSecurity::None));
    const std::string error = SendOne(client);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_FALSE(client.Connected());
  }
}

TEST(SmtpClientSend, UnusableSettings) {
  struct Case {
    const char* name;
    TSmtpSettings settings;
    const char* error;
  };
  TSmtpSettings noHost = SettingsFor(25);
  noHost.Host = "";
  TSmtpSettings badPort = SettingsFor(25);
  badPort.Problem = "The SMTP server \"mail:x\" names no valid port";
  // A port nothing listens on: bound and closed again by a server that is gone.
  TSmtpSettings closed = SettingsFor(FakeSmtpServer::ClosedPort());
  const Case cases[] = {
      {"no host", noHost, "No SMTP server is set"},
      {"bad port", badPort, "names no valid port"},
      {"nothing listens", closed, "Cannot connect to the SMTP server 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSmtpClient client(QuickOptions());
    client.Configure(c.settings);
    EXPECT_NE(SendOne(client).find(c.error), std::string::npos);
  }
  FakeSmtpServer server;
  TSmtpClient client(QuickOptions());
  client.Configure(SettingsFor(server.Port()));
  client.Connect();
  TSmtpMessage message = Message({"a@example.org"});
  message.FromAddress = "me@example.org>\r\nRCPT TO:<evil@example.org";
  EXPECT_NE(ErrorOf([&] { client.Send(message); }).find("is not valid"), std::string::npos);
  EXPECT_TRUE(server.Commands("MAIL").empty());
}
