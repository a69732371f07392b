/*
 * Checks the engine's web file list from both ends: what reaches the database and what a request
 * path gets back. Each test starts with its own engine, adds files through the list and reads them
 * back by ID or by path. The restart test also opens the database file itself, so a wrong column
 * type can't hide behind the list's own loading.
 */
#include "engine/WebFiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/Remoting.h"
#include "engine/Context.h"
#include "support/ErrorOf.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TBytes;

namespace {

class WebFilesTest : public testing::Test {
protected:
  TCoreWebFileList& List() { return Engine->WebFiles(); }
  TCoreWebFileItem* Add(const std::string& name, const TBytes& bytes) {
    auto file = std::make_unique<TCoreWebFileItem>();
    file->SetName(name);
    file->SetBytes(bytes);
    return List().AddObject(std::move(file));
  }

  TestSupport::TestEngine Engine{"pw-webfiles"};
};

// Every byte value, NUL among them.
TBytes AllBytes() {
  TBytes bytes;
  // Runs downwards, so the first byte is 255 and the NUL comes last.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(255 - i));
  return bytes;
}

TEST_F(WebFilesTest, FilesKeepTheirExactBytesAcrossARestart) {
  const uint32_t logo = Add("logo.png", AllBytes())->ID();
  // An empty file is a file: stored as no bytes, not as a missing value.
  const uint32_t empty = Add("empty.css", {})->ID();
  // IDs are kept across this call rather than item pointers, as the items belong to the list that
  // is loaded anew.
  Engine.Rebuild();  // the engine loads its web files at start

  ASSERT_EQ(List().Count(), 2);
  EXPECT_EQ(List().GetByID(logo)->Bytes(), AllBytes());
  EXPECT_EQ(List().GetByID(empty)->Bytes(), TBytes{});
  TestSupport::RawDB raw(Engine.Data().DatabaseFileName());
  EXPECT_EQ(raw.Query("SELECT NAME, typeof(BYTES), length(BYTES) FROM WEBFILE ORDER BY ID"),
            (TestSupport::Rows{"logo.png|blob|256", "empty.css|blob|0"}));
}

TEST_F(WebFilesTest, ARequestPathNamesTheFirstFileOfThatNameInAnyLetterCase) {
  Add("Style.CSS", {1});
  Add("style.css", {2});  // a later file of the same name is never served
  Add("img/a b.png", {3});
  struct Case {
    const char* Path;
    bool Found;
    const char* Name;
    TBytes Bytes;
  } cases[] = {
      {"/style.css", true, "Style.CSS", {1}}, {"/STYLE.css", true, "Style.CSS", {1}},
      {"/img/a b.png", true, "img/a b.png", {3}},
      {"style.css", false, "", {}},  // not a path
      {"/", false, "", {}},           {"", false, "", {}},
      {"//style.css", false, "", {}}, {"/style.css/", false, "", {}},
  };
  for (const Case& c : cases) {
    std::string name = "?";
    TBytes bytes;
    EXPECT_EQ(List().CopyFile(c.Path, name, bytes), c.Found) << c.Path;
    // On a miss only the result counts; name and bytes are not checked.
    if (!c.Found) continue;
    EXPECT_EQ(name, c.Name);
    EXPECT_EQ(bytes, c.Bytes);
  }
  // Hits and misses alike must have released the list's lock by now.
  EXPECT_EQ(List().LockDepth(), 0);
}

}  // namespace
