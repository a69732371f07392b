/*
 * Runs the event logger against a temporary database and compares the EVENT rows it leaves with
 * the expected ones. Events wait in a queue until Flush, ReadLog or the destructor stores them, so
 * most tests queue, flush and then read the table through Rows. A fixed clock makes stored times
 * equal to a constant, and an exit hook collects exit codes so the process survives critical
 * events. Triggers provoke failing inserts. The death tests remove the hook and let a child
 * process really exit, after which the parent reads the table.
 */
#include "core/Logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Streaming.h"
#include "core/DB.h"
#include "support/FixedClock.h"
#include "support/TempDataDir.h"

using namespace Core;

namespace {

// Rows are compared whole, so this must match the stored text character for character.
const char* const Notice = "Internal error occured and service will be restarted";

struct TRow {
  std::string Text;
  std::string Time;
  int Type;
  bool operator==(const TRow&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and prints readable rows when a
// comparison fails.
void PrintTo(const TRow& row, std::ostream* os) { *os << "{" << row.Text << ", " << row.Time << ", " << row.Type << "}"; }

class CoreLoggerTest : public testing::Test {
protected:
  void SetUp() override {
    Logger = std::make_unique<TCoreLogger>(Data.DB());
    TCoreLogger::SetExitHook([this](int code) {
      ExitCodes.push_back(code);
      // Counted inside the hook, so it shows how much was already stored when the exit was
      // requested.
      RowsAtExit = Rows().size();
    });
  }
  void TearDown() override {
    // The destructor flushes and may still call the hook, which captures this fixture, so the
    // logger goes first. The hook is static and would outlive the fixture if it were not cleared.
    Logger.reset();
    TCoreLogger::SetExitHook(nullptr);
  }

  std::vector<TRow> Rows() {
    std::vector<TRow> rows;
    // Held from opening to freeing the query, because the connection has one current query that
    // other users of it would disturb.
    General::TSQLiteDBLock lock(Data.DB());
    Data.DB().OpenQuery("SELECT MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE FROM EVENT ORDER BY ID");
    while (Data.DB().Next()) rows.push_back({Data.DB().GetFieldAsString(0), Data.DB().GetFieldAsString(1), Data.DB().GetFieldAsInt(2)});
    Data.DB().FreeQuery();
    return rows;
  }
  std::vector<std::string> Texts(const TCoreLogList& list) {
    std::vector<std::string> texts;
    for (const auto& item : list) texts.push_back(item->Msg());
    return texts;
  }
  // Makes the database refuse any event with the given text.
  void Refuse(const std::string& text) {
    General::TSQLiteDBLock lock(Data.DB());
    // The text goes into the SQL literal as it stands, so it must hold no single quote. The
    // trigger name is fixed: call AcceptAll before refusing another text.
    Data.DB().ExecSQL("CREATE TRIGGER REFUSE_EVENT BEFORE INSERT ON EVENT WHEN NEW.MESSAGE_TEXT = '" + text +
                "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  void AcceptAll() {
    General::TSQLiteDBLock lock(Data.DB());
    Data.DB().ExecSQL("DROP TRIGGER REFUSE_EVENT");
  }

  TestSupport::FixedClock Clock;
  TestSupport::TempDataDir Data{"pw-logger"};
  std::unique_ptr<TCoreLogger> Logger;
  std::vector<int> ExitCodes;
  size_t RowsAtExit = 0;
};

using CoreLoggerDeathTest = CoreLoggerTest;

const std::string At = "2024-03-01 13:05:09";

}  // namespace

TEST_F(CoreLoggerTest, EventsWaitInTheQueueUntilTheFlush) {
  Logger->Error("disk full");
  Logger->WarningFmt("%d queued messages discarded due to shutdown", 5);
  Logger->InfoFmt("Pacewell version %s started", "1.2.3");
  EXPECT_EQ(Logger->QueuedCount(), 3);
  EXPECT_TRUE(Rows().empty());

  Logger->Flush();
  EXPECT_EQ(Logger->QueuedCount(), 0);
  EXPECT_EQ(Rows(), (std::vector<TRow>{{"disk full", At, 0},
                                       {"5 queued messages discarded due to shutdown", At, 1},
                                       {"Pacewell version 1.2.3 started", At, 2}}));
  EXPECT_TRUE(ExitCodes.empty());
}

TEST_F(CoreLoggerTest, AnEmptyTextIsStoredAsSuch) {
  Logger->Warning("");
  // With NullEmptyStrings on, the connection stores empty strings as NULL; this row must still be
  // accepted by the table.
  EXPECT_NO_THROW(Logger->Flush());
  EXPECT_EQ(Rows(), (std::vector<TRow>{{"", At, 1}}));
  EXPECT_TRUE(Data.DB().NullEmptyStrings());  // the connection's setting is left as it was
}

TEST_F(CoreLoggerTest, ACriticalEventIsStoredAsAnErrorFollowedByTheRestartNotice) {
  Logger->Error("first");
  Logger->Critical("EAccessViolation bad address");
  Logger->Warning("after");
  // Times count in days, so two seconds are 2 / SecsPerDay. Events queued earlier keep 13:05:09
  // and only the notice gets 13:05:11.
  Clock.Value += 2.0 / General::SecsPerDay;  // the notice is stamped when it is stored
  Logger->Flush();
  EXPECT_EQ(Rows(), (std::vector<TRow>{{"first", At, 0},
                                       {"EAccessViolation bad address", At, 0},
                                       {Notice, "2024-03-01 13:05:11", 0},
                                       {"after", At, 1}}));
  EXPECT_EQ(ExitCodes, std::vector<int>{CriticalExitCode});
  EXPECT_EQ(RowsAtExit, 4u);  // the process ends only once the batch is stored
}

TEST_F(CoreLoggerTest, AFlushWithNothingQueuedTouchesNoTable) {
  {
    General::TSQLiteDBLock lock(Data.DB());
    // With the table gone, an insert would raise, so a quiet flush shows that none was tried.
    Data.DB().ExecSQL("DROP TABLE EVENT");
  }
  EXPECT_NO_THROW(Logger->Flush());
}

TEST_F(CoreLoggerTest, AddDoesNotWaitForTheDatabaseLock) {
  {
    General::TSQLiteDBLock lock(Data.DB());  // another thread holds the database
    // The join waits while this thread holds the lock. If Error needed that lock, the test would
    // hang instead of failing.
    std::thread([this] { Logger->Error("logged under the database lock"); }).join();
  }
  Logger->Flush();
  EXPECT_EQ(Rows(), (std::vector<TRow>{{"logged under the database lock", At, 0}}));
}

TEST_F(CoreLoggerTest, ReadLogSelectsSeveritiesByMask) {
  Logger->Error("e1");
  Logger->Warning("w1");
  Logger->Info("i1");
  Logger->Error("e2");
  Logger->Flush();
  // Bit n of the mask selects type n, and zero selects everything. So 5 = 1 + 4 picks errors and
  // infos, and 0x100 has empty low bits and acts like 0.
  struct Case {
    int32_t mask;
    std::vector<std::string> texts;
  } cases[] = {
      {0, {"e1", "w1", "i1", "e2"}},
      {5, {"e1", "i1", "e2"}},          // bits 0 and 2
      {2, {"w1"}},                      //
      {8, {}},                          // critical events are stored as errors
      {0x100, {"e1", "w1", "i1", "e2"}},  // only the low eight bits select
  };
  for (const auto& c : cases) {
    TCoreLogList list;
    Logger->ReadLog(list, c.mask);
    EXPECT_EQ(Texts(list), c.texts) << "mask " << c.mask;
  }

  TCoreLogList all;
  Logger->ReadLog(all, 0);
  ASSERT_EQ(all.Count(), 4);
  EXPECT_LT(all[0]->ID(), all[1]->ID());
  EXPECT_EQ(all[1]->Severity(), TLogItemSeverity::isWarning);
  EXPECT_EQ(all[2]->Severity(), TLogItemSeverity::isInfo);
  // The time has passed through the text column, yet must compare equal to the clock's value.
  EXPECT_EQ(all[3]->TimeStamp(), Clock.Value);
}

TEST_F(CoreLoggerTest, ReadLogReturnsAnEventAddedAMomentBefore) {
  Logger->Info("just now");
  TCoreLogList list;
  // No Flush came before, so ReadLog itself has to store the queue before it queries.
  Logger->ReadLog(list, 0);
  EXPECT_EQ(Texts(list), std::vector<std::string>{"just now"});
}

TEST_F(CoreLoggerTest, ReadLogRefusesATypeNoSeverityHas) {
  {
    General::TSQLiteDBLock lock(Data.DB());
    Data.DB().ExecSQL("INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TYPE) VALUES ('edited by hand', 9)");
  }
  TCoreLogList list;
  EXPECT_THROW(Logger->ReadLog(list, 0), General::EConvertError);
  EXPECT_EQ(list.Count(), 0);
  // A flush after the exception shows that the aborted read left the connection usable.
  Logger->Info("still usable");
  EXPECT_NO_THROW(Logger->Flush());
}

TEST_F(CoreLoggerTest, ClearAndDestructionFlush) {
  Logger->Error("old");
  Logger->Flush();
  Logger->Clear();
  EXPECT_TRUE(Rows().empty());
  Logger->Warning("at shutdown");
  Logger.reset();
  EXPECT_EQ(Rows(), (std::vector<TRow>{{"at shutdown", At, 1}}));
}

TEST_F(CoreLoggerTest, AFailedInsertDropsThatEventAndKeepsTheRestQueuedAhead) {
  Refuse("poison");
  Logger->Error("a");
  Logger->Error("poison");
  Logger->Error("b");
  EXPECT_THROW(Logger->Flush(), General::ESQLiteException);
  // "a" was stored, "poison" is dropped and only "b" still waits. Were the refused event kept,
  // every later flush would fail on it again.
  EXPECT_EQ(Logger->QueuedCount(), 1);
  Logger->Error("c");
  AcceptAll();
  Logger->Flush();
  EXPECT_EQ(Rows(), (std::vector<TRow>{{"a", At, 0}, {"b", At, 0}, {"c", At, 0}}));
  EXPECT_TRUE(ExitCodes.empty());
}

TEST_F(CoreLoggerTest, AFailedFlushOfABatchWithACriticalEventStillEndsTheProcess) {
  Refuse("poison");
  Logger->Error("poison");
  Logger->Critical("stored never");  // after the failing insert: still in the batch
  EXPECT_THROW(Logger->Flush(), General::ESQLiteException);
  // The critical event never reached the table, but the exit is still requested, exactly once.
  EXPECT_EQ(ExitCodes, std::vector<int>{CriticalExitCode});
  EXPECT_TRUE(Rows().empty());
}

TEST_F(CoreLoggerTest, ListTravelsAsXML) {
  TCoreLogList list;
  // The text holds characters XML must escape, and the item takes its time from the fixed clock.
  auto item = std::make_unique<TCoreLogItem>("five < six & more", TLogItemSeverity::isWarning);
  item->SetID(7);
  list.Add(std::move(item));
  std::string xml;
  {
    Common::TXMLWriter writer(xml);
    list.SaveToXML(writer, "items");
    writer.Save();
  }
  TCoreLogList copy;
  Common::TXMLReader reader(xml);
  reader.Load();
  copy.LoadFromXML(reader, "items");
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy[0]->ID(), 7u);
  EXPECT_EQ(copy[0]->Msg(), "five < six & more");
  EXPECT_EQ(copy[0]->TimeStamp(), Clock.Value);
  EXPECT_EQ(copy[0]->Severity(), TLogItemSeverity::isWarning);
}

TEST_F(CoreLoggerDeathTest, ACriticalEventEndsTheProcessWithCode31) {
  // The statement runs in a child process, and the pattern is matched against what the child
  // writes to stderr.
  EXPECT_EXIT(
      {
        TCoreLogger::SetExitHook(nullptr);
        // A connection of its own: the parent's is not carried into the child.
        TCoreDB db;
        TCoreLogger logger(db);
        logger.Warning("before");
        logger.Critical("EAccessViolation engine on fire");
        logger.Flush();
      },
      testing::ExitedWithCode(CriticalExitCode), "Critical: EAccessViolation engine on fire");
  EXPECT_EQ(Rows(), (std::vector<TRow>{{"before", At, 1}, {"EAccessViolation engine on fire", At, 0}, {Notice, At, 0}}));
}

TEST_F(CoreLoggerDeathTest, AFailedFlushOfACriticalEventEndsTheProcessToo) {
  Refuse("EAccessViolation engine on fire");
  EXPECT_EXIT(
      {
        TCoreLogger::SetExitHook(nullptr);
        TCoreDB db;
        TCoreLogger logger(db);
        logger.Critical("EAccessViolation engine on fire");
        logger.Flush();
      },
      testing::ExitedWithCode(CriticalExitCode),
      "Critical: EAccessViolation engine on fire(.|\n)*Event log could not be stored");
  // The trigger lives in the database file, so it refused the child's insert too.
  EXPECT_TRUE(Rows().empty());
}
