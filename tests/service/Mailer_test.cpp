/*
 * Drives the mailer pass by pass against a scripted SMTP server on loopback and checks what was
 * sent, what stays queued, how errors are counted and what is logged. Messages go into a queue
 * first, and one is sent only when a test steps a pass while the settings are enabled. Step
 * returns when its passes are done, so the results can be read directly after it. Test mails take
 * another path: they are sent at once with the settings given and report failure to the caller.
 */
#include "service/Mailer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Timer.h"
#include "support/CoreLog.h"
#include "support/ErrorOf.h"
#include "support/FakeSmtpServer.h"
#include "support/LocalSmtpd.h"
#include "support/TempDataDir.h"

using namespace Core;
using TestSupport::FakeSmtpServer;

namespace {

// The settings record cannot be copied: it travels by pointer.
std::unique_ptr<Common::TEmailSettings> MailSettings(uint16_t port, bool enabled = true) {
  auto settings = std::make_unique<Common::TEmailSettings>();
  settings->SetEnabled(enabled);
  settings->SetServName("127.0.0.1:" + std::to_string(port));
  settings->SetFromAddr("pacewell@example.org");
  settings->SetFromName("Pacewell");
  return settings;
}

class MailerTest : public testing::Test {
protected:
  // A mailer whose passes the test steps; mail settings for the server, enabled or not.
  std::unique_ptr<TCoreMailer> MakeMailer(uint16_t port, bool enabled, size_t cap = 1000) {
    // The raw pointer is taken before the tick source moves into the options. The mailer owns the
    // source from then on, so Passes is valid only as long as the mailer made last is alive.
    TCoreMailerOptions options;
    auto passes = std::make_unique<TSteppedTickSource>();
    Passes = passes.get();
    options.Passes = std::move(passes);
    options.QueueCap = cap;
    options.Client.HeloName = "gateway.example.org";
    auto mailer = std::make_unique<TCoreMailer>(&Log.Logger(), std::move(options));
    mailer->SetMailSettings(*MailSettings(port, enabled));
    return mailer;
  }

  std::vector<std::string> LogTexts() { return Log.StoredTexts(); }
  // How many stored events start with the text.
  int Logged(const std::string& start) {
    const auto texts = LogTexts();
    return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                          [&](const std::string& t) { return t.compare(0, start.size(), start) == 0; }));
  }
  // The subjects in the order the server received them. The 9 is the length of "Subject: ", and
  // the text runs to the next line end.
  static std::vector<std::string> Subjects(FakeSmtpServer& server) {
    std::vector<std::string> subjects;
    for (const auto& mail : server.Mails()) {
      const size_t start = mail.Data.find("Subject: ") + 9;
      subjects.push_back(mail.Data.substr(start, mail.Data.find("\r\n", start) - start));
    }
    return subjects;
  }

  // The order of the members matters: the log is built on the database in Data, so Data must come
  // before it and outlive it.
  TestSupport::TempDataDir Data{"pw-mailer"};
  // Records exit codes, so a test can show that a mail error did not ask the process to end.
  TestSupport::ExitRecorder Exits;
  TestSupport::CoreLog Log{Data.DB()};
  // Null until MakeMailer is called.
  TSteppedTickSource* Passes = nullptr;
};

}  // namespace

TEST_F(MailerTest, QueuedWhileDisabledThenSentOverOneConnection) {
  FakeSmtpServer server;
  auto mailer = MakeMailer(server.Port(), false);
  mailer->QueueMail("a@example.org", "one", "Line 1\nLine 2");
  mailer->QueueMail("a@example.org, b@example.org", "two", "Body");
  mailer->QueueMail("c@example.org", "three", "Body\r\n");
  // Three passes with the mail disabled neither connect nor lose a message.
  Passes->Step(3);
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_EQ(mailer->QueuedCount(), 3);

  mailer->SetMailSettings(*MailSettings(server.Port(), true));
  Passes->Step(1);
  EXPECT_EQ(mailer->QueuedCount(), 0);
  EXPECT_EQ(Subjects(server), (std::vector<std::string>{"one", "two", "three"}));
  const auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 3u);
  // A list of addresses makes one message with two recipients, not two messages.
  EXPECT_EQ(mails[1].To, (std::vector<std::string>{"a@example.org", "b@example.org"}));
  // Bare LF line ends become CR LF, and the body follows the blank line that ends the headers.
  EXPECT_NE(mails[0].Data.find("\r\n\r\nLine 1\r\nLine 2\r\n"), std::string::npos) << mails[0].Data;
  // One connection for the burst, closed once the queue was empty.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(server.WaitClosed(1));
  EXPECT_EQ(server.Commands("QUIT").size(), 1u);
  EXPECT_EQ(mailer->ErrorCount(), 0);
}

