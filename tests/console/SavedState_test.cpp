/*
 * Checks that window, host, colour, column and password settings survive the trip between
 * TSavedState and an INI file, and that odd or missing values turn into defaults. The fixture
 * gives each test a temporary folder that holds both the INI file and the password key. Load and
 * Save each open the file afresh, so state passes between them through the file and not through a
 * shared QSettings object. A test that needs different file contents calls NewFile or WriteIni
 * first and then loads or saves. Stored reads the raw value, which lets a test pin the file format
 * separately from what Load makes of it.
 */
#include "console/SavedState.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QSettings>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "console/Secret.h"
#include "support/TempDir.h"

using namespace GUI;
using TestSupport::TempDir;

namespace {

// The rule tree's columns as declared.
std::vector<TDeclaredColumn> DeclaredColumns() {
  // These widths are at a pixel scale of 1. Load multiplies them by its scale when the file holds
  // no usable width.
  const struct {
    const char* caption;
    int width;
  } declared[] = {
      {"Rule Name", 150}, {"Direction", 60},    {"Rate Limit", 100},       {"Protocol", 80},      {"Source", 120},
      {"Destination", 120}, {"Interface", 80},  {"Received", 80},          {"Sent", 80},          {"Total", 80},
      {"Throughput", 100}, {"Quota Usage", 50}, {"Extra Conditions", 50},  {"DPI Matching", 50},  {"Penalties", 50},
      {"Last Active", 50}, {"User Info", 50},
  };
  std::vector<TDeclaredColumn> columns;
  // The third field is evaluated before the push, so columns.size() is the index of the column
  // being added. Indexes 0 to 11, "Rule Name" to "Quota Usage", are declared visible, and "Extra
  // Conditions" at index 12 is the first hidden one.
  for (const auto& d : declared)
    columns.push_back({QString::fromUtf8(d.caption), d.width, columns.size() < 12});
  return columns;
}

// The member order matters: IniFile is initialised from Dir, so Dir has to be declared before it.
class SavedStateTest : public ::testing::Test {
protected:
  // Points the password key into the temporary folder, so Save neither reads nor creates a key
  // elsewhere. setenv copies the string, so the temporary path may die after the call.
  void SetUp() override { setenv(SecretKeyDirEnvVar, (Dir / "keys").c_str(), 1); }
  // The variable belongs to the whole process and would otherwise outlast the fixture.
  void TearDown() override { unsetenv(SecretKeyDirEnvVar); }

  // Each call opens a new object on the current IniFile. Used as a temporary, it is destroyed at
  // the end of the statement, and that is when QSettings writes out its pending changes; a later
  // call can then read them.
  std::unique_ptr<QSettings> Settings() const {
    return std::make_unique<QSettings>(QString::fromStdString(IniFile), QSettings::IniFormat);
  }
  // Starts over in a file of its own: Qt keeps what it read of a file, and a file rewritten at
  // once with the same size can look unchanged to it.
  void NewFile() { IniFile = Dir / ("Pacewell" + std::to_string(++FFiles) + ".ini"); }
  // The settings file as a user (or an earlier version) left it.
  void WriteIni(const std::string& text) {
    // Moves to an unused path first, which makes this safe to call repeatedly in a loop over
    // cases.
    NewFile();
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // following Load opens the file. Empty text still creates the file.
    std::ofstream(IniFile) << text;
  }

  // The scale affects declared widths that stand in for missing ones. A width found in the file is
  // returned as it was stored.
  TSavedState Load(double pixelScale = 1.0) const { return LoadState(*Settings(), Columns, pixelScale); }
  void Save(const TSavedState& state) const { SaveState(*Settings(), state, Columns); }
  // A value as stored, with nothing of ours between the file and the test.
  QVariant Stored(const QString& key) const { return Settings()->value(key); }

  TempDir Dir{"pw-state"};
  int FFiles = 0;
  std::string IniFile = Dir / "Pacewell.ini";
  // Passed to both SaveState and LoadState, since the keys of the column settings are formed from
  // these captions.
  const std::vector<TDeclaredColumn> Columns = DeclaredColumns();
};

}  // namespace

