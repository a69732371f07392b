/*
 * Checks how TCoreSettings loads from and saves to the CONFIG table, pushes its values to the
 * driver, web server and mailer, works out the set of inspection protocols and deletes old
 * records. Each test gets a settings object on a temporary database with a fixed clock; the apply
 * and maintenance fixtures extend the base one and link in fakes through SetLinks. Tests plant
 * rows with Exec, call the settings and compare what the table, the event log or the fakes then
 * show. Reloaded builds a second object on the same database, so whatever it holds has come
 * through the table.
 */
#include "core/Settings.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/DPIGroups.h"
#include "common/Types.h"
#include "core/DB.h"
#include "core/Logger.h"
#include "platform/MemoryDriver.h"
#include "platform/Paths.h"
#include "support/CoreLog.h"
#include "support/ErrorOf.h"
#include "support/FixedClock.h"
#include "support/TempDataDir.h"

using namespace Core;
using Common::TDBKeepRecords;
using Common::TEmailSettings;
using General::TSQLiteDBLock;
using testing::ElementsAre;
using testing::ElementsAreArray;
using TestSupport::ErrorOf;

namespace {

// The end-user web server as far as the settings see it: what it was told, in order.
class TFakeWebServer : public ICoreWebInfoServer {
public:
  bool Listening() const override { return FListening; }
  uint16_t Port() const override { return FPort; }
  void Stop() override {
    // Recorded even when the server is already stopped, so the call lists show every request and
    // not only the changes of state.
    Record("Stop");
    FListening = false;
  }
  void SetPort(uint16_t port) override {
    Record("SetPort " + std::to_string(port));
    FPort = port;
  }
  void Start() override {
    // Recorded before the possible throw: a failed start still appears in Calls, while FListening
    // stays false.
    Record("Start");
    if (!StartError.empty()) throw std::runtime_error(StartError);
    FListening = true;
  }

  // Public so that a test can put the server into a starting state directly, without leaving
  // entries in Calls.
  bool FListening = false;
  uint16_t FPort = 80;
  std::string StartError;
  std::vector<std::string> Calls;
  // Whether any call came while the calling thread held the settings lock.
  bool CalledUnderLock = false;
  // While this is null, Record skips the lock check; the apply fixture points it at the settings
  // under test.
  TCoreSettings* Settings = nullptr;

private:
  // Stop, SetPort and Start all report here, while the two getters do not. CalledUnderLock is only
  // ever raised, so one check at the end of a test covers every call made until then.
  void Record(const std::string& call) {
    Calls.push_back(call);
    if (Settings != nullptr && Settings->HeldByCurrentThread()) CalledUnderLock = true;
  }
};

class TFakeMailer : public ICoreMailSettingsTarget {
public:
  void SetMailSettings(const TEmailSettings& settings) override {
    ++Calls;
    // Takes a copy, so a test can change the settings afterwards and still see what the last push
    // contained.
    Received.Assign(settings);
  }
  int Calls = 0;
  TEmailSettings Received;
};

// Stands in for the group list by counting. Lock and Unlock give no mutual exclusion; Depth only
// shows that Load runs between them and, being zero at the end, that they were paired. IDs is what
// the test puts there, and Load leaves it alone.
class TFakeGroupList : public ICoreGroupCleanupList {
public:
  void Lock() override { ++Depth; }
  void Unlock() override { --Depth; }
  std::vector<uint32_t> CleanupGroupIDs() const override { return IDs; }
  void Load() override {
    EXPECT_GT(Depth, 0) << "the group list is reloaded under its lock";
    ++Loads;
  }
  std::vector<uint32_t> IDs;
  int Depth = 0;
  int Loads = 0;
};

class CoreSettingsTest : public testing::Test {
protected:
  void SetUp() override {
    // The log has to exist before the settings, which receive a pointer to its logger.
    Log.emplace(Data.DB());
    Settings = std::make_unique<TCoreSettings>(&Data.DB(), &Log->Logger());
    TCoreSettingsLinks links;
    // Set to an empty function, so no test hands protocols to anything unless it installs a
    // receiver of its own.
    links.SetDPIProtocols = nullptr;
    Settings->SetLinks(links);
  }
  // The settings must go here and not with the members. Fakes linked in by a derived fixture are
  // members of that derived class, and C++ destroys those before the members of this one, so the
  // settings would outlive what their links point to.
  void TearDown() override { Settings.reset(); }

  void Exec(const std::string& sql) {
    TSQLiteDBLock lock(Data.DB());
    Data.DB().ExecSQL(sql);
  }
  // Every row of the query, cells joined by "|" (NULL as "~").
  std::vector<std::string> Rows(const std::string& sql) {
    // Held until FreeQuery, since the cells are read from the connection's current query and not
    // from a copy.
    TSQLiteDBLock lock(Data.DB());
    std::vector<std::string> rows;
    Data.DB().OpenQuery(sql);
    while (Data.DB().Next()) {
      std::string row;
      for (size_t i = 0; i < Data.DB().Columns().size(); ++i) {
        if (i > 0) row += "|";
        const int index = static_cast<int>(i);
        // The separate sign for NULL keeps it apart from an empty text: a NULL cell gives "~" and
        // an empty one gives nothing between the bars.
        row += Data.DB().GetFieldIsNull(index) ? "~" : Data.DB().GetFieldAsString(index);
      }
      rows.push_back(row);
    }
    Data.DB().FreeQuery();
    return rows;
  }
  // A CONFIG row as "value|storage class", or "(none)".
  std::string Stored(const std::string& key) {
    // The storage class shows what SQLite really keeps, which the value alone does not: 42 as a
    // number and "42" as bytes would read alike. Typical results are "500|integer" and "~|null".
    auto rows = Rows("SELECT PARAM_VALUE, typeof(PARAM_VALUE) FROM CONFIG WHERE PARAM_NAME = '" + key + "'");
    return rows.empty() ? "(none)" : rows[0];
  }
  // What was logged (the rows a test planted itself are named "old").
  std::vector<std::string> Events() {
    std::vector<std::string> texts;
    // The settings write to the same EVENT table that the tests fill, so planted rows need the
    // fixed text "old" to be told from real log entries.
    for (const std::string& text : Log->StoredTexts())
      if (text != "old") texts.push_back(text);
    return texts;
  }
  // Closes the database the way the engine does at stop (the log first), leaving settings that
  // have no database.
  void CloseDatabase() {
    Settings.reset();
    Log.reset();
    Data.CloseDB();
    // Built without database or logger. Load raises on such an object, and its run-time path and
    // size are empty and zero.
    Settings = std::make_unique<TCoreSettings>();
  }
  std::unique_ptr<TCoreSettings> Reloaded() {
    // A separate object, because loading into the one under test could not tell a stored value
    // from one that was still in memory. Its links name no fakes, so its Load pushes nothing into
    // their counters.
    auto fresh = std::make_unique<TCoreSettings>(&Data.DB(), &Log->Logger());
    TCoreSettingsLinks links;
    links.SetDPIProtocols = nullptr;
    fresh->SetLinks(links);
    fresh->Load();
    return fresh;
  }

