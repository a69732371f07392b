// The event log's model: the mask and order it fetches and shows, clearing, limited logins, an
// entry of a severity this console does not know, and the saved file byte for byte; against a
// real engine whose log is seeded in its database.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/Settings.h"
#include "common/Streaming.h"
#include "console/Ctrl.h"
#include "console/LogView.h"
#include "general/SysUtils.h"
#include "platform/Paths.h"
#include "support/EngineProcess.h"
#include "support/Eventually.h"
#include "support/RawDB.h"

namespace {

using Common::TLimitedEnabled;
using Common::TLogItemSeverity;
using GUI::TLogViewModel;
using GUI::TSeverityImage;

// Dates as day/month/year and the classic locale's time, whatever the machine's locale.
class FixedFormat {
public:
  // The format settings are global, so the old ones are kept here and restored by the destructor,
  // even when an ASSERT leaves the test early.
  FixedFormat() : FBefore(Common::GetFormatSettings()) {
    Common::TFormatSettings format;
    format.ShortDateFormat = "%d/%m/%Y";
    Common::SetFormatSettings(format);
  }
  ~FixedFormat() { Common::SetFormatSettings(FBefore); }

private:
  Common::TFormatSettings FBefore;
};

std::unique_ptr<GUI::TGUILogItem> Entry(const std::string& msg, TLogItemSeverity severity, General::TDateTime at) {
  auto entry = std::make_unique<GUI::TGUILogItem>();
  entry->SetMsg(msg);
  entry->SetSeverity(severity);
  entry->SetTimeStamp(at);
  return entry;
}

TEST(LogFile, ByteOrderMarkThenOneTabSeparatedCrLfLinePerEntryInTheOrderGiven) {
  FixedFormat format;
  // The later entry is handed over first, so a file sorted by time would fail the comparison.
  auto late = Entry("Größe überschritten", TLogItemSeverity::isWarning, General::EncodeDateTime(2026, 3, 4, 17, 5, 9));
  auto early = Entry("Engine started", TLogItemSeverity::isInfo, General::EncodeDateTime(2025, 12, 31, 8, 0, 0));
  // The literals are split after \x9F and \xBC because a hex escape takes in every hex digit that
  // follows: the "e" and the "b" would otherwise become part of the escape.
  EXPECT_EQ(GUI::LogFileText({late.get(), early.get()}), QByteArray("\xEF\xBB\xBF"
                                                                    "04/03/2026 17:05:09\tGr\xC3\xB6\xC3\x9F"
                                                                    "e \xC3\xBC"
                                                                    "berschritten\r\n"
                                                                    "31/12/2025 08:00:00\tEngine started\r\n"));
  // An empty log still gives the three bytes of the mark.
  EXPECT_EQ(GUI::LogFileText({}), QByteArray("\xEF\xBB\xBF"));
}

TEST(LogSeverity, KnownOnesHaveTheirPictureAnyOtherTheNeutralOne) {
  // Plain integers, so that values outside the enumeration can be cast to it: 3 is the first above
  // the known ones, and -1 lies below them.
  const std::pair<int32_t, TSeverityImage> cases[] = {
      {0, TSeverityImage::siError},   {1, TSeverityImage::siWarning}, {2, TSeverityImage::siInfo},
      {3, TSeverityImage::siNeutral}, {9, TSeverityImage::siNeutral}, {-1, TSeverityImage::siNeutral},
  };
  for (const auto& [severity, image] : cases)
    EXPECT_EQ(GUI::SeverityImage(static_cast<TLogItemSeverity>(severity)), image) << severity;
}

TEST(LogSeverity, AnEntryOfAnUnknownSeverityIsReadNotRefused) {
  GUI::TGUILogList list;
  list.Add(Entry("known", TLogItemSeverity::isError, 46000.5));
  list.Add(Entry("from a newer engine", TLogItemSeverity::isWarning, 46000.6));
  std::string text;
  {
    Common::TXMLWriter writer(text);
    list.SaveToXML(writer, "items");
    writer.Save();
  }
  // Only the second entry is a warning, so the replacement turns that one into severity 9 and
  // leaves the first alone.
  const std::string warning = "<severity>1</severity>";
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  text.replace(text.find(warning), warning.size(), "<severity>9</severity>");
  GUI::TGUILogList loaded;
  Common::TXMLReader reader(text);
  reader.Load();
  loaded.LoadFromXML(reader, "items");
  ASSERT_EQ(loaded.Count(), 2);
  EXPECT_EQ(loaded[1]->Msg(), "from a newer engine");
  // The unknown number is kept as read, not mapped to a known severity. Only the choice of the
  // picture falls back to neutral.
  EXPECT_EQ(static_cast<int32_t>(loaded[1]->Severity()), 9);
  EXPECT_EQ(GUI::SeverityImage(loaded[1]->Severity()), TSeverityImage::siNeutral);
}

// ---- against an engine ----

constexpr const char* FullPassword = "voll";
constexpr const char* LimitedPassword = "begrenzt";

// Each test gets a fresh fixture, and so its own engine and freshly seeded log: clearing the log
// or changing the rights in one test does not reach the next.
class LogViewEngine : public ::testing::Test {
protected:
  LogViewEngine() {
    // The limited password gets a single right, viewing the event log. That is enough to load the
    // log but not to clear it.
    Engine.SetPasswords(FullPassword, LimitedPassword, Common::LimitedEnabledBit(TLimitedEnabled::leViewEventLog));
    // Seeded behind the engine's back: three of each known severity, oldest first by ID.
    TestSupport::RawDB raw((std::filesystem::path(Engine.DataDir()) / Platform::DatabaseName).string());
    // The engine may be holding the database, so SQLite waits up to 10 seconds for a lock instead
    // of failing at once.
    raw.Exec("PRAGMA busy_timeout = 10000");
    // The first three have fixed times, which lets a test compare a full date. The last three are
    // stamped with the current local time, so the list shows them as today's.
    raw.Exec(
        "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES "
        "('seed error 1', '2026-01-02 03:04:05', 0), ('seed info 1', '2026-01-02 03:04:06', 2), "
        "('seed warning 1', '2026-01-02 03:04:07', 1), ('seed error 2', datetime('now', 'localtime'), 0), "
        "('seed info 2', datetime('now', 'localtime'), 2), ('seed warning 2', datetime('now', 'localtime'), 1)");
    Ctrl.Client().SetHost(Engine.Host());
    Ctrl.Client().SetPassword(FullPassword);
    Ctrl.FetchSettings();
  }