TEST_F(MailerTest, ErrorPauseAndRecovery) {
  FakeSmtpServer::Script refusing;
  // 451 is a refusal for the time being, so the message is kept and tried again.
  refusing.MailCode = 451;
  FakeSmtpServer server(refusing);
  auto mailer = MakeMailer(server.Port(), true);
  mailer->QueueMail("a@example.org", "stuck", "Body");

  Passes->Step(1);  // three attempts in quick succession
  EXPECT_EQ(Logged("SMTP error: The SMTP server refused the sender <pacewell@example.org>: 451"), 3);
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(mailer->ErrorCount(), 3);

  // The limit was reached in the pass before; this pass announces the pause and is its first.
  Passes->Step(1);
  EXPECT_EQ(Logged("Giving up after 3 SMTP errors"), 1);
  // With the pass above this makes 119 of the 120 passes of the pause, so the recovery must not
  // have been logged yet.
  Passes->Step(TCoreMailer::PausePasses - 2);
  EXPECT_EQ(server.Connections(), 3) << "nothing is tried during the pause";
  EXPECT_EQ(Logged("Giving up after"), 1);
  EXPECT_EQ(Logged("Recovering after"), 0);
  Passes->Step(1);  // the 120th pass of the pause
  EXPECT_EQ(Logged("Recovering after 3 SMTP errors"), 1);
  EXPECT_EQ(mailer->ErrorCount(), 0);
  // The pass that recovers only clears the count; sending starts again with the next one.
  EXPECT_EQ(server.Connections(), 3);

  Passes->Step(1);  // sending again: three more attempts
  EXPECT_EQ(server.Connections(), 6);
  EXPECT_EQ(Logged("SMTP error: "), 6);
  EXPECT_EQ(mailer->QueuedCount(), 1) << "a message failing for now stays first in the queue";
  EXPECT_TRUE(Exits.Codes.empty());
}

TEST_F(MailerTest, SuccessDoesNotResetTheErrorCount) {
  FakeSmtpServer::Script script;
  script.RefuseFirst = 2;
  FakeSmtpServer server(script);
  auto mailer = MakeMailer(server.Port(), true);
  mailer->QueueMail("a@example.org", "first", "Body");
  Passes->Step(1);  // two refused connections, then the message goes out
  EXPECT_EQ(Subjects(server), std::vector<std::string>{"first"});
  // The message went out on the third connection, and the two errors before it still count.
  EXPECT_EQ(mailer->ErrorCount(), 2);

  // The number counts connections from the server's start. Three have been made, two refused and
  // one served, so 4 refuses just the next one.
  script.RefuseFirst = 4;  // the next connection (the fourth) is refused as well
  server.SetScript(script);
  mailer->QueueMail("a@example.org", "second", "Body");
  Passes->Step(1);
  EXPECT_EQ(mailer->ErrorCount(), 3);
  EXPECT_EQ(server.Connections(), 4) << "the third error since the last recovery stops the pass";
  Passes->Step(1);
  EXPECT_EQ(Logged("Giving up after 3 SMTP errors"), 1);
}

TEST_F(MailerTest, PermanentRefusalDropsTheMessageAndTheQueueMovesOn) {
  FakeSmtpServer::Script script;
  // 550 is a permanent refusal, so trying again would not help and the recipient is given up.
  script.RcptCodes["gone@example.org"] = 550;
  FakeSmtpServer server(script);
  auto mailer = MakeMailer(server.Port(), false);
  mailer->QueueMail("gone@example.org", "refused", "Body");
  mailer->QueueMail("a@example.org, gone@example.org", "partly", "Body");
  // The line break would put RSET on a line of its own in the SMTP dialogue. The address must be
  // turned down before any of it is sent.
  mailer->QueueMail("bad address\r\nRSET", "invalid", "Body");
  mailer->QueueMail("a@example.org", "after", "Body");
  mailer->SetMailSettings(*MailSettings(server.Port(), true));
  Passes->Step(1);
  // One good recipient is enough for a message to go out. Permanent refusals drop only what they
  // concern, do not count as errors, and the same connection goes on.
  EXPECT_EQ(Subjects(server), (std::vector<std::string>{"partly", "after"}));
  EXPECT_EQ(mailer->QueuedCount(), 0);
  EXPECT_EQ(mailer->ErrorCount(), 0);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(Logged("The mail \"refused\" to gone@example.org is dropped: The SMTP server refused every recipient"), 1);
  EXPECT_EQ(Logged("The mail \"partly\" was not sent to gone@example.org: 550"), 1);
  // CR and LF are each logged as a space, which gives the two spaces before RSET.
  EXPECT_EQ(Logged("The mail \"invalid\" to bad address  RSET is dropped"), 1);
  for (const std::string& line : server.Commands()) EXPECT_EQ(line.find("bad address"), std::string::npos) << line;
}