  // Members are destroyed from the last to the first: the settings before the log, the log before
  // the database, and the clock at the very end. Keep this order when adding members, as each one
  // uses those above it.
  TestSupport::FixedClock Clock{General::EncodeDateTime(2024, 3, 10, 12, 0, 0)};
  TestSupport::TempDataDir Data{"pw-settings"};
  std::optional<TestSupport::CoreLog> Log;
  std::unique_ptr<TCoreSettings> Settings;
};

// Gives the ranges in list order, so comparisons with ElementsAre check the order as well as the
// content.
std::vector<std::string> FilterTexts(const TCoreSettings& settings) {
  std::vector<std::string> texts;
  for (const auto& item : settings.FilterList()) texts.push_back(item->GetAsString());
  return texts;
}

// Splits at CR LF and keeps empty lines, but a line break at the very end adds no empty last line.
// "a", break, break, "b", break gives three lines: "a", an empty one and "b". An empty text gives
// none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Every stored setting of the record as "name=value" lines, the filter list and the mail settings
// included; the run-time values are left out.
std::string Dump(const Common::TRemotable& record) {
  std::string text;
  for (const auto& p : Common::CollectProperties(record)) {
    const std::string name = p.Name;
    // These depend on the database and the program and not on stored settings. Left in, they would
    // make an object without a database differ from a loaded one that holds the same settings.
    if (name == "RunTimeDBPath" || name == "RunTimeDBSize" || name == "VersionString") continue;
    text += name + "=";
    // Each property is a variant, and the branch is chosen by the type it holds: texts as they
    // are, line lists with "/" after each line, nested records in braces by recursion, numbers in
    // decimal. A type with no branch adds only its name, so a new kind of property needs a branch
    // here before differences in it can show.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            text += v;
          } else if constexpr (std::is_same_v<T, Common::TStringList*>) {
            for (const auto& line : *v) text += line + "/";
          } else if constexpr (std::is_same_v<T, Common::TRemotable*>) {
            text += "{" + Dump(*v) + "}";
          } else if constexpr (std::is_same_v<T, Common::IXMLSaveLoad*>) {
            // The pointer's interface does not give access to the ranges, so they are fetched from
            // the record itself. The cast holds only while the filter list is the sole property of
            // this type; a nested record with such a property would be cast to the wrong class.
            for (const auto& item : static_cast<const TCoreSettings&>(record).FilterList())
              text += item->GetAsString() + ";";
          } else if constexpr (std::is_arithmetic_v<T>) {
            text += std::to_string(v);
          }
        },
        p.Value);
    text += "\n";
  }
  return text;
}

}  // namespace

// ---- defaults, load and save ----

TEST_F(CoreSettingsTest, AnEmptyTableLoadsEveryDefault) {
  Settings->Load();
  const TCoreSettings& s = *Settings;
  EXPECT_EQ(s.RateFormat(), Common::TValueFormat::vfAuto);
  EXPECT_EQ(s.SizeFormat(), Common::TValueFormat::vfAuto);
  EXPECT_EQ(s.RateDisplay(), Common::TRateDisplay::rdBytesPerSec);
  EXPECT_EQ(s.UserPassword(), "");
  EXPECT_EQ(s.WeekBeginsOn(), 1);
  EXPECT_EQ(s.MonthBeginsOn(), 1);
  EXPECT_EQ(s.MaxQueueSize(), 500);
  EXPECT_TRUE(s.DontQueueACK());
  EXPECT_EQ(s.FloodThreshold(), 0);
  EXPECT_EQ(s.FloodPadding(), 0);
  EXPECT_EQ(s.GetDPIOffString(), "");
  EXPECT_FALSE(s.EnableWebInfo());
  EXPECT_EQ(s.WebInfoPortNo(), 80);
  EXPECT_EQ(s.DBKeepRecords(), TDBKeepRecords::krSixMonths);
  EXPECT_FALSE(s.Email().Enabled());
  EXPECT_EQ(s.Email().ServName(), "");
  EXPECT_EQ(s.Email().FromAddr(), "");
  EXPECT_EQ(s.Email().FromName(), "");
  EXPECT_EQ(s.Email().AuthType(), TEmailSettings::TAuthType::atNone);
  EXPECT_EQ(s.Email().AuthUser(), "");
  EXPECT_EQ(s.Email().AuthPass(), "");
  EXPECT_EQ(s.Email().ConnType(), TEmailSettings::TConnType::ctRegular);
  EXPECT_EQ(s.LimitedPassword(), "");
  EXPECT_EQ(s.LimitedEnabledSet(), 0);
  EXPECT_EQ(s.RecvLabel(), "Received");
  EXPECT_EQ(s.SendLabel(), "Sent");
  EXPECT_FALSE(s.FilterUsed());
  // Six ranges are the default list, and their order matters: Save numbers its keys from
  // filter.item.0 in this order.
  EXPECT_THAT(FilterTexts(s), ElementsAre("10.0.0.0-10.255.255.255", "172.16.0.0-172.31.255.255",
                                          "192.168.0.0-192.168.255.255", "169.254.0.0-169.254.255.255",
                                          "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                          "fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));

  ASSERT_EQ(s.WebPageHeader().size(), 14u);
  EXPECT_EQ(s.WebPageHeader().front(), "<!DOCTYPE html>");
  EXPECT_EQ(s.WebPageHeader()[4], "  <title>Pacewell</title>");
  EXPECT_EQ(s.WebPageHeader().back(), "<!-- Insert your custom header here -->");
  // The first line is empty because a footer that was never saved is put together from the text
  // under webinfo.footer, absent here, followed by the default footer. The header works the other
  // way round, with the default first.
  EXPECT_THAT(s.WebPageFooter(), ElementsAre("", "<!-- Insert your custom footer here -->", "</body>", "</html>"));
  EXPECT_THAT(s.WebPageUsage(), ElementsAreArray(Lines(TCoreSettings::DefaultWebPageUsage())));
  EXPECT_EQ(s.WebPageUsage().front(), "{{#rule}}");
  EXPECT_EQ(s.WebPageUsage().back(), "{{/rule}}");

  // A new object holds the same defaults before anything is loaded.
  EXPECT_EQ(Dump(TCoreSettings()), Dump(s));
}