// The file does not exist here. A scale other than 1 shows which values depend on it: the column
// widths do.
TEST_F(SavedStateTest, AFirstStartTakesTheDefaults) {
  const TSavedState state = Load(1.5);
  EXPECT_EQ(state.RecentHosts, QStringList{"localhost"});
  EXPECT_EQ(state.LastUsedHost, "localhost");
  EXPECT_EQ(state.SavedPassword, "");
  EXPECT_FALSE(state.AutoConnect);
  EXPECT_FALSE(state.Bounds.has_value());
  EXPECT_EQ(state.WindowState, 0);
  EXPECT_EQ(state.RecvColor, 0x00E16941u);
  EXPECT_EQ(state.SendColor, 0x0032CD9Au);
  EXPECT_EQ(state.OneWayColor, 0xFF000008u);
  EXPECT_EQ(state.InactiveColor, 0xFF000011u);
  EXPECT_EQ(state.RuleDoubleClickAction, 0);
  EXPECT_EQ(state.AutoRefreshInterval, 0);
  EXPECT_FALSE(state.LogShowOldestFirst);
  EXPECT_FALSE(state.LogShowErrorsOnly);
  // Stops the test on a wrong count, because the loop below indexes the declared columns with the
  // same i.
  ASSERT_EQ(state.Columns.size(), 17u);
  for (size_t i = 0; i < state.Columns.size(); ++i) {
    SCOPED_TRACE(Columns[i].Caption.toStdString());
    EXPECT_EQ(state.Columns[i].Visible, i < 12);
    // At 1.5 the first column's 150 becomes 225 and the last one's 50 becomes 75.
    EXPECT_EQ(state.Columns[i].Width, qRound(Columns[i].Width * 1.5));
    EXPECT_EQ(state.Columns[i].Position, static_cast<int>(i));
  }
  // Reading writes nothing.
  EXPECT_FALSE(std::filesystem::exists(IniFile));
}

// Most values differ from the defaults, so a setting that was not written or not read back would
// show up as its default.
TEST_F(SavedStateTest, EveryValueComesBackUnderItsName) {
  TSavedState state;
  state.RecentHosts = {"gw.example.org", "192.0.2.1", "localhost"};
  state.LastUsedHost = "192.0.2.1";
  state.AutoConnect = true;
  state.SavedPassword = "s3cret";
  // A negative left edge is a valid position and must not be taken for a missing value.
  state.Bounds = QRect(-20, 40, 1024, 700);
  state.RecvColor = 0x00112233;
  // With its top bit set this does not fit a positive signed 32-bit number, which tests the signed
  // form used in the file.
  state.SendColor = 0xFF000005;
  state.OneWayColor = 0x00FFFFFF;
  state.InactiveColor = 0xFFFFFFFF;
  state.RuleDoubleClickAction = 1;
  state.AutoRefreshInterval = 30;
  state.LogShowOldestFirst = true;
  state.LogShowErrorsOnly = true;
  // Starts from loaded columns so that each declared column has an entry before single ones are
  // changed.
  state.Columns = Load().Columns;
  // The fields are visible, width and position. Columns 2 and 5 trade places, which keeps the
  // positions a permutation of 0 to 16; a duplicate would make Load fall back to the declared
  // order. Column 2 also shows that a hidden column keeps its width.
  state.Columns[2] = {false, 210, 5};
  state.Columns[5] = {true, 33, 2};
  state.Columns[13] = {true, 70, 13};
  Save(state);

  // Loading at another scale than the one used before saving proves that stored widths are not
  // scaled again: 210 must stay 210 and not become 420.
  const TSavedState loaded = Load(2.0);
  EXPECT_EQ(loaded.RecentHosts, state.RecentHosts);
  EXPECT_EQ(loaded.LastUsedHost, state.LastUsedHost);
  EXPECT_EQ(loaded.SavedPassword, "s3cret");
  EXPECT_TRUE(loaded.AutoConnect);
  EXPECT_EQ(loaded.Bounds, state.Bounds);
  EXPECT_EQ(loaded.RecvColor, state.RecvColor);
  EXPECT_EQ(loaded.SendColor, state.SendColor);
  EXPECT_EQ(loaded.OneWayColor, state.OneWayColor);
  EXPECT_EQ(loaded.InactiveColor, state.InactiveColor);
  EXPECT_EQ(loaded.RuleDoubleClickAction, 1);
  EXPECT_EQ(loaded.AutoRefreshInterval, 30);
  EXPECT_TRUE(loaded.LogShowOldestFirst);
  EXPECT_TRUE(loaded.LogShowErrorsOnly);
  ASSERT_EQ(loaded.Columns.size(), state.Columns.size());
  for (size_t i = 0; i < state.Columns.size(); ++i) {
    SCOPED_TRACE(Columns[i].Caption.toStdString());
    EXPECT_EQ(loaded.Columns[i].Visible, state.Columns[i].Visible);
    EXPECT_EQ(loaded.Columns[i].Width, state.Columns[i].Width);
    EXPECT_EQ(loaded.Columns[i].Position, state.Columns[i].Position);
  }

  // The names and forms other versions read: Booleans as "0"/"1", colours as 32-bit numbers, the
  // column keys from the captions without blanks.
  EXPECT_EQ(Stored("Main/AutoConnect").toString(), "1");
  EXPECT_EQ(Stored("Main/LogShowErrorsOnly").toString(), "1");
  // 0xFF000005 is 4278190085 unsigned; less 4294967296 that gives the signed -16777211.
  EXPECT_EQ(Stored("Main/SendColor").toString(), "-16777211");
  EXPECT_EQ(Stored("Main/Left").toString(), "-20");
  EXPECT_EQ(Stored("Main/State").toString(), "0");
  // The list is one string in the file. Had it been stored as a Qt string list, toString() would
  // give an empty string for these three items.
  EXPECT_EQ(Stored("Main/RecentHosts").toString(), "gw.example.org,192.0.2.1,localhost");
  EXPECT_EQ(Stored("Columns/RateLimitState").toString(), "0");
  EXPECT_EQ(Stored("Columns/RateLimitWidth").toString(), "210");
  EXPECT_EQ(Stored("Columns/DPIMatchingPos").toString(), "13");
}

