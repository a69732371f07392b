/*
 * Builds the engine parts asked for, each on the ones before it, frees them in reverse, and turns
 * access to an absent database or absent settings into a hard error.
 */
#include "core/Context.h"

#include <utility>

#include "common/Types.h"

namespace Core {

TCoreContext::TCoreContext(TCoreContextOptions options) {
  if (options.Database) FDB = std::make_unique<TCoreDB>();
  // DB() raises here when a log is asked for without a database.
  if (options.Logger) FLogger = std::make_unique<TCoreLogger>(DB());
  if (options.Timer) FTimer = std::make_unique<TCoreTimer>(std::move(options.TickSource), FLogger.get());
  if (options.Settings) {
    FSettings = std::make_unique<TCoreSettings>(FDB.get(), FLogger.get());
    if (FDB) FSettings->Load();
  }
}

TCoreContext::~TCoreContext() {
  FSettings.reset();
  FTimer.reset();
  FLogger.reset();
  FDB.reset();
}

TCoreDB& TCoreContext::DB() const {
  if (!FDB) Common::RaiseHardError("The engine database is not open");
  return *FDB;
}

TCoreSettings& TCoreContext::Settings() const {
  if (!FSettings) Common::RaiseHardError("The engine settings are not loaded");
  return *FSettings;
}

}  // namespace Core