TEST_F(CoreSettingsTest, SaveWritesEveryKeyByItsKind) {
  Settings->Load();
  Settings->SetUserPassword("pw");
  // The two rights occupy bits 1 and 12, so the stored number is 2 + 4096 = 4098.
  Settings->SetLimitedEnabledSet(Common::LimitedEnabledBit(Common::TLimitedEnabled::leRuleEdit) |
                                 Common::LimitedEnabledBit(Common::TLimitedEnabled::leViewEventLog));
  Settings->Save();

  // Each value is followed by its storage class: numbers and switches are integers, texts are
  // blobs and empty texts are NULL. The page lists are stored as one text with CR LF after each
  // line, which is why the footer begins with a break for its empty first line. The whole map is
  // compared, so a key that Save adds, drops or renames fails here too.
  const std::map<std::string, std::string> expected = {
      {"rate.format", "0|integer"},
      {"size.format", "0|integer"},
      {"rate.display", "0|integer"},
      {"user.password", "pw|blob"},
      {"dates.week.begins", "1|integer"},
      {"dates.month.begins", "1|integer"},
      {"queue.maxsize", "500|integer"},
      {"queue.dontqueueack", "1|integer"},
      {"flood.threshold", "0|integer"},
      {"flood.padding", "0|integer"},
      {"dpi.inactive", "~|null"},
      {"webinfo.enabled", "0|integer"},
      {"webinfo.port", "80|integer"},
      {"db.keeprecords", "3|integer"},
      {"email.enabled", "0|integer"},
      {"email.server.name", "~|null"},
      {"email.from.address", "~|null"},
      {"email.from.name", "~|null"},
      {"email.auth.type", "0|integer"},
      {"email.auth.username", "~|null"},
      {"email.auth.password", "~|null"},
      {"email.conn.type", "0|integer"},
      {"label.recv", "Received|blob"},
      {"label.send", "Sent|blob"},
      {"filter.enabled", "0|integer"},
      {"filter.count", "6|integer"},
      {"webpage.header", TCoreSettings::DefaultWebPageHeader() + "|blob"},
      {"webpage.footer", "\r\n" + TCoreSettings::DefaultWebPageFooter() + "\r\n|blob"},
      {"webpage.usage", TCoreSettings::DefaultWebPageUsage() + "|blob"},
      {"limited.password", "~|null"},
      {"limited.enabled", "4098|integer"},
      {"filter.item.0", "10.0.0.0-10.255.255.255|blob"},
      {"filter.item.1", "172.16.0.0-172.31.255.255|blob"},
      {"filter.item.2", "192.168.0.0-192.168.255.255|blob"},
      {"filter.item.3", "169.254.0.0-169.254.255.255|blob"},
      {"filter.item.4", "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff|blob"},
      {"filter.item.5", "fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff|blob"},
  };
  std::map<std::string, std::string> stored;
  for (const std::string& row : Rows("SELECT PARAM_NAME, PARAM_VALUE, typeof(PARAM_VALUE) FROM CONFIG")) {
    // Only the first bar ends the name; the rest stays together as value and storage class, even
    // if the value holds a bar.
    const size_t bar = row.find('|');
    stored[row.substr(0, bar)] = row.substr(bar + 1);
  }
  EXPECT_EQ(stored, expected);
}

TEST_F(CoreSettingsTest, EverySettingSurvivesSaveAndLoad) {
  // Every value set below differs from its default. A key that Save or Load forgets would fall
  // back to the default and show up in the comparison of the two dumps. A new setting belongs in
  // this list for the same reason.
  TCoreSettings& s = *Settings;
  s.SetRateFormat(Common::TValueFormat::vfMega);
  s.SetSizeFormat(Common::TValueFormat::vfTera);
  s.SetRateDisplay(Common::TRateDisplay::rdBitsPerSec);
  s.SetUserPassword("geheim");
  s.SetWeekBeginsOn(7);
  s.SetMonthBeginsOn(31);
  s.SetMaxQueueSize(1200);
  s.SetDontQueueACK(false);
  s.SetFloodThreshold(64);
  s.SetFloodPadding(-3);
  s.SetDPIOffString("35,7");
  s.SetEnableWebInfo(true);
  // The highest 16-bit port, which would come back changed if it passed through a signed 16-bit
  // value.
  s.SetWebInfoPortNo(65535);
  // The empty line in the middle and the letters outside ASCII must both survive being joined into
  // one text and split again.
  s.WebPageHeader() = {"<h1>Hallo</h1>", "", "Grüße"};
  s.WebPageFooter() = {"bye"};
  s.WebPageUsage() = {"{{#rule}}{{name}}{{/rule}}"};
  s.SetDBKeepRecords(TDBKeepRecords::krOneDay);
  s.Email().SetEnabled(true);
  s.Email().SetServName("mail.example.org:587");
  s.Email().SetFromAddr("pw@example.org");
  s.Email().SetFromName("Pacewell");
  s.Email().SetAuthType(TEmailSettings::TAuthType::atSASL);
  s.Email().SetAuthUser("user");
  s.Email().SetAuthPass("pass");
  s.Email().SetConnType(TEmailSettings::TConnType::ctTLS);
  s.SetLimitedPassword("gast");
  s.SetLimitedEnabledSet(0x1FFF);
  s.SetRecvLabel("Down");
  s.SetSendLabel("Up");
  s.SetFilterUsed(true);
  s.FilterList().Clear();
  s.FilterList().AddUnique("10.1.0.0-10.1.255.255");
  s.FilterList().AddUnique("2001:db8::-2001:db8::ffff");
  s.Save();

  auto loaded = Reloaded();
  EXPECT_EQ(Dump(*loaded), Dump(s));
  // The list of switched-off protocols comes back in ascending numeric order, whatever order it
  // was given in. Sorted as text, 35 would stand before 7.
  EXPECT_EQ(loaded->GetDPIOffString(), "7,35");
  EXPECT_EQ(loaded->WebInfoPortNo(), 65535);
}

// Text settings keep their text exactly, however much it looks like a number.
TEST_F(CoreSettingsTest, TextsThatLookLikeNumbersKeepTheirText) {
  // The column turns number-like text into numbers: "0123" would become 123, "3.10" would become
  // 3.1, and "42" would change its storage class only. The last entry is 2 to the power of 63, one
  // more than a signed 64-bit integer holds. A password altered like this would no longer match.
  const std::string texts[] = {"0123", " 42 ", "42", "-0", "1e3", "3.10", "0x1F", "+5", "00", "9223372036854775808"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Settings->SetUserPassword(text);
    Settings->SetLimitedPassword(text);
    Settings->Email().SetAuthPass(text);
    Settings->Email().SetServName(text);
    Settings->SetRecvLabel(text);
    Settings->Save();
    // Bound as a blob, the value is exempt from the column's conversion, because SQLite applies
    // affinity to text and numbers but not to blobs.
    EXPECT_EQ(Stored("user.password"), text + "|blob");
    auto loaded = Reloaded();
    EXPECT_EQ(loaded->UserPassword(), text);
    EXPECT_EQ(loaded->LimitedPassword(), text);
    EXPECT_EQ(loaded->Email().AuthPass(), text);
    EXPECT_EQ(loaded->Email().ServName(), text);
    EXPECT_EQ(loaded->RecvLabel(), text);
  }
}

