#pragma once
// The engine's one database: the file in the data folder, its connection options, its tables and
// the ladder that brings any older file up to the current schema.

#include <memory>
#include <span>

#include "general/SQLiteDB.h"

namespace Core {

class TCoreDB : public General::TSQLiteDBEx {
public:
  // The schema number this engine writes and reads.
  static constexpr int32_t SchemaVersion = 10;

  // Opens Platform::DatabaseFileName(), creating its folder (0700) and the file (0600) when
  // missing, then creates or migrates the schema. An existing file is first checked through a
  // read-only connection: a damaged file, or a schema version newer than SchemaVersion or below 0,
  // is refused and left byte for byte as it was; an accepted file has its mode narrowed to 0600
  // (unless the path is a symbolic link). Any failure raises; the engine does not start.
  TCoreDB();

protected:
  // Connection options, the missing tables, triggers and indexes, then the version ladder. Each
  // step of the ladder commits on its own: a failing step leaves the file at the version before it.
  void InitDatabase() override;
  // Refuses a schema version newer than SchemaVersion, and a negative one.
  void CheckSchemaVersion(int32_t version) override;

private:
  void RunStep(int32_t fromVersion, bool foreignKeysOff, std::span<const char* const> statements);
};

}  // namespace Core