  // Keeps the rows whose message begins with "seed ", in row order, so that other entries in the
  // engine's log do not disturb the comparisons.
  static std::vector<std::string> Seeded(const TLogViewModel& model) {
    std::vector<std::string> texts;
    for (int row = 0; row < model.Count(); ++row)
      if (model.Entry(row).Msg().rfind("seed ", 0) == 0) texts.push_back(model.Entry(row).Msg());
    return texts;
  }

  // Declared before the controller, so the engine is running before the controller exists and is
  // destroyed after it.
  TestSupport::EngineProcess Engine;
  GUI::TCtrl Ctrl;
};

TEST_F(LogViewEngine, WarningsAndErrorsOrAllAndOldestFirstOrLast) {
  TLogViewModel model(Ctrl);
  model.SetErrorsOnly(true);
  model.SetOldestFirst(true);
  model.Load();
  // The mask has one bit per severity, 1 shifted by its number: error 1 plus warning 2 gives 3,
  // and info adds 4 for the 7 further down. Looking at the request shows that the engine is asked
  // for the selection, not just that rows are hidden here.
  EXPECT_NE(Ctrl.Client().RequestText().find("<items>3</items>"), std::string::npos);
  EXPECT_EQ(Seeded(model),
            (std::vector<std::string>{"seed error 1", "seed warning 1", "seed error 2", "seed warning 2"}));
  // Goes over every row, so entries that were not seeded must obey the filter too.
  for (int row = 0; row < model.Count(); ++row) EXPECT_NE(model.Entry(row).Severity(), TLogItemSeverity::isInfo);

  model.SetErrorsOnly(false);
  model.SetOldestFirst(false);
  model.Load();
  EXPECT_NE(Ctrl.Client().RequestText().find("<items>7</items>"), std::string::npos);
  const std::vector<std::string> newestFirst = Seeded(model);
  EXPECT_EQ(newestFirst, (std::vector<std::string>{"seed warning 2", "seed info 2", "seed error 2", "seed warning 1",
                                                   "seed info 1", "seed error 1"}));
  // The rows themselves run the other way round: the most recent entry is the first row.
  for (int row = 1; row < model.Count(); ++row) EXPECT_GT(model.Entry(row - 1).ID(), model.Entry(row).ID());

  // What the list shows: an entry of today as "Today" and its time, the message, the picture.
  const int today = [&] {
    for (int row = 0; row < model.Count(); ++row)
      if (model.Entry(row).Msg() == "seed info 2") return row;
    return -1;
  }();
  // The row is looked up by its message because the number of other entries is not fixed; -1 means
  // it was not found.
  ASSERT_GE(today, 0);
  // Only the word and its space are compared, since the time after it depends on when the test
  // runs.
  EXPECT_EQ(model.index(today, TLogViewModel::colDateTime).data().toString().left(6), QStringLiteral("Today "));
  EXPECT_EQ(model.index(today, TLogViewModel::colEventText).data().toString(), QStringLiteral("seed info 2"));
  EXPECT_EQ(model.index(today, 0).data(TLogViewModel::SeverityRole).toInt(), static_cast<int>(TSeverityImage::siInfo));
}

TEST_F(LogViewEngine, SavedFileHoldsTheShownEntriesWithFullDates) {
  // Needed for the literal date checked below, which would otherwise follow the current format
  // settings.
  FixedFormat format;
  TLogViewModel model(Ctrl);
  model.Load();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("log.txt"));
  model.SaveToFile(path);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  EXPECT_EQ(bytes, model.FileText());
  ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
  // Skips the three bytes of the mark. Splitting at LF leaves the CR on each line and an empty
  // piece at the end, so 6 entries would give 7 pieces.
  const QList<QByteArray> lines = bytes.mid(3).split('\n');
  ASSERT_EQ(lines.size(), model.Count() + 1);  // after the last CR LF
  EXPECT_TRUE(lines.last().isEmpty());
  for (int row = 0; row < model.Count(); ++row) {
    const QByteArray expected = QByteArray::fromStdString(GUI::LogFileDateTime(model.Entry(row).TimeStamp()) + "\t" +
                                                          model.Entry(row).Msg() + "\r");
    EXPECT_EQ(lines[row], expected);
  }
  // The loop above takes its dates from LogFileDateTime itself, so this literal line is the
  // independent check of the format.
  EXPECT_TRUE(bytes.contains("02/01/2026 03:04:05\tseed error 1\r\n"));
  // The word belongs to the list on screen; the entries seeded with the current time must have
  // their full date in the file.
  EXPECT_FALSE(bytes.contains("Today"));