TEST_F(CoreSettingsTest, RowsWrittenAsPlainTextOrNumbersStillLoad) {
  // The forms older versions left: texts bound as text, so the column's affinity made numbers
  // of some of them.
  Exec("INSERT INTO CONFIG VALUES ('user.password', 'plain'), ('limited.password', '0123'), "
       "('label.send', '2.50'), ('queue.maxsize', '750'), ('queue.dontqueueack', '0'), ('filter.count', '1'), "
       "('filter.item.0', '192.0.2.0-192.0.2.255'), ('rate.display', 1)");
  // The conversion took place at the insert, so Load cannot restore the lost characters: '0123' is
  // already 123 and '2.50' is already 2.5. It must still read text and numbers alike, whichever of
  // them a row holds.
  Settings->Load();
  EXPECT_EQ(Settings->UserPassword(), "plain");
  EXPECT_EQ(Settings->LimitedPassword(), "123");  // what the column kept of it
  EXPECT_EQ(Settings->SendLabel(), "2.5");
  EXPECT_EQ(Settings->MaxQueueSize(), 750);
  EXPECT_FALSE(Settings->DontQueueACK());
  EXPECT_EQ(Settings->RateDisplay(), Common::TRateDisplay::rdBitsPerSec);
  EXPECT_THAT(FilterTexts(*Settings), ElementsAre("192.0.2.0-192.0.2.255"));
}

TEST_F(CoreSettingsTest, EmptyTextsAndListsFallBackToTheirDefaults) {
  Settings->SetRecvLabel("");
  Settings->FilterList().Clear();
  Settings->Save();
  // The empty label is stored as NULL and the empty list as a count of zero. Load takes both as
  // not set, so neither an empty label nor an empty range list lasts beyond the next load;
  // switching the filter off is a matter of filter.enabled.
  EXPECT_EQ(Stored("label.recv"), "~|null");
  EXPECT_EQ(Stored("filter.count"), "0|integer");
  auto loaded = Reloaded();
  EXPECT_EQ(loaded->RecvLabel(), "Received");
  EXPECT_EQ(FilterTexts(*loaded).size(), 6u);
}

TEST_F(CoreSettingsTest, AShrunkenFilterListLeavesItsOldKeysUnread) {
  Settings->Load();  // six ranges
  Settings->Save();
  Settings->FilterList().Clear();
  Settings->FilterList().AddUnique("192.0.2.0-192.0.2.255");
  Settings->Save();
  // Save writes the keys it needs and deletes none, so the items from the longer list stay in the
  // table. Load reads only as many as filter.count says, here one, which makes the count and not
  // the presence of keys decide the length.
  EXPECT_EQ(Stored("filter.item.5"), "fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff|blob");
  EXPECT_THAT(FilterTexts(*Reloaded()), ElementsAre("192.0.2.0-192.0.2.255"));
}

TEST_F(CoreSettingsTest, StoredFilterItemsAreAddedOnlyOnce) {
  Exec("INSERT INTO CONFIG VALUES ('filter.count', 3), ('filter.item.0', '192.0.2.0-192.0.2.255'), "
       "('filter.item.1', '192.0.2.0-192.0.2.255'), ('filter.item.2', '198.51.100.0-198.51.100.255')");
  Settings->Load();
  // Three items are stored and two arrive: the second equals the first and is dropped, while the
  // order of the others is kept.
  EXPECT_THAT(FilterTexts(*Settings), ElementsAre("192.0.2.0-192.0.2.255", "198.51.100.0-198.51.100.255"));
}

TEST_F(CoreSettingsTest, PageTextsOfOlderVersionsAreKeptUntilTheFirstSave) {
  Exec("INSERT INTO CONFIG VALUES ('webinfo.header', '<p>Firma</p>'), ('webinfo.footer', '<p>Ende</p>')");
  Settings->Load();
  auto header = Lines(TCoreSettings::DefaultWebPageHeader());
  // Without a webpage.header row, the header is the default page head followed by the text from
  // webinfo.header. The footer puts the webinfo text first and the closing tags after it, so both
  // custom texts land inside the page body.
  header.push_back("<p>Firma</p>");
  EXPECT_THAT(Settings->WebPageHeader(), ElementsAreArray(header));
  EXPECT_THAT(Settings->WebPageFooter(),
              ElementsAre("<p>Ende</p>", "<!-- Insert your custom footer here -->", "</body>", "</html>"));

  Settings->WebPageHeader() = {"new"};
  Settings->Save();
  // Changing the webinfo row after the save shows that it is no longer consulted: once
  // webpage.header exists, that row alone gives the header. The storage class checked last would
  // be blob if Save had written the webinfo key.
  Exec("UPDATE CONFIG SET PARAM_VALUE = 'changed' WHERE PARAM_NAME = 'webinfo.header'");
  EXPECT_THAT(Reloaded()->WebPageHeader(), ElementsAre("new"));
  EXPECT_EQ(Stored("webinfo.header"), "changed|text");  // never written
}

