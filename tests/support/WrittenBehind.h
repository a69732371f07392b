#pragma once
// Rows written into a running engine's database by another connection, as a second program would,
// for what no command can make (streams, usage history, old boosts, log entries of a given time).
// The engine reloads at its next poll of the database; a write before its first poll only sets the
// mark that poll compares with, so the rows are touched again until the engine shows them.
//
//   TestSupport::WriteBehind(engine, "INSERT INTO STREAM ...", "UPDATE STREAM SET ADDR_VALUE = ADDR_VALUE",
//                            [&] { return StreamCount() == 3; });

#include <filesystem>
#include <functional>
#include <string>

#include "platform/Paths.h"
#include "support/EngineProcess.h"
#include "support/Eventually.h"
#include "support/RawDB.h"

namespace TestSupport {

// True once shown() holds (false after Eventually's deadline).
inline bool WriteBehind(const EngineProcess& engine, const std::string& sql, const std::string& touch,
                        const std::function<bool()>& shown) {
  RawDB raw((std::filesystem::path(engine.DataDir()) / Platform::DatabaseName).string());
  raw.Exec("PRAGMA busy_timeout = 10000");
  raw.Exec(sql);
  int checks = 0;
  return Eventually([&] {
    if (shown()) return true;
    if (++checks % 20 == 0) raw.Exec(touch);
    return false;
  });
}

}  // namespace TestSupport
