#pragma once
// A data folder of the test's own: a fresh temporary folder the engine takes as its data folder
// (through Platform::SetDataDirOverride), with the engine database opened in it unless asked not
// to (an engine context built over the folder opens its own). When the object goes, the database is
// closed, the override cleared and the folder removed.

#include <memory>
#include <string>

#include "core/DB.h"
#include "platform/Paths.h"
#include "support/TempDir.h"

namespace TestSupport {

class TempDataDir {
public:
  explicit TempDataDir(const std::string& prefix = "pw-data", bool openDB = true) : FDir(prefix) {
    Platform::SetDataDirOverride(FDir.Path());
    try {
      if (openDB) OpenDB();
    } catch (...) {
      Platform::SetDataDirOverride("");
      throw;
    }
  }
  ~TempDataDir() {
    CloseDB();
    Platform::SetDataDirOverride("");
  }
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  // Opens the engine database (again, after CloseDB), creating or upgrading its tables as the engine
  // does at start.
  void OpenDB() { FDB = std::make_unique<Core::TCoreDB>(); }
  void CloseDB() { FDB.reset(); }
  Core::TCoreDB& DB() const { return *FDB; }

  const std::string& Path() const { return FDir.Path(); }
  std::string DatabaseFileName() const { return Platform::DatabaseFileName(); }

private:
  TempDir FDir;
  std::unique_ptr<Core::TCoreDB> FDB;
};

}  // namespace TestSupport