TEST_F(MailerTest, FullQueueDropsTheOldestWithOneWarning) {
  FakeSmtpServer server;
  auto mailer = MakeMailer(server.Port(), false, 3);
  // With room for three, m4 pushes out m1 and m5 pushes out m2. The second loss gives no second
  // warning.
  for (const char* subject : {"m1", "m2", "m3", "m4", "m5"}) mailer->QueueMail("a@example.org", subject, "Body");
  EXPECT_EQ(mailer->QueuedCount(), 3);
  EXPECT_EQ(Logged("The mail queue is full (3 messages): the oldest queued messages are dropped"), 1);
  mailer->SetMailSettings(*MailSettings(server.Port(), true));
  Passes->Step(1);
  EXPECT_EQ(Subjects(server), (std::vector<std::string>{"m3", "m4", "m5"}));
  // Told again after the queue was emptied.
  mailer->SetMailSettings(*MailSettings(server.Port(), false));
  Passes->Step(1);
  // Four messages for three places lose one, enough for a new warning.
  for (int i = 0; i < 4; ++i) mailer->QueueMail("a@example.org", "again", "Body");
  EXPECT_EQ(Logged("The mail queue is full"), 2);
}

TEST_F(MailerTest, ShutdownDiscardsWhatIsQueued) {
  FakeSmtpServer server;
  auto mailer = MakeMailer(server.Port(), false);
  for (int i = 0; i < 5; ++i) mailer->QueueMail("a@example.org", "queued", "Body");
  // Destroying the mailer discards the queue and logs how many messages went with it.
  mailer.reset();
  EXPECT_EQ(Logged("5 queued messages discarded due to shutdown"), 1);
  EXPECT_EQ(server.Connections(), 0);
}

