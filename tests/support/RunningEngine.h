#pragma once
// A whole engine as the controller builds it, on the in-memory driver (no adapters, no
// inspection, a job timer the test steps), with a command table of the handler families a test
// asks for and the environment the command server gives them (ReloadAll as the reload). Temporary
// files of the engine go to a folder of the test's own (TMPDIR), so a test can see what is left.
//
//   TestSupport::RunningEngine engine;
//   engine.Add(Core::AddStateCommands);
//   auto reply = engine.Run(Common::TXMLCommand::XmlGetSettings);

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/MemoryDriver.h"
#include "service/CommandTable.h"
#include "service/CoreMain.h"
#include "support/CommandRunner.h"
#include "support/TempDataDir.h"
#include "support/TempDir.h"

namespace TestSupport {

class RunningEngine {
public:
  // The adapters are the driver's from the start: each has its packet thread once the engine runs.
  explicit RunningEngine(const std::string& prefix = "pw-running",
                         const std::vector<Platform::TMemoryAdapter>& adapters = {})
      : FData(prefix, false), FTemp(prefix + "-tmp") {
    for (const Platform::TMemoryAdapter& adapter : adapters) FAdapters.push_back(FDriver.AddAdapter(adapter));
    const char* tmp = ::getenv("TMPDIR");
    if (tmp != nullptr) FOldTmp = tmp;
    FHadTmp = tmp != nullptr;
    ::setenv("TMPDIR", FTemp.Path().c_str(), 1);
    Core::TCoreMainOptions options;
    options.Driver = &FDriver;
    options.TickSource = std::make_unique<Core::TSteppedTickSource>();
    options.Inspection = false;
    options.ThreadOptions.Sleep = [](uint32_t) {};
    FMain = std::make_unique<Core::TCoreMain>(std::move(options));
    FEnv = std::make_unique<Core::TCommandEnv>(
        Core::TCommandEnv{*FMain->Engine(), [this] { FMain->ReloadAll(); }, FMain->Mailer()});
  }
  ~RunningEngine() {
    FEnv.reset();
    FMain.reset();
    if (FHadTmp)
      ::setenv("TMPDIR", FOldTmp.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;

  Core::TEngineContext& Engine() { return *FMain->Engine(); }
  Core::TEngineContext* operator->() { return FMain->Engine(); }
  Core::TCoreMain& Main() { return *FMain; }
  Core::TCommandEnv& Env() { return *FEnv; }
  Core::TCommandTable& Table() { return FTable; }
  Platform::MemoryDriver& Driver() { return FDriver; }
  // The handles of the adapters given to the constructor, in their order.
  const std::vector<Platform::TAdapterHandle>& Adapters() const { return FAdapters; }
  const TempDataDir& Data() const { return FData; }

  // Adds a family of handlers to the table.
  void Add(void (*family)(Core::TCommandTable&)) { family(FTable); }

  CommandReply Run(Common::TXMLCommand command, const std::function<void(Common::TCMDWriter&)>& payload = {},
                   int32_t accessLevel = Core::FullAccess) {
    return RunCommand(FTable, *FEnv, command, payload, accessLevel);
  }

  // What is left in the engine's temporary folder.
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FTemp.Path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

private:
  TempDataDir FData;
  TempDir FTemp;
  std::string FOldTmp;
  bool FHadTmp = false;
  Platform::MemoryDriver FDriver;
  std::vector<Platform::TAdapterHandle> FAdapters;
  Core::TCommandTable FTable;
  std::unique_ptr<Core::TCoreMain> FMain;
  std::unique_ptr<Core::TCommandEnv> FEnv;
};

}  // namespace TestSupport
