#pragma once
// An engine context as a test needs it, built in one line: a data folder of the test's own, the
// engine's parts over it (database, event log, a timer the test steps by hand, settings, groups,
// rules, and inspection when asked for), and the context of one packet thread.
//
//   TestSupport::TestEngine Engine{"pw-match", {.Inspection = true}};
//   Engine->Rules().FindRule(Engine.Thread(), frame, buffer, stream);

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Timer.h"
#include "engine/Context.h"
#include "engine/ThreadContext.h"
#include "support/CoreLog.h"
#include "support/SteppedTimer.h"
#include "support/TempDataDir.h"

namespace TestSupport {

struct TestEngineParts {
  bool Logger = true;
  bool Settings = true;
  // Starting the inspection library takes a while: only tests that inspect ask for it.
  bool Inspection = false;
  // Without a timer the engine's tick stays 0.
  bool Timer = true;
  // The packet driver of the engine's adapters and senders; none without it.
  Platform::PacketDriver* Driver = nullptr;
  // The memory budget of the state per address, in bytes; 0: none.
  uint64_t StateBudget = 0;
};

class TestEngine {
public:
  explicit TestEngine(const std::string& prefix = "pw-engine", TestEngineParts parts = {})
      : FData(prefix, false), FParts(parts) {
    Build();
  }
  ~TestEngine() { Free(); }
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  Core::TEngineContext& Engine() { return *FEngine; }
  Core::TEngineContext* operator->() { return FEngine.get(); }
  Core::TEngineContext& operator*() { return *FEngine; }
  Core::TPacketThreadContext& Thread() { return *FThread; }
  SteppedTimer& Timer() { return *FTimer; }
  const TempDataDir& Data() const { return FData; }

  // The texts of the stored events, oldest first; what is queued is stored first.
  std::vector<std::string> StoredLog() { return CoreLog::StoredTextsOf(*FEngine->Logger()); }

  // Frees the engine and builds it again over the same folder, as a restart of the engine does.
  void Rebuild() {
    Free();
    Build();
  }

private:
  void Build() {
    Core::TEngineContextOptions options;
    auto ticks = std::make_unique<Core::TSteppedTickSource>();
    Core::TSteppedTickSource& source = *ticks;
    options.TickSource = std::move(ticks);
    options.Logger = FParts.Logger;
    options.Settings = FParts.Settings;
    options.Inspection = FParts.Inspection;
    options.Timer = FParts.Timer;
    options.Driver = FParts.Driver;
    options.StateBudget = FParts.StateBudget;
    FEngine = std::make_unique<Core::TEngineContext>(std::move(options));
    if (FParts.Timer) FTimer = std::make_unique<SteppedTimer>(*FEngine->Timer(), source);
    FThread = std::make_unique<Core::TPacketThreadContext>(*FEngine);
  }
  void Free() {
    FThread.reset();
    FTimer.reset();
    FEngine.reset();
  }

  TempDataDir FData;
  TestEngineParts FParts;
  std::unique_ptr<Core::TEngineContext> FEngine;
  std::unique_ptr<SteppedTimer> FTimer;
  std::unique_ptr<Core::TPacketThreadContext> FThread;
};

}  // namespace TestSupport
