/*
 * Checks that a configuration of sections and key=value lines can be read, edited and written back
 * without harm to the rest of its text. Most cases stay in memory: a string is parsed into a fresh
 * object, then either queried or changed and compared as a whole. The last test goes through the
 * disk, where one object saves and a second one loads. Sections and keys are matched without
 * regard to case throughout.
 */
#include "platform/ConfigFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/TempDir.h"

using Platform::ConfigFile;

namespace {

ConfigFile Parsed(const std::string& text) {
  ConfigFile config;
  config.Parse(text);
  return config;
}

}  // namespace

// The whole text is compared, so a lost comment, a moved blank line or a changed neighbour fails
// the case. In the replacement row, "attached=eth1 ; old" becomes "Attached=eth0": the key takes
// the setter's spelling and the trailing remark goes with the old value, while the header stays
// "[adapters]".
TEST(ConfigFile, SettingAKeyKeepsEveryOtherLine) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"empty file", "", "[Adapters]\nAttached=eth0\n"},
      {"other section first", "# comment\n[Parameters]\nCommandPort=2023\n",
       "# comment\n[Parameters]\nCommandPort=2023\n\n[Adapters]\nAttached=eth0\n"},
      {"key replaced in place, case of the key ignored",
       "[adapters]\nattached=eth1 ; old\nOther=1\n[Parameters]\nCommandPort=2023\n",
       "[adapters]\nAttached=eth0\nOther=1\n[Parameters]\nCommandPort=2023\n"},
      {"new key before the blank lines that part the sections",
       "[Adapters]\nOther=1\n\n[Parameters]\nCommandPort=2023\n",
       "[Adapters]\nOther=1\nAttached=eth0\n\n[Parameters]\nCommandPort=2023\n"},
      {"same key in another section is left alone", "[Parameters]\nAttached=x\n",
       "[Parameters]\nAttached=x\n\n[Adapters]\nAttached=eth0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFile config = Parsed(c.before);
    config.SetAttachedInterfaces({"eth0"});
    EXPECT_EQ(config.Text(), c.after);
  }
}

// The return value tells whether the text was usable, apart from the setting itself. A missing
// key, an empty value and a key in another section all succeed with the default; a word such as
// "maybe" makes the call fail.
TEST(ConfigFile, YesNoKeys) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {
      {"", true, false},  // no such key: the default
      {"[Mail]\nAcceptUnverifiedCertificate=\n", true, false},
      {"[Mail]\nAcceptUnverifiedCertificate=yes\n", true, true},
      {"[mail]\nacceptunverifiedcertificate = TRUE\n", true, true},
      {"[Mail]\nAcceptUnverifiedCertificate=On\n", true, true},
      {"[Mail]\nAcceptUnverifiedCertificate=1\n", true, true},
      {"[Mail]\nAcceptUnverifiedCertificate=no\n", true, false},
      {"[Mail]\nAcceptUnverifiedCertificate=0\n", true, false},
      {"[Other]\nAcceptUnverifiedCertificate=yes\n", true, false},
      {"[Mail]\nAcceptUnverifiedCertificate=maybe\n", false, false},
  };
  for (const Case& c : cases) {
    bool value = false;
    EXPECT_EQ(Parsed(c.text).GetBool("Mail", "AcceptUnverifiedCertificate", false, value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(ConfigFile, AttachedInterfacesAreReadInOrderWithoutRepeats) {
  // Commas, spaces and tabs all separate names, while '-' and '.' belong to them. The second eth0
  // is dropped and the first keeps its place, which leaves three names from four.
  EXPECT_EQ(Parsed("[Adapters]\nAttached= eth0, lan-1 eth0\tbr0.5 \n").AttachedInterfaces(),
            (std::vector<std::string>{"eth0", "lan-1", "br0.5"}));
  EXPECT_TRUE(Parsed("[Adapters]\nAttached=\n").AttachedInterfaces().empty());
  EXPECT_TRUE(Parsed("[Other]\nAttached=eth0\n").AttachedInterfaces().empty());
  // A comment that looks like the key is no key.
  EXPECT_TRUE(Parsed("[Adapters]\n# Attached=eth0\n").AttachedInterfaces().empty());
}

TEST(ConfigFile, SavesAndLoadsThroughTheFileSystem) {
  TestSupport::TempDir dir("pw-config");
  const std::string path = dir.Path() + "/pacewell/pwengine.conf";
  ConfigFile config;
  std::string error;
  ASSERT_TRUE(config.Load(path, error)) << error;  // a missing file is an empty configuration
  config.Set("Parameters", "CommandPort", "2023");
  config.SetAttachedInterfaces({"eth0", "eth1"});
  ASSERT_TRUE(config.Save(path, error)) << error;  // the folder is made

  // A second object has nothing in memory, so what it returns must have come from the saved file.
  ConfigFile again;
  ASSERT_TRUE(again.Load(path, error)) << error;
  std::string port;
  EXPECT_TRUE(again.Get("parameters", "commandport", port));
  EXPECT_EQ(port, "2023");
  EXPECT_EQ(again.AttachedInterfaces(), (std::vector<std::string>{"eth0", "eth1"}));

  // A folder where the file should be cannot be read: an error, not an empty configuration.
  EXPECT_FALSE(again.Load(dir.Path(), error));
  EXPECT_FALSE(error.empty());
}
