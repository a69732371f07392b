#pragma once
// The engine's foundation parts in one owner: the database, the event log, the job timer, the
// settings and the machine's local addresses. They are built in that order, each on the ones before
// it (the log stores into the database, the timer reports failing jobs to the log, the settings read
// and write the database and report to the log), and freed in the reverse order, so no part ever
// outlives one it uses. The controller builds the engine's context at start and frees it at stop;
// a test or a tool builds only the parts it asks for.

#include <cstdint>
#include <memory>
#include <string>

#include "common/Log.h"
#include "core/DB.h"
#include "core/Logger.h"
#include "core/Settings.h"
#include "core/Timer.h"
#include "core/Types.h"

namespace Core {

// Which parts a context builds. The local-address list is always there (empty until it is filled).
struct TCoreContextOptions {
  // Opens (creating or migrating) Platform::DatabaseFileName().
  bool Database = true;
  // The event log; needs the database.
  bool Logger = true;
  // The job timer, counting the seconds of TickSource, or real seconds when that is empty. Its
  // tick is the clock of every cache entry's age.
  bool Timer = true;
  std::unique_ptr<TTimerTickSource> TickSource;
  // The settings, with their stored values loaded when there is a database (the defaults
  // otherwise).
  bool Settings = true;
};

class TCoreContext {
public:
  // Builds the parts asked for, in order; a part that fails to build raises, after the parts built
  // before it were freed again.
  explicit TCoreContext(TCoreContextOptions options = {});
  // Frees the parts in the reverse order of their building.
  virtual ~TCoreContext();
  TCoreContext(const TCoreContext&) = delete;
  TCoreContext& operator=(const TCoreContext&) = delete;

  // EHardException "The engine database is not open" without a database.
  TCoreDB& DB() const;
  bool HasDB() const { return FDB != nullptr; }
  // nullptr when the context has no event log: events then go to stderr alone.
  TCoreLogger* Logger() const { return FLogger.get(); }
  // nullptr when the context has no timer.
  TCoreTimer* Timer() const { return FTimer.get(); }
  // EHardException without settings.
  TCoreSettings& Settings() const;
  bool HasSettings() const { return FSettings != nullptr; }
  TCoreLocalAddrList& LocalAddrs() { return FLocalAddrs; }

  // The timer's seconds; 0 without a timer.
  uint32_t Tick() const { return FTimer ? FTimer->Tick() : 0; }
  // An event through the log, or to stderr alone without one.
  void Log(const std::string& text, Common::TLogItemSeverity severity) const { LogEvent(FLogger.get(), text, severity); }

private:
  // Declared in building order: members are freed in the reverse order.
  std::unique_ptr<TCoreDB> FDB;
  std::unique_ptr<TCoreLogger> FLogger;
  std::unique_ptr<TCoreTimer> FTimer;
  std::unique_ptr<TCoreSettings> FSettings;
  TCoreLocalAddrList FLocalAddrs;
};

}  // namespace Core
