/*
 * Runs commands straight through a command table that holds a single handler, without a server,
 * and checks both the refusal of commands that have none and the passing of data in and out of the
 * one that has.
 */
#include <gtest/gtest.h>

#include "support/CommandRunner.h"
#include "support/TestEngine.h"

namespace {

using Common::TXMLCommand;

TEST(CommandTable, CommandsWithoutHandlerAreUnimplementedAndKeepTheirName) {
  TestSupport::TestEngine engine("pw-cmdtable", {.Logger = false, .Settings = false, .Timer = false});
  Core::TCommandEnv env{engine.Engine(), {}};
  Core::TCommandTable table;
  int calls = 0;
  table.Add(TXMLCommand::XmlGetRules, [&](Core::TCommandEnv&, Core::TCMDReader& reader, Common::TCMDWriter& writer) {
    ++calls;
    EXPECT_EQ(reader.ReadInteger("id"), 7);  // the document element is current
    writer.WriteInteger("answer", 42);
  });

  // The reply keeps the command it was asked for, even the invalid one, so a caller can tell what
  // was refused.
  for (auto command : {TXMLCommand::XmlInvalidCommand, TXMLCommand::XmlDelWebFile}) {
    auto reply = TestSupport::RunCommand(table, env, command);
    EXPECT_FALSE(reply.Status);
    EXPECT_EQ(reply.Message, "Unimplemented command");
    EXPECT_EQ(reply.Reader().Command(), command);
  }
  auto reply = TestSupport::RunCommand(table, env, TXMLCommand::XmlGetRules,
                                       [](Common::TCMDWriter& w) { w.WriteInteger("id", 7); });
  ASSERT_TRUE(reply.Status) << reply.Message;
  // Still one call: neither refused command reached this handler.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reply.Reader().ReadInteger("answer"), 42);
}

}  // namespace
