/*
 * Checks that mail queued while no sink is set is held, then handed over in queue order once
 * SetMailSink supplies one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestEngine.h"

namespace {

TEST(EngineMail, MailQueuedBeforeTheMailerWaitsAndArrivesOnceInOrder) {
  TestSupport::TestEngine engine("pw-mail", {.Logger = false, .Settings = false, .Timer = false});
  engine->QueueMail("a@example.org", "first", "1");
  engine->QueueMail("b@example.org", "second", "2");
  std::vector<std::string> got;
  engine->SetMailSink([&](const std::string& to, const std::string& subject, const std::string& body) {
    got.push_back(to + "|" + subject + "|" + body);
  });
  engine->QueueMail("c@example.org", "third", "3");
  // Comparing the whole vector makes a lost, repeated or reordered mail fail alike.
  EXPECT_EQ(got, (std::vector<std::string>{"a@example.org|first|1", "b@example.org|second|2",
                                           "c@example.org|third|3"}));
  // Removing the mailer (shutdown) makes mail wait again instead of vanishing.
  engine->SetMailSink({});
  engine->QueueMail("d@example.org", "fourth", "4");
  EXPECT_EQ(got.size(), 3u);
  // The check below does not wait, so the held fourth mail must reach this sink before SetMailSink
  // returns; it stores the bare address, not three joined fields.
  engine->SetMailSink([&](const std::string& to, const std::string&, const std::string&) { got.push_back(to); });
  EXPECT_EQ(got.back(), "d@example.org");
}

}  // namespace
