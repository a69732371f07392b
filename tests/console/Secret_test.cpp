/*
 * Checks that a password protected with a key file reads back under that key and reads as empty
 * once the value or the key is changed. An environment variable names the key's folder, and tests
 * switch it between calls to act as another user or a damaged installation. ProtectSecret makes
 * the key on first use and returns no value if it cannot get a usable one. UnprotectSecret makes
 * no key, and it returns text without the prefix unchanged.
 */
#include "console/Secret.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

using namespace GUI;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

// KeyDir and KeyFile are built from Dir, so the three must stay declared in this order.
class SecretTest : public ::testing::Test {
protected:
  void SetUp() override { UseKeyDir(KeyDir); }
  void TearDown() override { unsetenv(SecretKeyDirEnvVar); }

  // Takes effect from the next call on, so a test may change folders midway.
  static void UseKeyDir(const std::string& dir) { setenv(SecretKeyDirEnvVar, dir.c_str(), 1); }

  // lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
  // permission bits.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded and
  // an empty string is returned.
  std::string Protected(const std::string& plain) {
    auto value = ProtectSecret(plain);
    EXPECT_TRUE(value.has_value());
    return value.value_or("");
  }

  TempDir Dir{"pw-secret"};
  // Two levels that do not exist yet, as on a first start.
  const std::string KeyDir = Dir / "config/Tervane/Pacewell";
  const std::string KeyFile = KeyDir + "/console.key";
};

// The Base64 body of a protected value, changed by `change`, with the prefix put back.
std::string Altered(const std::string& value, const std::function<void(QByteArray&)>& change) {
  // Works on the decoded bytes and encodes them again, so the result is valid Base64 and a refusal
  // must come from the content. The value has to start with the prefix.
  QByteArray blob = QByteArray::fromBase64(QByteArray::fromStdString(value.substr(SecretPrefix.size())));
  change(blob);
  return std::string(SecretPrefix) + blob.toBase64().toStdString();
}

}  // namespace

TEST_F(SecretTest, ProtectedValuesReadBackAndHideTheirText) {
  // Text that already begins with the prefix is protected like any other. The string with a NUL
  // needs its length of 10, or it would end after "nul".
  const std::string cases[] = {
      "",
      "secret",
      "pässwörd – 密码",
      "with, comma and \"quotes\"",
      std::string(SecretPrefix) + "looks protected",
      std::string(10'000, 'x'),
      std::string("nul\0inside", 10),
  };
  for (const std::string& plain : cases) {
    SCOPED_TRACE(plain.substr(0, 40));
    const std::string value = Protected(plain);
    EXPECT_TRUE(IsProtectedSecret(value));
    EXPECT_EQ(value.find_first_of(",\" \r\n"), std::string::npos) << "stored as one plain token";
    // Skips the empty text, which would be found in any string.
    if (plain.size() >= 6) {
      EXPECT_EQ(value.find(plain), std::string::npos);
    }
    EXPECT_EQ(UnprotectSecret(value), plain);
  }
  // A fresh nonce each time: the same password never gives the same text twice.
  EXPECT_NE(Protected("secret"), Protected("secret"));
}

TEST_F(SecretTest, TheKeyIsTheUsersAlone) {
  // The first protected value creates the folders and the key.
  Protected("secret");
  EXPECT_EQ(ModeOf(KeyDir), 0700u);
  EXPECT_EQ(ModeOf(KeyFile), 0600u);
  EXPECT_EQ(fs::file_size(KeyFile), 32u);
  // The parents are made too, but they are ordinary folders.
  EXPECT_EQ(ModeOf(Dir / "config/Tervane"), 0755u);
  // Nothing beside the key is left behind by making it.
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyDir), fs::directory_iterator()), 1);
  // And it is made once: later values use the same key.
  const std::string key = Contents(KeyFile);
  const std::string value = Protected("other");
  EXPECT_EQ(Contents(KeyFile), key);
  EXPECT_EQ(UnprotectSecret(value), "other");
}

TEST_F(SecretTest, AnAlteredOrForeignValueReadsEmpty) {
  const std::string value = Protected("secret");
  // The bytes are a 12-byte nonce, the text and a 16-byte tag. For "secret" that makes 34, so
  // index 12 is the first byte of the text. Cutting the tag leaves 18 bytes, and "AAAA" decodes to
  // 3, both under the minimum of 28.
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"nonce changed", Altered(value, [](QByteArray& b) { b[0] = static_cast<char>(b[0] ^ 1); })},
      {"text changed", Altered(value, [](QByteArray& b) { b[12] = static_cast<char>(b[12] ^ 0x80); })},
      {"tag changed", Altered(value, [](QByteArray& b) { b[b.size() - 1] = static_cast<char>(b[b.size() - 1] ^ 1); })},
      {"tag cut off", Altered(value, [](QByteArray& b) { b.chop(16); })},
      {"a byte added", Altered(value, [](QByteArray& b) { b.append('x'); })},
      {"shorter than a nonce and a tag", std::string(SecretPrefix) + "AAAA"},
      {"the prefix alone", std::string(SecretPrefix)},
      {"not Base64", std::string(SecretPrefix) + "!!not base64!!"},
      {"another format's prefix", "pwsec2:" + value.substr(SecretPrefix.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other format's value is not ours, so it reads as an old plain password: never as ours.
    if (IsProtectedSecret(c.stored))
      EXPECT_EQ(UnprotectSecret(c.stored), "");
    else
      EXPECT_EQ(UnprotectSecret(c.stored), c.stored);
  }
  // The untouched value still reads, so the refusals above did not come from a lost key.
  EXPECT_EQ(UnprotectSecret(value), "secret");
}