// An enumeration written by hand or by another version must not keep the engine from starting.
TEST_F(CoreSettingsTest, AStoredEnumerationOutOfRangeIsLoggedAndItsDefaultUsed) {
  // Each row is bad in its own way: above the last member, negative, or too wide for 32 bits. The
  // message is matched as a part, so some cases leave out its end, which names the default.
  struct Case {
    const char* row;
    const char* message;
    std::function<bool(const TCoreSettings&)> holdsDefault;
  } cases[] = {
      {"('rate.format', 9)", "9 is not a valid value of rate.format; the default 0 is used instead",
       [](const TCoreSettings& s) { return s.RateFormat() == Common::TValueFormat::vfAuto; }},
      {"('db.keeprecords', -1)", "-1 is not a valid value of db.keeprecords; the default 3 is used instead",
       [](const TCoreSettings& s) { return s.DBKeepRecords() == TDBKeepRecords::krSixMonths; }},
      // Wider than 32 bits: not taken for its low bits (which would be 0, a valid member).
      {"('db.keeprecords', 4294967296)", "4294967296 is not a valid value of db.keeprecords",
       [](const TCoreSettings& s) { return s.DBKeepRecords() == TDBKeepRecords::krSixMonths; }},
      {"('email.conn.type', 3)", "3 is not a valid value of email.conn.type",
       [](const TCoreSettings& s) { return s.Email().ConnType() == TEmailSettings::TConnType::ctRegular; }},
      {"('email.auth.type', -5)", "-5 is not a valid value of email.auth.type",
       [](const TCoreSettings& s) { return s.Email().AuthType() == TEmailSettings::TAuthType::atNone; }},
      {"('rate.display', 2)", "2 is not a valid value of rate.display",
       [](const TCoreSettings& s) { return s.RateDisplay() == Common::TRateDisplay::rdBytesPerSec; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // The log is emptied too, so that Events below holds exactly the one message of this case.
    Exec("DELETE FROM CONFIG; DELETE FROM EVENT");
    // A good key beside the bad one still loads.
    Exec(std::string("INSERT INTO CONFIG VALUES ('queue.maxsize', 900), ") + c.row);
    // A new object for each case, so that no value loaded by an earlier case can pass for the
    // default.
    TCoreSettings settings(&Data.DB(), &Log->Logger());
    EXPECT_EQ(ErrorOf([&] { settings.Load(); }), "(no error)");
    EXPECT_TRUE(c.holdsDefault(settings));
    EXPECT_EQ(settings.MaxQueueSize(), 900);
    EXPECT_THAT(Events(), ElementsAre(testing::HasSubstr(c.message)));
  }
  // The next save replaces the value with the one in force.
  Settings->Load();
  // The table still holds the last case's rate.display of 2. Load replaced it in memory by the
  // default 0, and Save now writes that 0 over it, so the same warning does not return at the next
  // start.
  Settings->Save();
  EXPECT_EQ(Stored("rate.display"), "0|integer");
}

TEST_F(CoreSettingsTest, StoredValuesThatFitNoSettingRaiseAClearError) {
  // Unlike an enumeration out of range, these values stop Load with an exception. In the last case
  // the count promises two ranges but only item 0 exists; the missing one is not skipped, it fails
  // as an address that cannot be parsed.
  struct Case {
    const char* row;
    const char* message;
  } cases[] = {
      {"('dpi.inactive', '7,x')", "'x' is not a valid integer value"},
      {"('filter.count', 1), ('filter.item.0', 'nonsense')", "nonsense"},
      {"('filter.count', 2), ('filter.item.0', '192.0.2.0-192.0.2.255')", "Unrecoginised IP address format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    Exec("DELETE FROM CONFIG");
    Exec(std::string("INSERT INTO CONFIG VALUES ") + c.row);
    TCoreSettings settings(&Data.DB(), &Log->Logger());
    EXPECT_THAT(ErrorOf<General::EConvertError>([&] { settings.Load(); }), testing::HasSubstr(c.message));
  }
}

TEST_F(CoreSettingsTest, ADatabaseErrorReachesTheCaller) {
  // ABORT undoes only the refused statement. The keys are written one after another, so those
  // before queue.maxsize remain and a failed save leaves a mix of new and previous values in the
  // table.
  Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON CONFIG WHEN NEW.PARAM_NAME = 'queue.maxsize' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(Settings->Save(), General::ESQLiteException);
  // What came before the failing key stays written.
  EXPECT_EQ(Stored("dates.month.begins"), "1|integer");
  EXPECT_EQ(Stored("queue.maxsize"), "(none)");

  CloseDatabase();
  // CloseDatabase has replaced the object by one without a database. Load reports that as a
  // database error and does not quietly fall back to the defaults.
  EXPECT_THROW(Settings->Load(), General::ESQLiteException);
}

TEST_F(CoreSettingsTest, SingleKeysReadAndWriteOutsideLoadAndSave) {
  // The type of the argument picks how a value is stored, and the type of the default picks how it
  // is read. "007" must stay text, and 1 << 40 does not fit 32 bits, so any narrowing on the way
  // would lose it. 2.5 is exact in binary, which permits the plain comparison.
  Settings->WriteValue("x.text", "007");
  Settings->WriteValue("x.int", 7);
  Settings->WriteValue("x.big", int64_t{1} << 40);
  Settings->WriteValue("x.float", 2.5);
  Settings->WriteValue("x.bool", true);
  EXPECT_EQ(Settings->ReadValue("x.text", ""), "007");
  EXPECT_EQ(Settings->ReadValue("x.int", 0), 7);
  EXPECT_EQ(Settings->ReadValue("x.big", int64_t{0}), int64_t{1} << 40);
  EXPECT_EQ(Settings->ReadValue("x.float", 0.0), 2.5);
  EXPECT_TRUE(Settings->ReadValue("x.bool", false));
  EXPECT_EQ(Settings->ReadValue("x.missing", "dflt"), "dflt");
  EXPECT_EQ(Settings->ReadValue("x.missing", -4), -4);
}

// ---- apply ----

class CoreSettingsApplyTest : public CoreSettingsTest {
protected:
  void SetUp() override {
    CoreSettingsTest::SetUp();
    ASSERT_TRUE(Driver.OpenFilterDriver());
    Web.Settings = Settings.get();
    // Starts from the links the base fixture set, so its empty SetDPIProtocols stays in place
    // while the three fakes are added.
    TCoreSettingsLinks links = Settings->Links();
    links.Driver = &Driver;
    links.WebInfoServer = &Web;
    links.Mailer = &Mailer;
    Settings->SetLinks(links);
  }

  Platform::MemoryDriver Driver;
  TFakeWebServer Web;
  TFakeMailer Mailer;
};

TEST_F(CoreSettingsApplyTest, TheLocalNetworkFilterReachesTheDriver) {
  Settings->Load();
  // Loading applies the settings as well, but the filter is off by default, so the driver gets no
  // table.
  EXPECT_FALSE(Driver.PacketFilterTable().has_value());

  Settings->SetFilterUsed(true);
  Settings->FilterList().Clear();
  Settings->FilterList().AddUnique("192.168.0.0-192.168.255.255");
  Settings->FilterList().AddUnique("fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  Settings->Save();
  auto table = Driver.PacketFilterTable();
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->Ranges.size(), 2u);

  const auto& v4 = table->Ranges[0];
  EXPECT_EQ(v4.Family, Platform::TFilterFamily::IPv4);
  // An IPv4 address takes the first four of the sixteen bytes, most significant first, and the
  // rest are zero. Leftover bytes there would make equal ranges look different.
  EXPECT_THAT(std::vector<uint8_t>(v4.First, v4.First + 16), ElementsAre(192, 168, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(std::vector<uint8_t>(v4.Last, v4.Last + 4), ElementsAre(192, 168, 255, 255));
  const auto& v6 = table->Ranges[1];
  EXPECT_EQ(v6.Family, Platform::TFilterFamily::IPv6);
  uint8_t first[16], last[16];
  // The expected bytes come from inet_pton, which writes all sixteen in network order, so the
  // comparison does not depend on the project's own address parser.
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::", first), 1);
  ASSERT_EQ(inet_pton(AF_INET6, "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", last), 1);
  EXPECT_EQ(std::vector<uint8_t>(v6.First, v6.First + 16), std::vector<uint8_t>(first, first + 16));
  EXPECT_EQ(std::vector<uint8_t>(v6.Last, v6.Last + 16), std::vector<uint8_t>(last, last + 16));

  Settings->SetFilterUsed(false);
  Settings->Save();
  // Switching the filter off removes the table from the driver altogether; an empty table left
  // behind would not pass here.
  EXPECT_FALSE(Driver.PacketFilterTable().has_value());
}

TEST_F(CoreSettingsApplyTest, DriverFailuresAreLoggedAndDoNotFailTheSave) {
  // Save sets the table when the filter is on and resets it when it is off, so both calls must
  // fail for each of the two saves below to log its own message.
  Driver.SetFailing(Platform::TDriverCall::SetPacketFilterTable, true);
  Driver.SetFailing(Platform::TDriverCall::ResetPacketFilterTable, true);
  Settings->SetFilterUsed(true);
  EXPECT_NO_THROW(Settings->Save());
  Settings->SetFilterUsed(false);
  EXPECT_NO_THROW(Settings->Save());
  EXPECT_THAT(Events(), ElementsAre("Unable to setup LAN filter", "Unable to remove LAN filter"));
}

TEST_F(CoreSettingsApplyTest, TheWebServerRestartsOnlyWhenItsStateOrPortChanges) {
  // Each row gives the server's state, then the settings to save and the calls expected. Nothing
  // happens while both the wish to listen and the port agree with the server. Otherwise it is
  // stopped, given the port and started only if enabled: moving from 80 to 8080 while disabled
  // gives Stop and SetPort 8080 but no Start.
  struct Case {
    const char* what;
    bool listening;
    uint16_t port;
    bool enable;
    uint16_t newPort;
    std::vector<std::string> calls;
    bool listeningAfter;
  } cases[] = {
      {"stays stopped", false, 80, false, 80, {}, false},
      {"stays running", true, 80, true, 80, {}, true},
      {"enabled", false, 80, true, 80, {"Stop", "SetPort 80", "Start"}, true},
      {"disabled", true, 80, false, 80, {"Stop", "SetPort 80"}, false},
      {"port moved while running", true, 80, true, 8080, {"Stop", "SetPort 8080", "Start"}, true},
      {"port moved while disabled", false, 80, false, 8080, {"Stop", "SetPort 8080"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written straight into the fake, so the calls compared below come from this case's save
    // alone.
    Web.FListening = c.listening;
    Web.FPort = c.port;
    Web.Calls.clear();
    Settings->SetEnableWebInfo(c.enable);
    Settings->SetWebInfoPortNo(c.newPort);
    Settings->Save();
    EXPECT_EQ(Web.Calls, c.calls);
    EXPECT_EQ(Web.FListening, c.listeningAfter);
  }
}

TEST_F(CoreSettingsApplyTest, AWebServerErrorIsLoggedAndTheMailerStillGetsItsSettings) {
  Web.StartError = "Address already in use";
  Settings->SetEnableWebInfo(true);
  Settings->Email().SetServName("mail.example.org");
  EXPECT_NO_THROW(Settings->Save());
  EXPECT_THAT(Events(), ElementsAre("Web-info error: Address already in use"));
  // The failing start comes first and must not cut the apply short, or a port in use would leave
  // the mailer with outdated settings.
  EXPECT_EQ(Mailer.Calls, 1);
  EXPECT_EQ(Mailer.Received.ServName(), "mail.example.org");
}

TEST_F(CoreSettingsApplyTest, TheMailerGetsACopyOfTheMailSettings) {
  Settings->Load();
  // Load pushes the mail settings just as Save does, which is why the save below brings the count
  // to two.
  EXPECT_EQ(Mailer.Calls, 1);
  Settings->Email().SetEnabled(true);
  Settings->Email().SetAuthPass("0123");
  Settings->Save();
  EXPECT_EQ(Mailer.Calls, 2);
  EXPECT_TRUE(Mailer.Received.Enabled());
  EXPECT_EQ(Mailer.Received.AuthPass(), "0123");
  Settings->Email().SetAuthPass("changed later");
  // A change that is not saved is not pushed, so the mailer still holds the password from the last
  // save.
  EXPECT_EQ(Mailer.Received.AuthPass(), "0123");
}

// The web server's connection threads take the settings lock: a restart made while it is held
// would wait for threads that wait for the restarting thread.
TEST_F(CoreSettingsApplyTest, ServersAreRestartedOnlyAfterTheSettingsLockIsReleased) {
  Settings->SetEnableWebInfo(true);
  Settings->Lock();
  // The lock can be taken again by the thread that holds it. Two holds show that the push waits
  // for the outermost release and not for the first Unlock.
  Settings->Lock();
  Settings->Save();
  Settings->Load();
  EXPECT_TRUE(Web.Calls.empty());
  EXPECT_EQ(Mailer.Calls, 0);
  Settings->Unlock();
  EXPECT_TRUE(Web.Calls.empty()) << "still held once";
  Settings->Unlock();
  EXPECT_THAT(Web.Calls, ElementsAre("Stop", "SetPort 80", "Start"));
  // Save and Load each asked for a push while the lock was held. Only the wish is remembered, so
  // the final release does the work once, with the values then in force.
  EXPECT_EQ(Mailer.Calls, 1) << "the two applies were pushed once";
  EXPECT_FALSE(Web.CalledUnderLock);

  // Without a hold of the caller's, the push follows the save at once, also outside the lock.
  Settings->SetWebInfoPortNo(81);
  Settings->Save();
  EXPECT_THAT(Web.Calls, ElementsAre("Stop", "SetPort 80", "Start", "Stop", "SetPort 81", "Start"));
  EXPECT_FALSE(Web.CalledUnderLock);
}

// ---- inspection protocols ----

TEST_F(CoreSettingsTest, TheDetectedProtocolsFollowTheRulesCategoriesLessTheSwitchedOffOnes) {
  const auto& groups = Common::DPIGroupList();
  const Common::TDPIGroup& a = groups[0];
  const Common::TDPIGroup& b = groups[1];
  // Two protocols of the first category that the second one does not hold.
  std::vector<size_t> onlyA;
  // Stops at the second match. Both categories are switched on later, and a protocol they share
  // would prove nothing about the first one being added.
  for (size_t n = 0; n < TCoreSettings::DPIProtocolCount && onlyA.size() < 2; ++n)
    if (a.protocols[n] && !b.protocols[n]) onlyA.push_back(n);
  ASSERT_EQ(onlyA.size(), 2u);

  uint32_t mask = 0;
  std::vector<TCoreSettings::TDPIProtocolSet> handed;
  TCoreSettingsLinks links;
  links.RuleDPIMask = [&] { return mask; };
  // Each set is copied into the list, so its length counts the handovers and earlier sets stay
  // available for comparison.
  links.SetDPIProtocols = [&](const TCoreSettings::TDPIProtocolSet& set) { handed.push_back(set); };
  Settings->SetLinks(links);

  // The mask is still zero, so the result equals the empty set the object starts with, and the
  // receiver is called only for a set that differs from the previous one.
  Settings->UpdateDPIProtocols();
  EXPECT_TRUE(handed.empty()) << "no category in use: the set stays empty";

  // The highest bit belongs to no category. The exact comparison below shows that it adds no
  // protocol and that each protocol of the first category is present.
  mask = a.mask | 0x80000000u;  // a bit no category has is ignored
  Settings->UpdateDPIProtocols();
  ASSERT_EQ(handed.size(), 1u);
  for (size_t n = 0; n < TCoreSettings::DPIProtocolCount; ++n) EXPECT_EQ(handed[0][n], a.protocols[n]) << n;
  Settings->UpdateDPIProtocols();
  EXPECT_EQ(handed.size(), 1u) << "unchanged sets are not handed over again";

  // Switching a protocol off affects nothing by itself; it is subtracted when the set is next
  // worked out. Changing the mask and the exclusions together still leads to one handover.
  Settings->SetDPIOffString(std::to_string(onlyA[0]));
  mask = a.mask | b.mask;
  Settings->UpdateDPIProtocols();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_FALSE(handed[1][onlyA[0]]);
  // The other protocol found only in the first category remains, so the exclusion removes a single
  // number and not the whole category.
  EXPECT_TRUE(handed[1][onlyA[1]]);
  for (size_t n = 0; n < TCoreSettings::DPIProtocolCount; ++n) {
    if (b.protocols[n] && n != onlyA[0]) {
      EXPECT_TRUE(handed[1][n]) << n;
    }
  }
  EXPECT_EQ(Settings->DPIProtocols(), handed[1]);
}

// ---- maintenance ----

class CoreSettingsMaintenanceTest : public CoreSettingsTest {
protected:
  void SetUp() override {
    CoreSettingsTest::SetUp();
    TCoreSettingsLinks links;
    links.SetDPIProtocols = nullptr;
    links.GroupList = &Groups;
    links.ReloadRuleStreams = [this] { Hooks.push_back("streams"); };
    links.ReloadQuotaBoosts = [this] { Hooks.push_back("boosts"); };
    links.ApplyQuotas = [this] {
      // Records whether the settings lock was held, so the plain "quotas" the tests expect also
      // shows that the quotas are applied after its release.
      Hooks.push_back(Settings->HeldByCurrentThread() ? "quotas under lock" : "quotas");
    };
    Settings->SetLinks(links);
    // The stream and boost rows that the helpers insert refer to rule 1 and quota 1, so those have
    // to be there first.
    Exec("INSERT INTO RULE (ID, NAME, POS, DIRECTION, PROTOCOL, RATE_TYPE, RATE_IN, RATE_OUT, MAPPING_PORT_TYPE, "
         "ADAPTER_ID, SRC_ADDR_TYPE, DST_ADDR_TYPE, SRC_PORT_TYPE, DST_PORT_TYPE, TRACKING, TIME_PENALTY_THRESHOLD, "
         "TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION, CONN_PENALTY_THRESHOLD, "
         "CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, MATCH_IPHEAD_TYPE) "
         "VALUES (1, 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
    Exec("INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
         "THRESHOLD_IN, THRESHOLD_OUT, PERIOD, COUNT_METHOD) VALUES (1, 'q', 0, 0, 0, 0, 0, 0, 0, 0)");
  }

  // A stream of rule 1.
  void AddStream(int id, int addrType, const std::string& value) {
    Exec("INSERT INTO STREAM VALUES (" + std::to_string(id) + ", 1, " + std::to_string(addrType) + ", '" + value + "')");
  }
  // Usage rows of the stream on the day, one hour and the day's sum.
  void AddUsage(int stream, const std::string& day) {
    Exec("INSERT INTO HOUR_USAGE VALUES (" + std::to_string(stream) + ", '" + day + "', 5, 1, 2)");
    Exec("INSERT INTO DAY_USAGE VALUES (" + std::to_string(stream) + ", '" + day + "', 1, 2)");
  }
  void AddBoost(const std::string& effective) {
    Exec("INSERT INTO QUOTA_BOOST VALUES (1, 1, 1, 1, '" + effective + "', NULL)");
  }
  void AddEvent(const std::string& time) {
    // The fixed text makes Events skip these rows and lets the retention test select them again.
    Exec("INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES ('old', '" + time + "', 2)");
  }

  TFakeGroupList Groups;
  std::vector<std::string> Hooks;
};

TEST_F(CoreSettingsMaintenanceTest, EachRetentionDeletesTheRowsBeforeItsFirstDayAndNothingElse) {
  // The first day kept is today minus the period, whatever the time of day, hence the cases one
  // second past and one second before midnight. Months and years go by the calendar, and a day the
  // target month lacks becomes its last one: 31 March less one month is 29 February 2024, and 29
  // February 2024 less one year is 28 February 2023.
  struct Case {
    TDBKeepRecords keep;
    General::TDateTime now;
    const char* lastDeleted;  // the day before the first day kept
    const char* firstKept;
  } cases[] = {
      {TDBKeepRecords::krOneDay, General::EncodeDateTime(2024, 3, 10, 0, 0, 1), "2024-03-08", "2024-03-09"},
      {TDBKeepRecords::krOneWeek, General::EncodeDateTime(2024, 3, 10, 23, 59, 59), "2024-03-02", "2024-03-03"},
      {TDBKeepRecords::krOneMonth, General::EncodeDateTime(2024, 3, 10, 12, 0, 0), "2024-02-09", "2024-02-10"},
      {TDBKeepRecords::krOneMonth, General::EncodeDateTime(2024, 3, 31, 12, 0, 0), "2024-02-28", "2024-02-29"},
      {TDBKeepRecords::krThreeMonths, General::EncodeDateTime(2024, 1, 15, 12, 0, 0), "2023-10-14", "2023-10-15"},
      {TDBKeepRecords::krSixMonths, General::EncodeDateTime(2024, 8, 31, 12, 0, 0), "2024-02-28", "2024-02-29"},
      {TDBKeepRecords::krOneYear, General::EncodeDateTime(2024, 2, 29, 12, 0, 0), "2023-02-27", "2023-02-28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("keep ") + std::to_string(static_cast<int>(c.keep)) + " until " + c.firstKept);
    // The usage tables are not named here; expecting a single usage row in each case relies on
    // usage going away together with its stream.
    Exec("DELETE FROM STREAM; DELETE FROM QUOTA_BOOST; DELETE FROM EVENT");
    Hooks.clear();
    Clock.Value = c.now;
    const std::string deleted = c.lastDeleted, kept = c.firstKept;
    AddStream(1, 0, "192.0.2.1");  // usage on both sides of the boundary
    AddUsage(1, deleted);
    AddUsage(1, kept);
    AddStream(2, 0, "192.0.2.2");  // only old usage: goes with it
    AddUsage(2, deleted);
    AddStream(3, 0, "192.0.2.3");  // never used: goes as well, since usage was deleted
    // The last second before the boundary and, in the next call, the first second after it: a
    // comparison off by one in either direction deletes or keeps the wrong row.
    AddBoost(deleted + " 23:59:59");
    AddBoost(kept + " 00:00:00");
    AddEvent(deleted + " 23:59:59");
    AddEvent(kept + " 00:00:00");
    Settings->SetDBKeepRecords(c.keep);

    Settings->MaintainDatabase();

    EXPECT_THAT(Rows("SELECT STREAM_ID, DAY FROM HOUR_USAGE"), ElementsAre("1|" + kept));
    EXPECT_THAT(Rows("SELECT STREAM_ID, DAY FROM DAY_USAGE"), ElementsAre("1|" + kept));
    EXPECT_THAT(Rows("SELECT ID FROM STREAM"), ElementsAre("1"));
    EXPECT_THAT(Rows("SELECT EFFECTIVE FROM QUOTA_BOOST"), ElementsAre(kept + " 00:00:00"));
    // Restricted to the planted rows, because the maintenance message is itself stored in EVENT.
    EXPECT_THAT(Rows("SELECT MESSAGE_TIME FROM EVENT WHERE MESSAGE_TEXT = 'old'"), ElementsAre(kept + " 00:00:00"));
    // Two hour rows, two day rows, two streams, one boost and one event.
    EXPECT_THAT(Events(), ElementsAre("Database maintenance complete (8 records deleted)"));
    // The quotas come last, when the streams and boosts they are worked out from have been
    // reloaded.
    EXPECT_THAT(Hooks, ElementsAre("streams", "boosts", "quotas"));
  }
}

TEST_F(CoreSettingsMaintenanceTest, KeepingEverythingDeletesAndLogsNothing) {
  AddStream(1, 0, "192.0.2.1");
  AddUsage(1, "1999-01-01");
  AddStream(2, 0, "192.0.2.2");
  AddBoost("1999-01-01 00:00:00");
  AddEvent("1999-01-01 00:00:00");
  Exec("INSERT INTO ADDR_GROUP (ID, NAME, CLEANUP_ENABLED) VALUES (1, 'g', 1)");
  Exec("INSERT INTO ADDR_GROUP_ENTRY VALUES (2, '198.51.100.1', 0, NULL, 1)");
  Groups.IDs = {1};
  // Everything above would go under another retention: old usage, an unused stream, an old boost
  // and event, and an unused entry in a group marked for cleanup. This value skips the group
  // cleanup too, so the group list is not reloaded either.
  Settings->SetDBKeepRecords(TDBKeepRecords::krIndefinitely);

  Settings->MaintainDatabase();

  EXPECT_EQ(Rows("SELECT COUNT(*) FROM HOUR_USAGE")[0], "1");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM STREAM")[0], "2");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM QUOTA_BOOST")[0], "1");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM EVENT")[0], "1");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM ADDR_GROUP_ENTRY")[0], "1");
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Hooks.empty());
  EXPECT_EQ(Groups.Loads, 0);
}

TEST_F(CoreSettingsMaintenanceTest, UnusedStreamsStayWhenNoUsageWasDeleted) {
  AddStream(1, 0, "192.0.2.1");
  AddUsage(1, "2024-03-10");
  AddStream(2, 0, "192.0.2.2");
  // The only old record. Removing unused streams depends on usage having been deleted, so stream 2
  // stays although nothing refers to it, and the count in the log is 1.
  AddEvent("2020-01-01 00:00:00");
  Settings->SetDBKeepRecords(TDBKeepRecords::krOneWeek);

  Settings->MaintainDatabase();

  EXPECT_THAT(Rows("SELECT ID FROM STREAM ORDER BY ID"), ElementsAre("1", "2"));
  EXPECT_THAT(Events(), ElementsAre("Database maintenance complete (1 records deleted)"));
  // The streams and boosts are reloaded only for deletions made before the events.
  EXPECT_THAT(Hooks, ElementsAre("quotas"));
}

TEST_F(CoreSettingsMaintenanceTest, NothingOldMeansNoLogAndNoReloads) {
  AddStream(1, 0, "192.0.2.1");
  AddUsage(1, "2024-03-10");
  Settings->SetDBKeepRecords(TDBKeepRecords::krOneDay);
  Settings->MaintainDatabase();
  EXPECT_TRUE(Events().empty());
  // With nothing deleted, even the quotas are left alone, unlike in the case where only an event
  // was removed.
  EXPECT_TRUE(Hooks.empty());
}

TEST_F(CoreSettingsMaintenanceTest, GroupsThatAskForItLoseTheEntriesNoStreamUses) {
  AddStream(1, 1, "00AABBCCDDEE");  // a MAC stream
  AddStream(2, 0, "198.51.100.1");  // IP streams
  AddStream(3, 0, "2001:db8::1");
  // All usage is from today, so no stream is deleted and the entries are checked against all
  // three.
  AddUsage(1, "2024-03-10");
  AddUsage(2, "2024-03-10");
  AddUsage(3, "2024-03-10");
  Exec("INSERT INTO ADDR_GROUP (ID, NAME, CLEANUP_ENABLED) VALUES (1, 'cleaned', 1), (2, 'kept', 0)");
  // Both groups get the same nine entries, so any difference afterwards comes from the group and
  // not from the data.
  for (int group : {1, 2}) {
    const std::string g = std::to_string(group);
    Exec("INSERT INTO ADDR_GROUP_ENTRY VALUES "
         "(6, '00AABBCCDDEE', 0, 'used MAC', " + g + "), "
         "(6, '001122334455', 0, 'unused MAC', " + g + "), "
         "(2, '198.51.100.1', 0, 'used IPv4', " + g + "), "
         "(2, '198.51.100.2', 0, 'unused IPv4', " + g + "), "
         "(2, '00AABBCCDDEE', 0, 'IPv4 entry, MAC stream', " + g + "), "
         "(3, '2001:db8::1', 0, 'used IPv6', " + g + "), "
         "(3, '2001:db8::2', 0, 'unused IPv6', " + g + "), "
         "(4, '198.51.100.0,198.51.100.9', 0, 'range', " + g + "), "
         "(8, 'example.org', 0, 'name', " + g + ")");
  }
  // The fake offers only group 1 for cleanup, in line with the CLEANUP_ENABLED values inserted
  // above.
  Groups.IDs = {1};
  Settings->SetDBKeepRecords(TDBKeepRecords::krOneWeek);

  Settings->MaintainDatabase();

  // Four of the nine are gone: the unused MAC, IPv4 and IPv6 entries and the IPv4 entry whose
  // value matches only a MAC stream, as a match needs the same kind of address. Ranges and names
  // stay, since they cannot be compared with a single stream address.
  EXPECT_THAT(Rows("SELECT COMMENT FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = 1 ORDER BY rowid"),
              ElementsAre("used MAC", "used IPv4", "used IPv6", "range", "name"));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = 2")[0], "9");
  EXPECT_EQ(Groups.Loads, 1);
  // Back at zero, so every Lock on the group list was followed by its Unlock.
  EXPECT_EQ(Groups.Depth, 0);
  // Group entries are not counted as deleted records, nor do they reload streams.
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Hooks.empty());

  Settings->MaintainDatabase();
  // The second run finds no entry left to delete, and the reload depends on a deletion, so the
  // count does not move.
  EXPECT_EQ(Groups.Loads, 1) << "nothing deleted, nothing reloaded";
}

// ---- run-time values ----

TEST_F(CoreSettingsTest, RunTimeValuesComeFromTheDatabaseAndTheProgram) {
  EXPECT_EQ(Settings->GetRunTimeDBPath(), Platform::DatabaseFileName());
  // Read from the file system for comparison, so the reported size must be that of the database
  // file at this moment.
  EXPECT_EQ(Settings->GetRunTimeDBSize(), std::filesystem::file_size(Platform::DatabaseFileName()));
  EXPECT_EQ(Settings->GetVersionString(), Common::GetFileVersionString());
  // The engine's own values win over whatever a record brought along.
  Settings->SetRunTimeDBPath("elsewhere");
  // The setter exists for records that arrive from elsewhere; with a database open, the getter
  // answers from the platform's path and ignores what was set.
  EXPECT_EQ(Settings->GetRunTimeDBPath(), Platform::DatabaseFileName());

  CloseDatabase();
  // Without a database there is no path or size to report, and asking must give empty values
  // instead of raising.
  EXPECT_EQ(Settings->GetRunTimeDBPath(), "");
  EXPECT_EQ(Settings->GetRunTimeDBSize(), 0u);
}
