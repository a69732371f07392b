#pragma once
// The engine's event log. Any thread queues an event without touching the database; the timer's
// one-second job stores the queue in the EVENT table. Every event also goes to stderr at once, so
// the journal keeps it even when the database cannot. A critical event ends the process with
// exit code 31 once it has been stored (or when storing it failed), so that the service manager
// restarts the engine.

#include <cstdint>
#include <functional>
#include <string>

#include "common/Log.h"
#include "core/Types.h"
#include "general/SQLiteDB.h"

namespace Core {

using Common::TLogItemSeverity;

// The exit code of the process after a critical event.
constexpr int CriticalExitCode = 31;

class TCoreLogItem : public Common::TCommonLogItem {
public:
  using TCommonLogItem::TCommonLogItem;
};

// The events a read of the log returns, in their XML list form.
class TCoreLogList : public Common::TRemotableList<TCoreLogItem> {};

class TCoreLogger {
public:
  using TLoggerItemList = TLockableGenericObjectQueue<TCoreLogItem>;
  // Ends the process with the given code; the default calls _exit.
  using TExitHook = std::function<void(int)>;

  explicit TCoreLogger(General::TSQLiteDBEx& db);
  // Stores what is still queued.
  ~TCoreLogger();
  TCoreLogger(const TCoreLogger&) = delete;
  TCoreLogger& operator=(const TCoreLogger&) = delete;

  void Error(const std::string& text) { Add(text, TLogItemSeverity::isError); }
  void Warning(const std::string& text) { Add(text, TLogItemSeverity::isWarning); }
  void Info(const std::string& text) { Add(text, TLogItemSeverity::isInfo); }
  void Critical(const std::string& text) { Add(text, TLogItemSeverity::isCritical); }
  void ErrorFmt(const char* pattern, ...) __attribute__((format(printf, 2, 3)));
  void WarningFmt(const char* pattern, ...) __attribute__((format(printf, 2, 3)));
  void InfoFmt(const char* pattern, ...) __attribute__((format(printf, 2, 3)));

  // Queues an event stamped with the current time and writes it to stderr. Takes no lock but the
  // queue's, so it may be called under any other lock, the database's included.
  void Add(const std::string& text, TLogItemSeverity severity);

  // Stores every queued event in order. A database error raises after the event being stored is
  // dropped; the events after it stay queued ahead of newer ones. Ends the process when the
  // batch held a critical event, whether or not it was stored.
  void Flush();
  // Flushes, then appends the stored events in ID order to the list: all of them for mask 0,
  // otherwise those whose severity n has bit n set in the mask's low eight bits.
  void ReadLog(TCoreLogList& list, int32_t mask);
  // Removes every stored event.
  void Clear();

  // The number of events waiting for the next flush.
  int32_t QueuedCount();

  // Replaces the process exit of a critical event (tests); an empty hook restores _exit.
  static void SetExitHook(TExitHook hook);
  // Writes one event line to stderr with the journal's priority prefix.
  static void WriteToStderr(const std::string& text, TLogItemSeverity severity);

private:
  General::TSQLiteDBEx& FDB;
  TLoggerItemList FItems;
};

// Logs through the given event log when there is one, otherwise to stderr alone (start-up and
// shut-down, and units built without a log).
void LogEvent(TCoreLogger* logger, const std::string& text, TLogItemSeverity severity);

}  // namespace Core