TEST_F(SecretTest, AValueMadeUnderAnotherKeyReadsEmpty) {
  const std::string value = Protected("secret");
  // No key at all: reading does not make one.
  const std::string emptyDir = Dir / "none";
  UseKeyDir(emptyDir);
  EXPECT_EQ(UnprotectSecret(value), "");
  EXPECT_FALSE(fs::exists(emptyDir));
  // Another key (another user, or a key made again since).
  UseKeyDir(Dir / "other");
  // Creates a key in the new folder, so the next read fails because of a different key and not a
  // missing one.
  Protected("something else");
  EXPECT_EQ(UnprotectSecret(value), "");
  UseKeyDir(KeyDir);
  EXPECT_EQ(UnprotectSecret(value), "secret");
}

TEST_F(SecretTest, AValueWithoutOurPrefixIsAnEarlierPlainPassword) {
  // The prefix must match exactly: with its colon, in lower case and at the very start.
  for (const std::string plain : {"", "secret", "pwsec1", "PWSEC1:abc", " pwsec1:abc"}) {
    SCOPED_TRACE(plain);
    EXPECT_FALSE(IsProtectedSecret(plain));
    EXPECT_EQ(UnprotectSecret(plain), plain);
  }
  // Reading plain text needs no key and creates no folder.
  EXPECT_FALSE(fs::exists(KeyDir));
}

TEST_F(SecretTest, AnUnsafeKeyFileIsNeitherUsedNorReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> spoil;
  } cases[] = {
      {"readable by the group and others", [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0644), 0); }},
      {"writable by the group", [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0620), 0); }},
      {"one byte short", [](const std::string& f) { fs::resize_file(f, 31); }},
      {"one byte long", [](const std::string& f) { fs::resize_file(f, 33); }},
      {"a link to a good key",
       [](const std::string& f) {
         // The target keeps its proper size and mode, so being a link is the sole ground for
         // refusal.
         fs::rename(f, f + ".real");
         fs::create_symlink(f + ".real", f);
       }},
      {"a folder", [](const std::string& f) {
         fs::remove(f);
         fs::create_directory(f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A spoiled key is not repaired, so each case needs a folder of its own.
    const TempDir dir("pw-secret-case");
    const std::string keyDir = dir / "keys";
    const std::string keyFile = keyDir + "/console.key";
    UseKeyDir(keyDir);
    // Made while the key is still good; the empty result below is then caused by the spoiling.
    const std::string value = Protected("secret");
    c.spoil(keyFile);
    // symlink_status does not follow a link, so the comparison below would notice a link replaced
    // by a file.
    const auto before = fs::symlink_status(keyFile);
    const std::string contents = fs::is_regular_file(before) ? Contents(keyFile) : "";

    EXPECT_FALSE(ProtectSecret("secret").has_value());
    EXPECT_EQ(UnprotectSecret(value), "");
    EXPECT_EQ(fs::symlink_status(keyFile).type(), before.type());
    EXPECT_EQ(fs::symlink_status(keyFile).permissions(), before.permissions());
    if (fs::is_regular_file(before)) {
      EXPECT_EQ(Contents(keyFile), contents);
    }
  }
}

TEST_F(SecretTest, NoPlaceForTheKeyMeansNoProtection) {
  // A file where the folder should be: the folder cannot be made (even by root).
  std::ofstream(Dir / "file") << "x";
  UseKeyDir(Dir / "file/keys");
  EXPECT_FALSE(ProtectSecret("secret").has_value());
}

TEST_F(SecretTest, ConsolesStartingTogetherShareOneKey) {
  constexpr int Count = 8;
  // Sized in advance, so each thread writes its own element without a lock and the vector never
  // reallocates.
  std::vector<std::optional<std::string>> values(Count);
  {
    // The jthreads join when this block ends, so the values are complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < Count; ++i)
      threads.emplace_back([&values, i] { values[i] = ProtectSecret("secret " + std::to_string(i)); });
  }
  for (int i = 0; i < Count; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(values[i].has_value());
    // Had two threads each used a key of their own, the values made with the one not kept would
    // read as empty here.
    EXPECT_EQ(UnprotectSecret(*values[i]), "secret " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyDir), fs::directory_iterator()), 1);
}