// A server that stops answering in the middle of a message must not hold the engine's stop for
// the reply time-out: with an hour's time-out, a stop that waited would never end the test.
TEST_F(MailerTest, ShutdownCutsOffAnExchangeUnderWay) {
  FakeSmtpServer::Script script;
  // The server takes the commands up to DATA and then says no more, so the mailer is left waiting
  // for a reply.
  script.SilentAt = "DATA";
  FakeSmtpServer server(script);
  TCoreMailerOptions options;
  auto passes = std::make_unique<TSteppedTickSource>();
  TSteppedTickSource* stepper = passes.get();
  options.Passes = std::move(passes);
  options.Client.ReplyTimeout = std::chrono::hours(1);
  options.Client.DataTimeout = std::chrono::hours(1);
  auto mailer = std::make_unique<TCoreMailer>(&Log.Logger(), std::move(options));
  mailer->SetMailSettings(*MailSettings(server.Port()));
  mailer->QueueMail("a@example.org", "stuck", "Body");

  // Step does not return while the exchange hangs, so it runs on a thread of its own. The wait
  // below makes sure the stop comes in the middle of the exchange.
  std::thread pass([stepper] { stepper->Step(1); });
  while (server.Commands("DATA").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The stop ends the step under way; the step's thread leaves the tick source before the mailer
  // and the source it owns go.
  mailer->Stop();
  pass.join();
  mailer.reset();
  // The message under way counts as queued until the server has accepted it.
  EXPECT_EQ(Logged("1 queued messages discarded due to shutdown"), 1);
  // Nothing more was said on the dead exchange, not even QUIT.
  EXPECT_TRUE(server.Commands("QUIT").empty());
}

TEST_F(MailerTest, SettingsChangesReachTheNextPass) {
  FakeSmtpServer first, second;
  auto mailer = MakeMailer(first.Port(), true);
  mailer->QueueMail("a@example.org", "to first", "Body");
  Passes->Step(1);
  mailer->SetMailSettings(*MailSettings(second.Port(), true));
  mailer->QueueMail("a@example.org", "to second", "Body");
  Passes->Step(1);
  EXPECT_EQ(Subjects(first), std::vector<std::string>{"to first"});
  EXPECT_EQ(Subjects(second), std::vector<std::string>{"to second"});

  // Settings that name no usable port are an SMTP error like any other, never the engine's end.
  auto bad = MailSettings(second.Port(), true);
  // "smtp" is a service name where a port number is needed. The mistake shows up only when a pass
  // tries to send, three times as with other errors.
  bad->SetServName("127.0.0.1:smtp");
  mailer->SetMailSettings(*bad);
  mailer->QueueMail("a@example.org", "nowhere", "Body");
  Passes->Step(1);
  EXPECT_EQ(Logged("SMTP error: The SMTP server \"127.0.0.1:smtp\" names no valid port"), 3);
  EXPECT_TRUE(Exits.Codes.empty());
}

TEST_F(MailerTest, TestMailUsesTheGivenSettingsAndNotTheQueue) {
  FakeSmtpServer stored, given;
  auto mailer = MakeMailer(stored.Port(), false);
  // The settings given are disabled and the mail still goes out: the switch governs the queue, not
  // a test mail.
  mailer->SendTestMail("admin@example.org", *MailSettings(given.Port(), false));
  EXPECT_EQ(Subjects(given), std::vector<std::string>{"Test message from Tervane Pacewell"});
  ASSERT_EQ(given.Mails().size(), 1u);
  EXPECT_NE(given.Mails()[0].Data.find("\r\n\r\nThis is a test message from Tervane Pacewell\r\n"), std::string::npos);
  EXPECT_EQ(given.Mails()[0].To, std::vector<std::string>{"admin@example.org"});
  EXPECT_EQ(stored.Connections(), 0);
  EXPECT_EQ(mailer->QueuedCount(), 0);

  struct Case {
    const char* name;
    FakeSmtpServer::Script script;
    const char* error;
  };
  FakeSmtpServer::Script refusing;
  refusing.RcptCodes["admin@example.org"] = 550;
  FakeSmtpServer::Script noLogin;
  const Case cases[] = {
      {"recipient refused", refusing, "refused every recipient"},
      {"login asked, none offered", noLogin, "offers no login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.script);
    auto settings = MailSettings(server.Port());
    // The row without a recipient code is the login row. Asking for a login from a server that
    // offers none must fail before any mail is sent.
    if (c.script.RcptCodes.empty()) settings->SetAuthType(Common::TEmailSettings::TAuthType::atSASL);
    // The failure comes back to the caller as an exception, whose text names the cause.
    const std::string error = TestSupport::ErrorOf([&] { mailer->SendTestMail("admin@example.org", *settings); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  const auto unreachable = MailSettings(FakeSmtpServer::ClosedPort());
  EXPECT_NE(TestSupport::ErrorOf([&] { mailer->SendTestMail("admin@example.org", *unreachable); })
                .find("Cannot connect to the SMTP server"),
            std::string::npos);
  EXPECT_EQ(mailer->QueuedCount(), 0);
}

TEST_F(MailerTest, TestMailReachesAServerNamedByItsIPv6Address) {
  if (!TestSupport::LocalSmtpd::Available()) GTEST_SKIP() << "aiosmtpd is not installed";
  if (!TestSupport::LocalSmtpd::IPv6Available()) GTEST_SKIP() << "no IPv6 on the loopback interface";
  TestSupport::LocalSmtpd server(true);
  ASSERT_TRUE(server.Running());
  // The stored settings point at a port where nobody listens, so a success can come only from the
  // settings given.
  auto mailer = MakeMailer(FakeSmtpServer::ClosedPort(), false);
  auto settings = MailSettings(server.Port(), false);
  // The brackets keep the colons of the address apart from the one before the port.
  settings->SetServName("[::1]:" + std::to_string(server.Port()));
  // ErrorOf gives this text when the call threw nothing.
  EXPECT_EQ(TestSupport::ErrorOf([&] { mailer->SendTestMail("admin@example.org", *settings); }), "(no error)");
  const std::vector<std::string> messages = server.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("Subject: Test message from Tervane Pacewell"), std::string::npos) << messages[0];
}
