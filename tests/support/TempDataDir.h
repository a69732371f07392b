#pragma once
// A data folder of the test's own: a fresh temporary folder the engine takes as its data folder
// (through Platform::SetDataDirOverride), with the engine database Core::CoreDB opened in it. When
// the object goes, the database is closed, the override cleared and the folder removed.

#include <memory>
#include <string>

#include "core/DB.h"
#include "platform/Paths.h"
#include "support/TempDir.h"

namespace TestSupport {

class TempDataDir {
public:
  explicit TempDataDir(const std::string& prefix = "pw-data") : FDir(prefix) {
    Platform::SetDataDirOverride(FDir.Path());
    try {
      OpenDB();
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
  void OpenDB() { Core::CoreDB = std::make_unique<Core::TCoreDB>(); }
  void CloseDB() { Core::CoreDB.reset(); }
  Core::TCoreDB& DB() const { return *Core::CoreDB; }

  const std::string& Path() const { return FDir.Path(); }
  std::string DatabaseFileName() const { return Platform::DatabaseFileName(); }

private:
  TempDir FDir;
};

}  // namespace TestSupport