  // A file that cannot be written is an error, and an existing file is left as it was.
  EXPECT_THROW(model.SaveToFile(dir.filePath(QStringLiteral("no/such/folder/log.txt"))), General::Exception);
}

TEST_F(LogViewEngine, ClearEmptiesTheEnginesLogAndShowsItAgain) {
  TLogViewModel model(Ctrl);
  model.Load();
  ASSERT_FALSE(Seeded(model).empty());
  EXPECT_TRUE(model.CanClear());
  model.ClearLog();
  // Looks at the seeded entries only, so an entry the engine may write after the clearing does no
  // harm.
  EXPECT_TRUE(Seeded(model).empty());
  // The last request is a fetch, so ClearLog loads the log again by itself and the caller need
  // not.
  EXPECT_NE(Ctrl.Client().RequestText().find("XmlGetLog"), std::string::npos);
}

TEST_F(LogViewEngine, LimitedLoginCannotClearAndLosesTheLogWithTheRight) {
  // A second controller with its own login; the fixture's controller keeps the full password.
  GUI::TCtrl limited;
  limited.Client().SetHost(Engine.Host());
  limited.Client().SetPassword(LimitedPassword);
  limited.FetchSettings();
  TLogViewModel model(limited);
  EXPECT_FALSE(model.CanClear());
  model.Load();
  const int shown = model.Count();
  // With no rows at the start, the later check that the entries stay would prove nothing.
  ASSERT_GT(shown, 0);

  // The right withdrawn while the window is open: the engine's refusal, and the entries stay.
  Engine.ChangeSettings([](Common::TCommonSettings& settings) { settings.SetLimitedEnabledSet(0); });
  try {
    model.Load();
    ADD_FAILURE() << "the log was read without the right";
  } catch (const Common::ESoftException& e) {
    EXPECT_STREQ(e.what(), "Forbidden command in limited session");
  }
  // A refused Load must not empty the model first: the rows from the earlier fetch are still
  // there.
  EXPECT_EQ(model.Count(), shown);
  EXPECT_THROW(model.ClearLog(), Common::ESoftException);
}

}  // namespace
