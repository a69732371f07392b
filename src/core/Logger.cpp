#include "core/Logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace Core {

namespace {

// The columns of EVENT besides ID. The table never holds the critical type: the console shows such
// an event as an error followed by the restart notice.
const TColumns<TCoreLogItem>& EventColumns() {
  static const TColumns<TCoreLogItem> columns = [] {
    using E = TCoreLogItem;
    TColumns<E> c;
    c.Text("MESSAGE_TEXT", &E::Msg, &E::SetMsg);
    c.DateTime("MESSAGE_TIME", &E::TimeStamp, &E::SetTimeStamp);
    c.Enum(
        "MESSAGE_TYPE",
        [](const E& e) { return e.Severity() == TLogItemSeverity::isCritical ? TLogItemSeverity::isError : e.Severity(); },
        &E::SetSeverity);
    return c;
  }();
  return columns;
}

const char* const RestartNotice = "Internal error occured and service will be restarted";

std::mutex gExitHookLock;
TCoreLogger::TExitHook gExitHook;

void EndProcess(int code) {
  TCoreLogger::TExitHook hook;
  {
    std::lock_guard<std::mutex> guard(gExitHookLock);
    hook = gExitHook;
  }
  if (hook) {
    hook(code);
    return;
  }
  std::fflush(stderr);
  // At once: no destructors or exit handlers of a process whose state is no longer trusted.
  _exit(code);
}

std::string CurrentExceptionMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool HoldsCritical(const TCoreLogger::TLoggerItemList::TItems& items) {
  return std::any_of(items.begin(), items.end(), [](const std::unique_ptr<TCoreLogItem>& item) {
    return item && item->Severity() == TLogItemSeverity::isCritical;
  });
}

}  // namespace

TCoreLogger::TCoreLogger(General::TSQLiteDBEx& db) : FDB(db) {}

TCoreLogger::~TCoreLogger() {
  try {
    Flush();
  } catch (...) {
    WriteToStderr("Events lost at shutdown: " + CurrentExceptionMessage(), TLogItemSeverity::isError);
  }
}

void TCoreLogger::ErrorFmt(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  std::string text = General::VFormat(pattern, args);
  va_end(args);
  Error(text);
}

void TCoreLogger::WarningFmt(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  std::string text = General::VFormat(pattern, args);
  va_end(args);
  Warning(text);
}

void TCoreLogger::InfoFmt(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  std::string text = General::VFormat(pattern, args);
  va_end(args);
  Info(text);
}

void TCoreLogger::Add(const std::string& text, TLogItemSeverity severity) {
  auto item = std::make_unique<TCoreLogItem>(text, severity);
  {
    TLockGuard<TLoggerItemList> guard(FItems);
    FItems.Enqueue(std::move(item));
  }
  WriteToStderr(text, severity);
}

int32_t TCoreLogger::QueuedCount() {
  TLockGuard<TLoggerItemList> guard(FItems);
  return FItems.Count();
}

void TCoreLogger::Flush() {
  if (QueuedCount() == 0) return;

  bool criticalSeen = false;
  {
    General::TSQLiteDBLock dbLock(FDB);
    TLoggerItemList::TItems batch;
    {
      TLockGuard<TLoggerItemList> guard(FItems);
      batch = FItems.DequeueAll();
    }
    // The engine's connection binds empty texts as NULL, which MESSAGE_TEXT refuses: an event
    // with an empty text would fail the flush and end the engine.
    const bool nullEmptyStrings = FDB.NullEmptyStrings();
    FDB.SetNullEmptyStrings(false);
    try {
      Detail::RunStatement(FDB, ColumnsInsertSQL("EVENT", EventColumns().Names()), [&] {
        while (!batch.empty()) {
          std::unique_ptr<TCoreLogItem> item = std::move(batch.front());
          batch.pop_front();
          const bool critical = item->Severity() == TLogItemSeverity::isCritical;
          criticalSeen = criticalSeen || critical;
          EventColumns().Bind(FDB, *item);
          FDB.Exec();
          if (critical) {
            EventColumns().Bind(FDB, TCoreLogItem(RestartNotice, TLogItemSeverity::isError));
            FDB.Exec();
          }
        }
      });
      FDB.SetNullEmptyStrings(nullEmptyStrings);
    } catch (...) {
      FDB.SetNullEmptyStrings(nullEmptyStrings);
      const bool critical = criticalSeen || HoldsCritical(batch);
      {
        TLockGuard<TLoggerItemList> guard(FItems);
        FItems.Requeue(std::move(batch));
      }
      if (critical) {
        // The critical event reached stderr when it was queued; say why it is not in the table.
        WriteToStderr("Event log could not be stored: " + CurrentExceptionMessage(), TLogItemSeverity::isCritical);
        EndProcess(CriticalExitCode);
      }
      throw;
    }
  }
  if (criticalSeen) EndProcess(CriticalExitCode);
}

void TCoreLogger::ReadLog(TCoreLogList& list, int32_t mask) {
  Flush();
  std::string sql = "SELECT * FROM EVENT";
  if ((mask & 0xFF) != 0) {
    const char* joint = " WHERE ";
    for (int n = 0; n < 8; ++n) {
      if ((mask & (1 << n)) == 0) continue;
      sql += joint;
      sql += "MESSAGE_TYPE = " + std::to_string(n);
      joint = " OR ";
    }
  }
  sql += " ORDER BY ID";

  General::TSQLiteDBLock dbLock(FDB);
  Detail::RunStatement(FDB, sql, [&] {
    while (FDB.Next()) {
      auto item = std::make_unique<TCoreLogItem>();
      item->SetID(static_cast<uint32_t>(FDB.GetFieldByNameAsInt64("ID")));
      // A type no severity has (the file was edited by hand) is an error, not a wrong entry.
      EventColumns().Read(FDB, *item);
      list.Add(std::move(item));
    }
  });
}

void TCoreLogger::Clear() {
  General::TSQLiteDBLock dbLock(FDB);
  FDB.ExecSQL("DELETE FROM EVENT");
}

void TCoreLogger::SetExitHook(TExitHook hook) {
  std::lock_guard<std::mutex> guard(gExitHookLock);
  gExitHook = std::move(hook);
}

void TCoreLogger::WriteToStderr(const std::string& text, TLogItemSeverity severity) {
  // The journal reads "<n>" at the start of a line as the syslog priority of the line.
  const char* prefix = "<3>Error: ";
  switch (severity) {
    case TLogItemSeverity::isError:
      break;
    case TLogItemSeverity::isWarning:
      prefix = "<4>Warning: ";
      break;
    case TLogItemSeverity::isInfo:
      prefix = "<6>Info: ";
      break;
    case TLogItemSeverity::isCritical:
      prefix = "<2>Critical: ";
      break;
  }
  std::string line = prefix + text;
  // One line per event, whatever line breaks the text holds.
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  // One write, so that lines of different threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void LogEvent(TCoreLogger* logger, const std::string& text, TLogItemSeverity severity) {
  if (logger != nullptr)
    logger->Add(text, severity);
  else
    TCoreLogger::WriteToStderr(text, severity);
}

}  // namespace Core
