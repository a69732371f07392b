#pragma once
// The engine's event log as tests use it: a logger on a database, with the texts it stored, and a
// recorder of the exit codes a critical event would end the process with. Declare the recorder
// before the logger, the logger after the data folder: a logger that goes stores what is still
// queued, and that may end in a critical event.

#include <string>
#include <vector>

#include "core/DB.h"
#include "core/Logger.h"

namespace TestSupport {

class CoreLog {
public:
  explicit CoreLog(General::TSQLiteDBEx& db) : FLogger(db) {}
  CoreLog(const CoreLog&) = delete;
  CoreLog& operator=(const CoreLog&) = delete;

  Core::TCoreLogger& Logger() { return FLogger; }
  Core::TCoreLogger* operator->() { return &FLogger; }

  // The texts of the stored events, oldest first; what is queued is stored first.
  std::vector<std::string> StoredTexts() { return StoredTextsOf(FLogger); }

  static std::vector<std::string> StoredTextsOf(Core::TCoreLogger& logger) {
    Core::TCoreLogList list;
    logger.ReadLog(list, 0);
    std::vector<std::string> texts;
    for (const auto& item : list) texts.push_back(item->Msg());
    return texts;
  }

private:
  Core::TCoreLogger FLogger;
};

// Keeps the process alive through critical events while it lives, recording their exit codes.
class ExitRecorder {
public:
  ExitRecorder() {
    Core::TCoreLogger::SetExitHook([this](int code) { Codes.push_back(code); });
  }
  ~ExitRecorder() { Core::TCoreLogger::SetExitHook(nullptr); }
  ExitRecorder(const ExitRecorder&) = delete;
  ExitRecorder& operator=(const ExitRecorder&) = delete;

  std::vector<int> Codes;
};

}  // namespace TestSupport
