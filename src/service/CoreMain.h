#pragma once
// The engine's controller: it builds the engine at start and takes it down at stop. Start-up runs in
// a fixed order, each step on the ones before it: the foundation and the engine's lists (database,
// event log, job timer with the periodic jobs, rules with their token timer), the packet driver, the
// settings, the lists' contents, the watcher, the dequeue thread and the host-name resolver, the
// first database maintenance, one packet thread per adapter, and last the watcher is enabled, so no
// change of the adapters acts on a half-built engine. Shutdown runs the other way: the threads first
// (the watcher before the packet threads, so no rebuild runs meanwhile), then the jobs, a final usage
// flush, the lists and the foundation, and last the driver.
//
// While it runs, the controller reacts to a change of the adapter list (every packet thread is
// rebuilt), of this machine's addresses, and of the database by another connection (settings and
// lists are reloaded).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Timer.h"
#include "engine/Context.h"
#include "engine/Dequeue.h"
#include "engine/HostNames.h"
#include "engine/PacketThread.h"
#include "engine/Watch.h"
#include "platform/PacketDriver.h"
#include "service/CommandServer.h"
#include "service/Mailer.h"
#include "service/MappingRedirector.h"
#include "service/PageServer.h"

namespace Core {

struct TCoreMainOptions {
  // The packet driver the engine opens and works on; it outlives the controller.
  Platform::PacketDriver* Driver = nullptr;
  // The job timer's seconds; real seconds when empty.
  std::unique_ptr<TTimerTickSource> TickSource;
  // Starts the inspection library (slow to start: tests that inspect nothing leave it off).
  bool Inspection = true;
  // Handed to every packet thread.
  TPacketThreadOptions ThreadOptions;
  // The command server's port and request cap, and what was wrong with their settings (logged
  // once the event log exists). pwengine reads them from its configuration file; port 0 takes any
  // free port.
  TCommandServerConfig CommandServer = [] {
    TCommandServerConfig config;
    config.Port = 0;
    return config;
  }();
  // What one client may take of each of the engine's HTTP servers, and what was wrong with its
  // settings (logged with the command server's).
  THttpServersConfig HttpServers;
  // What the engine's state per address and connection may take, and what was wrong with its
  // setting (logged with the command server's).
  TStateBudgetConfig StateBudget;
  // The reverse look-ups that name the streams of address-tracking rules.
  TResolverOptions ResolverOptions;
  // The mail thread's TLS policy and time limits (from the configuration file).
  TSmtpClientOptions Mail;
  // What paces the mail thread's passes; one a second when empty.
  std::unique_ptr<TTimerTickSource> MailPasses;
};

class TCoreMain {
public:
  // Start-up. A failure is logged as an error, what was built is taken down again, and the
  // exception is raised again. "Error loading network driver" when the driver is not loaded.
  explicit TCoreMain(TCoreMainOptions Options);
  // Shutdown, when Shutdown has not run; never raises (failures are logged).
  ~TCoreMain();
  // Shutdown: every part is taken down whatever fails on the way (failures are logged), then the
  // first failure is raised. Runs once; the controller is left empty.
  void Shutdown();
  TCoreMain(const TCoreMain&) = delete;
  TCoreMain& operator=(const TCoreMain&) = delete;

  // nullptr only while the engine is being built or taken down.
  TEngineContext* Engine() const { return FEngine.get(); }
  // Adapters that have a packet thread now, in the adapter list's order.
  std::vector<TPacketAdapter> ThreadAdapters() const;
  TCoreWatch* Watcher() const { return FWatcher.get(); }
  // nullptr only while the engine is being built or taken down.
  TCoreHttpCommandServer* CommandServer() const { return FCommandServer.get(); }
  // The end-user page server; listening while the settings enable it.
  TCoreHttpWebInfo* WebInfo() const { return FWebInfo.get(); }
  // The engine's mail (notices and the console's test mail); nullptr only while the engine is
  // being built or taken down.
  TCoreMailer* Mailer() const { return FMailer.get(); }

  // Reads the settings and every list again from the database, then maintains the database. The
  // settings lock is held only while the settings load: a server that the new settings stop or
  // start is stopped or started after it was released (a thread of that server may wait for it).
  void ReloadAll();
  // Timer job: reloads everything when another connection has changed the database since the last
  // poll. The first poll only records the database's change counter.
  void CheckDataVersion();

  // Watcher callbacks.
  void OnAdapterListChange();
  void OnAddressChange();

private:
  void Start();
  // Returns the first failure's text; empty when all went well.
  std::string Stop() noexcept;

  void CreateCoreObjects();
  // Installs the mailer as the settings' mail target and the engine's mail sink; nullptr removes it.
  void SetMailerLinks(TCoreMailer* mailer);
  void OpenPacketDriver();
  void LoadSettings();
  void LoadLists();
  // The quota step without announcing, then the schedule refresh; failures are logged.
  void ApplyQuotasAndSchedules();
  void CreateServers();
  void CreateEngineThreads();
  void FreeServers(std::string& Failure) noexcept;
  void FreeCoreObjects(std::string& Failure) noexcept;
  void ClosePacketDriver() noexcept;

  void Log(const std::string& Text, Common::TLogItemSeverity Severity) const;
  TTimerJobHandle AddJob(const std::string& Name, std::function<void()> Job, uint32_t Interval);

  TCoreMainOptions FOptions;
  Platform::PacketDriver& FDriver;
  bool FDriverOpen = false;
  bool FStopped = false;
  uint32_t FDataVersion = 0;
  // Whether "no adapter is attached" was said already: it is said once, not at every rebuild.
  bool FToldNoAdapter = false;

  std::unique_ptr<TEngineContext> FEngine;
  // Built on the engine's event log and freed before it.
  std::unique_ptr<TCoreMailer> FMailer;
  // Jobs of the engine's lists, removed before the lists go; the foundation's own jobs after them.
  std::vector<TTimerJobHandle> FListJobs;
  std::vector<TTimerJobHandle> FCoreJobs;
  std::unique_ptr<TCoreHttpCommandServer> FCommandServer;
  std::unique_ptr<TCoreHttpWebInfo> FWebInfo;
  std::unique_ptr<TEnginePacketRoutes> FRoutes;
  // Guards the list, not the threads: a rebuild holds it while it frees and makes them.
  mutable std::mutex FThreadsLock;
  std::vector<std::unique_ptr<TCoreThread>> FThreads;
  std::unique_ptr<TCoreWatch> FWatcher;
  std::unique_ptr<TDequeueThread> FDequeue;
  std::unique_ptr<TCoreHostNameResolver> FResolver;
};

}  // namespace Core