// Each case saves twice into one file: first a normal window at 10,20 with 800x600, then other
// bounds with the state under test. The bounds read back tell whether the second save replaced the
// first ones.
TEST_F(SavedStateTest, OnlyANormalWindowWritesItsBounds) {
  const QRect normal(10, 20, 800, 600);
  const QRect other(0, 0, 1920, 1080);
  // As the cases use them, state 0 is normal, 1 is minimized and 2 is maximized. Load can return 0
  // or 2 here, so a window never reopens minimized.
  struct Case {
    const char* name;
    int stateAtExit;
    int stateRead;
    QRect boundsRead;
  } cases[] = {
      {"normal", 0, 0, other},
      {"maximized keeps the last normal bounds and opens maximized", 2, 2, normal},
      {"minimized opens normal at the last normal bounds", 1, 0, normal},
      {"an unknown state is saved as normal", 7, 0, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new file, the bounds left by the previous case could pass for those of this one.
    NewFile();
    TSavedState state;
    state.Bounds = normal;
    Save(state);
    state.Bounds = other;
    state.WindowState = c.stateAtExit;
    Save(state);
    const TSavedState loaded = Load();
    EXPECT_EQ(loaded.WindowState, c.stateRead);
    EXPECT_EQ(loaded.Bounds, c.boundsRead);
  }
}

TEST_F(SavedStateTest, OddValuesInTheFileTakeTheirDefaults) {
  // Each fragment sets just the keys its check is about; the rest are absent and take their
  // defaults. Bounds are accepted or dropped as a whole, so one bad part of the four discards the
  // other three as well.
  struct Case {
    const char* name;
    const char* ini;
    std::function<void(const TSavedState&)> check;
  } cases[] = {
      {"bounds without a height", "[Main]\nLeft=1\nTop=2\nWidth=300\n",
       [](const TSavedState& s) { EXPECT_FALSE(s.Bounds.has_value()); }},
      {"bounds of no size", "[Main]\nLeft=1\nTop=2\nWidth=0\nHeight=300\n",
       [](const TSavedState& s) { EXPECT_FALSE(s.Bounds.has_value()); }},
      {"bounds that are no numbers", "[Main]\nLeft=a\nTop=2\nWidth=300\nHeight=300\n",
       [](const TSavedState& s) { EXPECT_FALSE(s.Bounds.has_value()); }},
      {"a number beyond 32 bits", "[Main]\nLeft=4294967296\nTop=2\nWidth=300\nHeight=300\n",
       [](const TSavedState& s) { EXPECT_FALSE(s.Bounds.has_value()); }},
      {"Booleans: any other number is true, other text is absent",
       "[Main]\nAutoConnect=5\nLogShowOldestFirst=yes\nLogShowErrorsOnly=-1\n",
       [](const TSavedState& s) {
         EXPECT_TRUE(s.AutoConnect);
         // "yes" is not a number and counts as absent, so the result is the default, which is
         // false.
         EXPECT_FALSE(s.LogShowOldestFirst);
         EXPECT_TRUE(s.LogShowErrorsOnly);
       }},
      {"colours written unsigned, or not numbers", "[Main]\nRecvColor=4278190088\nSendColor=green\n",
       [](const TSavedState& s) {
         // 4278190088 is 0xFF000008 written without a sign. Load therefore has to accept this form
         // as well as the negative one that Save writes.
         EXPECT_EQ(s.RecvColor, 0xFF000008u);
         EXPECT_EQ(s.SendColor, DefaultSendColor);
       }},
      {"a saved minimized state opens normal", "[Main]\nState=1\n",
       [](const TSavedState& s) { EXPECT_EQ(s.WindowState, 0); }},
      {"an unknown state opens normal", "[Main]\nState=3\n",
       [](const TSavedState& s) { EXPECT_EQ(s.WindowState, 0); }},
      {"refresh intervals other than 10, 30 and 60 are off", "[Main]\nAutoRefreshInterval=15\n",
       [](const TSavedState& s) { EXPECT_EQ(s.AutoRefreshInterval, 0); }},
      {"a refresh of a minute", "[Main]\nAutoRefreshInterval=60\n",
       [](const TSavedState& s) { EXPECT_EQ(s.AutoRefreshInterval, 60); }},
      {"an unknown double-click action opens the usage window", "[Main]\nRuleDoubleClickAction=3\n",
       [](const TSavedState& s) { EXPECT_EQ(s.RuleDoubleClickAction, 0); }},
      {"an empty host list stays empty", "[Main]\nRecentHosts=\n",
       [](const TSavedState& s) { EXPECT_TRUE(s.RecentHosts.isEmpty()); }},
      {"hosts listed by hand without quotes", "[Main]\nRecentHosts=a.example, b.example\n",
       [](const TSavedState& s) { EXPECT_EQ(s.RecentHosts, (QStringList{"a.example", "b.example"})); }},
      {"a hidden column's width of 0 is its declared width",
       "[Columns]\nSourceWidth=0\nSourceState=0\nTotalWidth=-5\n",
       [](const TSavedState& s) {
         // Column 4 is "Source" with a declared width of 120. The width is replaced but the hidden
         // state from the file stays, so showing the column later does not give one of no width.
         EXPECT_EQ(s.Columns[4].Width, 120);
         EXPECT_FALSE(s.Columns[4].Visible);
         EXPECT_EQ(s.Columns[9].Width, 80);
       }},
      {"two columns at one position: the declared order",
       "[Columns]\nRuleNamePos=1\nDirectionPos=0\nSourcePos=0\n",
       [](const TSavedState& s) {
         // "Direction" and "Source" both claim position 0. The whole order is reset, not just the
         // two in conflict, so "Rule Name" loses its valid position 1 too.
         for (size_t i = 0; i < s.Columns.size(); ++i) EXPECT_EQ(s.Columns[i].Position, static_cast<int>(i));
       }},
      {"a position past the last column: the declared order", "[Columns]\nRuleNamePos=17\nUserInfoPos=0\n",
       [](const TSavedState& s) { EXPECT_EQ(s.Columns[0].Position, 0); }},
      {"swapped positions are kept", "[Columns]\nRuleNamePos=1\nDirectionPos=0\n",
       [](const TSavedState& s) {
         // The other fifteen columns have no stored position and use their declared one. Together
         // with the swapped pair the positions are still unique, so they are kept.
         EXPECT_EQ(s.Columns[0].Position, 1);
         EXPECT_EQ(s.Columns[1].Position, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.ini);
    const TSavedState state = Load();
    // The checks index the columns directly, up to index 9, so the count has to be right first.
    ASSERT_EQ(state.Columns.size(), Columns.size());
    c.check(state);
  }
}

TEST_F(SavedStateTest, RecentHostsKeepTheirOrder) {
  // The list is not sorted by last use: a known host stays where it is and keeps its stored
  // spelling, while LastUsedHost takes the text as given.
  struct Case {
    const char* name;
    QStringList before;
    QString host;
    QStringList after;
  } cases[] = {
      {"a new host goes first", {"localhost"}, "gw", {"gw", "localhost"}},
      {"a known host keeps its place", {"a", "gw", "b"}, "gw", {"a", "gw", "b"}},
      {"known without regard to case", {"a", "GW.example", "b"}, "gw.EXAMPLE", {"a", "GW.example", "b"}},
      {"into an empty list", {}, "gw", {"gw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSavedState state;
    state.RecentHosts = c.before;
    RememberHost(state, c.host);
    EXPECT_EQ(state.RecentHosts, c.after);
    EXPECT_EQ(state.LastUsedHost, c.host);
  }

  // The 21st distinct host drops the oldest one.
  TSavedState state;
  // The counting below needs an empty start; a host already in the list would take one of the
  // places.
  state.RecentHosts.clear();
  // Each new host goes to the front, so after the loop the list runs from the newest down to
  // host1.
  for (int i = 1; i <= MaxRecentHosts; ++i) RememberHost(state, QString("host%1").arg(i));
  ASSERT_EQ(state.RecentHosts.size(), MaxRecentHosts);
  EXPECT_EQ(state.RecentHosts.last(), "host1");
  RememberHost(state, "host21");
  ASSERT_EQ(state.RecentHosts.size(), MaxRecentHosts);
  EXPECT_EQ(state.RecentHosts.first(), "host21");
  EXPECT_EQ(state.RecentHosts.last(), "host2");
  // A host in the list does not push any out.
  RememberHost(state, "HOST2");
  // The match ignores case, so the entry keeps its old spelling, and LastUsedHost below gets the
  // new one.
  EXPECT_EQ(state.RecentHosts.last(), "host2");
  EXPECT_EQ(state.LastUsedHost, "HOST2");
}

TEST_F(SavedStateTest, HostsWithBlanksCommasAndQuotesSurviveARestart) {
  // An item is quoted when it is empty or holds a blank, tab, comma or double quote, and inner
  // quotes are doubled. So say "hi" ends in three quotes: two for the inner one and one that
  // closes the item. An empty list gives empty text, whereas a single empty item would give a pair
  // of quotes.
  struct Case {
    const char* name;
    QStringList hosts;
    QString text;
  } cases[] = {
      {"plain names", {"localhost", "192.0.2.1:8701", "[2001:db8::1]:8701"},
       "localhost,192.0.2.1:8701,[2001:db8::1]:8701"},
      {"a blank", {"my host", "b"}, "\"my host\",b"},
      {"a comma", {"a,b", "c"}, "\"a,b\",c"},
      {"a double quote", {"say \"hi\"", "x\"y"}, "\"say \"\"hi\"\"\",\"x\"\"y\""},
      {"a tab", {"a\tb"}, "\"a\tb\""},
      {"empty items", {"", "a", ""}, "\"\",a,\"\""},
      {"no hosts", {}, ""},
      {"letters beyond ASCII", {"büro.example"}, "büro.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToCommaText(c.hosts), c.text);
    EXPECT_EQ(FromCommaText(c.text), c.hosts);
    TSavedState state;
    state.RecentHosts = c.hosts;
    Save(state);
    // QSettings has its own escaping for commas, quotes and letters beyond ASCII. This shows that
    // it gives back exactly the text it was handed.
    EXPECT_EQ(Stored("Main/RecentHosts").toString(), c.text);
    EXPECT_EQ(Load().RecentHosts, c.hosts);
  }
}

TEST_F(SavedStateTest, CommaTextReadsAsWrittenByHand) {
  // The reader accepts more than the writer produces. Blanks around items are skipped, a comma at
  // either end adds an empty item, a closing quote ends its item even without a comma, and a
  // missing closing quote runs to the end of the text.
  struct Case {
    const char* text;
    QStringList items;
  } cases[] = {
      {"  a ,  b  ", {"a", "b"}},
      {"a b", {"a", "b"}},  // outside quotes a blank ends an item
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {"\"unclosed, quote", {"unclosed, quote"}},
      {"\"a\"b", {"a", "b"}},
      {"\"\"", {""}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FromCommaText(c.text), c.items);
  }
}

TEST_F(SavedStateTest, TheSavedPasswordIsNeverStoredPlain) {
  // A password is kept when automatic connection is on and the password can be protected. With the
  // connection off, an empty value replaces the old one; if protection fails, the key is removed
  // from the file altogether.
  struct Case {
    const char* name;
    const char* iniBefore;  // what an earlier run left
    bool autoConnect;
    QString password;
    bool keyUsable;
    // What is stored: absent, empty, or protected (then it must read back as the password).
    enum { Absent, Empty, Protected } stored;
  } cases[] = {
      {"saved with automatic connection", "", true, "s3cret", true, Case::Protected},
      {"automatic connection off", "[Main]\nLastUsedPass=pwsec1:old\nAutoConnect=1\n", false, "s3cret", true,
       Case::Empty},
      {"no password to save", "", true, "", true, Case::Empty},
      {"a password that cannot be protected", "", true, "s3cret", false, Case::Absent},
      {"and none left plain from an earlier version", "[Main]\nLastUsedPass=plain old\n", true, "s3cret", false,
       Case::Absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.iniBefore);
    // A file where the key's folder should be: no key can be made there.
    std::ofstream(Dir / "file") << "x";
    // A path below a regular file cannot be created, so Save runs without a usable key in those
    // cases.
    setenv(SecretKeyDirEnvVar, (c.keyUsable ? Dir / "keys" : Dir / "file/keys").c_str(), 1);
    TSavedState state;
    state.AutoConnect = c.autoConnect;
    state.SavedPassword = c.password;
    Save(state);
    // Puts the good folder back before loading. An empty password is then due to what the file
    // holds and not to the missing key.
    setenv(SecretKeyDirEnvVar, (Dir / "keys").c_str(), 1);

    EXPECT_EQ(Stored("Main/AutoConnect").toString(), c.autoConnect ? "1" : "0");
    const QVariant stored = Stored("Main/LastUsedPass");
    switch (c.stored) {
      case Case::Absent:
        EXPECT_FALSE(stored.isValid()) << stored.toString().toStdString();
        EXPECT_EQ(Load().SavedPassword, "");
        break;
      case Case::Empty:
        EXPECT_EQ(stored.toString(), "");
        EXPECT_EQ(Load().SavedPassword, "");
        break;
      case Case::Protected:
        EXPECT_TRUE(stored.toString().startsWith("pwsec1:")) << stored.toString().toStdString();
        EXPECT_FALSE(stored.toString().contains(c.password));
        EXPECT_EQ(Load().SavedPassword, c.password);
        break;
    }
  }
}

// The upgrade path: Load passes a value without the prefix through as it is, and the next Save
// replaces it with a protected one. AutoConnect has to be on in the file, or Save would store an
// empty password instead.
TEST_F(SavedStateTest, APlainPasswordOfAnEarlierVersionIsUsedAndThenProtected) {
  WriteIni("[Main]\nLastUsedPass=old plain\nAutoConnect=1\n");
  TSavedState state = Load();
  EXPECT_EQ(state.SavedPassword, "old plain");
  EXPECT_TRUE(state.AutoConnect);
  Save(state);
  const QString stored = Stored("Main/LastUsedPass").toString();
  EXPECT_TRUE(stored.startsWith("pwsec1:")) << stored.toStdString();
  EXPECT_EQ(Load().SavedPassword, "old plain");
}

TEST_F(SavedStateTest, AProtectedPasswordThatCannotBeReadIsEmpty) {
  TSavedState state;
  // Needed for the password to be stored at all.
  state.AutoConnect = true;
  state.SavedPassword = "s3cret";
  Save(state);
  // The key is gone (a new user profile, a restored backup of the settings alone).
  std::filesystem::remove_all(Dir / "keys");
  // Losing the key costs the password alone. The load still succeeds, and the other settings, such
  // as AutoConnect, keep their values.
  const TSavedState loaded = Load();
  EXPECT_EQ(loaded.SavedPassword, "");
  EXPECT_TRUE(loaded.AutoConnect);
}
