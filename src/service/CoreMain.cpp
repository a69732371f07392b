#include "service/CoreMain.h"

#include <exception>
#include <utility>

#include "common/Types.h"
#include "core/Lock.h"
#include "general/SQLiteDB.h"

namespace Core {

namespace {

using Common::TLogItemSeverity;

std::string VersionLine(const char* What) { return "Pacewell version " + Common::GetFileVersionString() + " " + What; }

}  // namespace

TCoreMain::TCoreMain(TCoreMainOptions Options) : FOptions(std::move(Options)), FDriver(*FOptions.Driver) {
  try {
    Start();
  } catch (const std::exception& e) {
    Log(e.what(), TLogItemSeverity::isError);
    Stop();
    throw;
  }
}

TCoreMain::~TCoreMain() {
  if (FStopped) return;
  Log(VersionLine("stopped"), TLogItemSeverity::isInfo);
  Stop();
}

void TCoreMain::Shutdown() {
  if (FStopped) return;
  Log(VersionLine("stopped"), TLogItemSeverity::isInfo);
  const std::string failure = Stop();
  if (!failure.empty()) Common::RaiseHardError(failure);
}

void TCoreMain::Start() {
  CreateCoreObjects();
  OpenPacketDriver();
  LoadSettings();
  LoadLists();
  CreateServers();
  ApplyQuotasAndSchedules();
  FEngine->Settings().MaintainDatabase();
  CreateEngineThreads();
  FWatcher->SetEnabled(true);
  Log(VersionLine("started"), TLogItemSeverity::isInfo);
}

std::string TCoreMain::Stop() noexcept {
  FStopped = true;
  std::string failure;
  FreeServers(failure);
  FreeCoreObjects(failure);
  ClosePacketDriver();
  return failure;
}

void TCoreMain::Log(const std::string& Text, TLogItemSeverity Severity) const {
  if (FEngine)
    FEngine->Log(Text, Severity);
  else
    LogEvent(nullptr, Text, Severity);
}

TTimerJobHandle TCoreMain::AddJob(const std::string& Name, std::function<void()> Job, uint32_t Interval) {
  return FEngine->Timer()->Register(Name, std::move(Job), Interval);
}

// ---- start-up ----

void TCoreMain::CreateCoreObjects() {
  TEngineContextOptions options;
  options.TickSource = std::move(FOptions.TickSource);
  options.Inspection = FOptions.Inspection;
  // The lists are loaded once the driver is open and the settings are read.
  options.LoadLists = false;
  options.Driver = &FDriver;
  options.StateBudget = FOptions.StateBudget.Bytes;
  FEngine = std::make_unique<TEngineContext>(std::move(options));
  TEngineContext& engine = *FEngine;

  FCoreJobs.push_back(AddJob("TCoreMain", [this] { CheckDataVersion(); }, 1));
  FCoreJobs.push_back(AddJob("TCoreLogger", [&engine] { engine.Logger()->Flush(); }, 1));
  FCoreJobs.push_back(AddJob("TCoreMappingCache", [&engine] { engine.Mappings().Cache().Purge(engine.Tick()); }, 30));
  if (engine.DPI() != nullptr) FCoreJobs.push_back(AddJob("TDPIEngine", [&engine] { engine.DPI()->Purge(); }, 60));
  FListJobs.push_back(AddJob("TCoreSettings", [&engine] { engine.Settings().UpdateDPIProtocols(); }, 1));
  FListJobs.push_back(AddJob("TCoreSettings", [&engine] { engine.Settings().MaintainDatabase(); }, 86400));

  engine.Rules().StartTokenTimer();
  FListJobs.push_back(AddJob("TCoreRuleList", [&engine] { engine.Rules().PurgeMatchCache(); }, 30));
  FListJobs.push_back(AddJob("TCoreRuleList", [&engine] { engine.Rules().PurgeConnTrack(); }, 5));
  FListJobs.push_back(AddJob("TCoreRuleList", [&engine] { engine.Rules().FlushUsageJob(); }, 30));
  FListJobs.push_back(AddJob("TCoreRuleList", [&engine] { engine.Rules().OnQuotaTimer(); }, 30));
  FListJobs.push_back(AddJob("TCoreRuleList", [&engine] { engine.Rules().ApplySchedulesJob(); }, 30));
  FListJobs.push_back(AddJob("TCoreGroupList", [&engine] { engine.Groups().PurgeMatchCaches(engine.Tick()); }, 30));
  FListJobs.push_back(AddJob("TCoreDNSCache", [&engine] { engine.HostNames().Purge(engine.Tick()); }, 60));

  // The mailer sees mail disabled until the settings are loaded and handed to it.
  TCoreMailerOptions mail;
  mail.Client = FOptions.Mail;
  mail.Passes = std::move(FOptions.MailPasses);
  FMailer = std::make_unique<TCoreMailer>(engine.Logger(), std::move(mail));
  SetMailerLinks(FMailer.get());

  // Nothing else runs yet: no lock is needed.
  engine.LocalAddrs().GetLocal(true, true);
  engine.HWMap().Refresh();

  // Every mapping runs its redirector from the moment it is loaded or added.
  engine.Mappings().SetRedirectorFactory(MappingRedirectorFactory(
      [&engine](const std::string& Text, TLogItemSeverity Severity) { engine.Log(Text, Severity); },
      FOptions.HttpServers.Peer));

  // The end-user page server exists, stopped, before the settings load: they start it.
  FWebInfo = std::make_unique<TCoreHttpWebInfo>(engine);
  THttpLimits pageLimits;
  pageLimits.Peer = FOptions.HttpServers.Peer;
  FWebInfo->SetLimits(pageLimits);
  FWebInfo->SetLogSink([&engine](const std::string& Text, TLogItemSeverity Severity) { engine.Log(Text, Severity); });
  TCoreSettingsLinks links = engine.Settings().Links();
  links.WebInfoServer = FWebInfo.get();
  engine.Settings().SetLinks(links);
}

void TCoreMain::SetMailerLinks(TCoreMailer* mailer) {
  TEngineContext& engine = *FEngine;
  {
    // The timer's jobs read the links under this lock.
    TLockGuard<TCoreSettings> guard(engine.Settings());
    TCoreSettingsLinks links = engine.Settings().Links();
    links.Mailer = mailer;
    engine.Settings().SetLinks(links);
  }
  if (mailer != nullptr)
    engine.SetMailSink([mailer](const std::string& recipients, const std::string& subject, const std::string& body) {
      mailer->QueueMail(recipients, subject, body);
    });
  else
    engine.SetMailSink({});
}

void TCoreMain::OpenPacketDriver() {
  FDriverOpen = FDriver.OpenFilterDriver();
  if (!FDriver.IsDriverLoaded()) Common::RaiseHardError("Error loading network driver");
}

void TCoreMain::LoadSettings() {
  // Whatever the loaded settings stop or start happens when this lock is released.
  TLockGuard<TCoreSettings> guard(FEngine->Settings());
  FEngine->Settings().Load();
}

void TCoreMain::LoadLists() {
  TEngineContext& engine = *FEngine;
  TLockGuard<TCoreRuleList> rules(engine.Rules());
  TLockGuard<TCoreBridgeList> bridges(engine.Bridges());
  TLockGuard<TCoreGroupList> groups(engine.Groups());
  TLockGuard<TCoreQuotaList> quotas(engine.Quotas());
  TLockGuard<TCoreQuotaBoostDict> boosts(engine.QuotaBoosts());
  TLockGuard<TCoreScheduleList> schedules(engine.Schedules());
  TLockGuard<TCoreMappingList> mappings(engine.Mappings());
  TLockGuard<TCoreNotificationList> notifications(engine.Notifications());
  // The groups first: the rules name them. A list whose stored rows cannot all be read (a row
  // naming an object that is gone, written by hand or by an older version) keeps what it read; the
  // engine runs on, so that a bad row never keeps the service from starting.
  auto load = [this](const char* what, auto& list) {
    try {
      list.Load();
    } catch (const std::exception& e) {
      Log(std::string("Error loading the ") + what + ": " + e.what(), TLogItemSeverity::isError);
    }
  };
  load("address groups", engine.Groups());
  load("rules", engine.Rules());
  load("bridges", engine.Bridges());
  load("quotas", engine.Quotas());
  load("schedules", engine.Schedules());
  load("port mappings", engine.Mappings());
  load("quota boosts", engine.QuotaBoosts());
  load("notification templates", engine.Notifications());
  // No other list refers to the web files.
  TLockGuard<TCoreWebFileList> webFiles(engine.WebFiles());
  load("web files", engine.WebFiles());
}

void TCoreMain::ApplyQuotasAndSchedules() {
  // Silently: the rates a start or a reload sets are no change anyone is told of.
  TEngineContext& engine = *FEngine;
  try {
    engine.Rules().ApplyQuotas(false);
  } catch (const std::exception& e) {
    Log(std::string("Quota step failed: ") + e.what(), TLogItemSeverity::isError);
  }
  engine.Rules().ApplySchedulesJob();
}

void TCoreMain::CreateServers() {
  TEngineContext& engine = *FEngine;
  for (const std::string& problem : FOptions.CommandServer.Problems) Log(problem, TLogItemSeverity::isError);
  for (const std::string& problem : FOptions.HttpServers.Problems) Log(problem, TLogItemSeverity::isError);
  for (const std::string& problem : FOptions.StateBudget.Problems) Log(problem, TLogItemSeverity::isError);
  FCommandServer =
      std::make_unique<TCoreHttpCommandServer>(TCommandEnv{engine, [this] { ReloadAll(); }, FMailer.get()});
  FCommandServer->SetPort(FOptions.CommandServer.Port);
  THttpLimits limits;
  limits.MaxBody = FOptions.CommandServer.MaxRequest;
  limits.Peer = FOptions.HttpServers.Peer;
  FCommandServer->SetLimits(limits);
  FCommandServer->SetLogSink([&engine](const std::string& Text, TLogItemSeverity Severity) { engine.Log(Text, Severity); });
  FCommandServer->Start();
  // The console's own connections pass the engine's rules.
  engine.SetCommandPort(FCommandServer->GetBoundPorts().front());
  bool noPassword = false;
  {
    TCoreSettingsLock lock(engine.Settings());
    noPassword = engine.Settings().UserPassword().empty();
  }
  if (noPassword)
    Log("The access password is empty: the command server takes logins only from this machine until one is set",
        TLogItemSeverity::isWarning);

  FRoutes = std::make_unique<TEnginePacketRoutes>(*FEngine);
  TCoreWatch::TCallbacks callbacks;
  callbacks.OnAdapterListChange = [this](TCoreWatch&) { OnAdapterListChange(); };
  callbacks.OnAddressChange = [this](TCoreWatch&) { OnAddressChange(); };
  FWatcher = std::make_unique<TCoreWatch>(FDriver, std::move(callbacks), FEngine->Logger());
  FDequeue = std::make_unique<TDequeueThread>(*FEngine, *FRoutes);
  FResolver = std::make_unique<TCoreHostNameResolver>(*FEngine, FOptions.ResolverOptions);
}

void TCoreMain::CreateEngineThreads() {
  std::lock_guard<std::mutex> threadsGuard(FThreadsLock);
  // Each thread takes its adapter out of tunnel mode as it goes.
  FThreads.clear();
  TCoreAdapterList& adapters = FEngine->Adapters();
  TLockGuard<TCoreAdapterList> guard(adapters);
  adapters.Refresh();
  for (const auto& item : adapters) {
    TPacketAdapter adapter;
    adapter.Name = item->InternalName();
    adapter.Handle = item->Handle();
    adapter.ID = item->ID();
    adapter.MAC = item->HWAddr();
    FThreads.push_back(std::make_unique<TCoreThread>(*FEngine, FDriver, *FRoutes, adapter, FOptions.ThreadOptions));
  }
  if (FThreads.empty() && !FToldNoAdapter) {
    FToldNoAdapter = true;
    Log("No adapter is attached: no traffic passes through the engine", TLogItemSeverity::isWarning);
  }
  if (!FThreads.empty()) FToldNoAdapter = false;
}

std::vector<TPacketAdapter> TCoreMain::ThreadAdapters() const {
  std::lock_guard<std::mutex> guard(FThreadsLock);
  std::vector<TPacketAdapter> adapters;
  for (const auto& thread : FThreads) adapters.push_back(thread->Adapter());
  return adapters;
}

// ---- running ----

void TCoreMain::ReloadAll() {
  LoadSettings();
  LoadLists();
  ApplyQuotasAndSchedules();
  FEngine->Settings().MaintainDatabase();
}

void TCoreMain::CheckDataVersion() {
  uint32_t version = 0;
  {
    TCoreDB& db = FEngine->DB();
    General::TSQLiteDBLock guard(db);
    db.OpenQuery("PRAGMA data_version");
    try {
      if (db.Next()) version = static_cast<uint32_t>(db.FieldAsInt64(0));
    } catch (...) {
      db.FreeQuery();
      throw;
    }
    db.FreeQuery();
  }
  const bool changed = FDataVersion != 0 && FDataVersion != version;
  FDataVersion = version;
  if (changed) ReloadAll();
}

void TCoreMain::OnAdapterListChange() {
  FEngine->SetAdapterChanging(true);
  try {
    CreateEngineThreads();
  } catch (...) {
    FEngine->SetAdapterChanging(false);
    throw;
  }
  FEngine->SetAdapterChanging(false);
}

void TCoreMain::OnAddressChange() {
  {
    TLockGuard<TCoreLocalAddrList> guard(FEngine->LocalAddrs());
    FEngine->LocalAddrs().GetLocal(true, true);
  }
  FEngine->HWMap().Refresh();
}

// ---- shutdown ----

void TCoreMain::FreeServers(std::string& Failure) noexcept {
  // No page is served while the engine goes down, and no settings apply reaches the server.
  if (FWebInfo) {
    TCoreSettingsLinks links = FEngine->Settings().Links();
    links.WebInfoServer = nullptr;
    FEngine->Settings().SetLinks(links);
    FWebInfo->Stop();
    FWebInfo.reset();
  }
  // No command runs while the engine goes down.
  if (FCommandServer) {
    FCommandServer->Stop();
    FCommandServer.reset();
    FEngine->SetCommandPort(0);
  }
  // The redirectors stop with the command server: no client is redirected by an engine going down.
  if (FEngine) FEngine->Mappings().SetRedirectorFactory({});
  // Ends after the look-up it may be waiting for.
  FResolver.reset();
  FDequeue.reset();
  if (FWatcher) {
    try {
      FWatcher->Shutdown();
    } catch (const std::exception& e) {
      Log(e.what(), TLogItemSeverity::isError);
      if (Failure.empty()) Failure = e.what();
    }
    FWatcher.reset();
  }
  {
    std::lock_guard<std::mutex> guard(FThreadsLock);
    FThreads.clear();
  }
  FRoutes.reset();
}

void TCoreMain::FreeCoreObjects(std::string& Failure) noexcept {
  if (!FEngine) return;
  TCoreTimer* timer = FEngine->Timer();
  for (TTimerJobHandle job : FListJobs) timer->Unregister(job);
  FListJobs.clear();
  try {
    FEngine->Rules().FlushUsage();
  } catch (const std::exception& e) {
    const std::string text = std::string("Error storing the last usage: ") + e.what();
    Log(text, TLogItemSeverity::isError);
    if (Failure.empty()) Failure = text;
  }
  for (TTimerJobHandle job : FCoreJobs) timer->Unregister(job);
  FCoreJobs.clear();
  // Mail built from here on waits in the context and goes with it; what the mailer still holds is
  // discarded (and counted) as it goes.
  if (FMailer) {
    SetMailerLinks(nullptr);
    FMailer.reset();
  }
  // The rules go with the context, and the frames still queued in their streams with them.
  FEngine.reset();
}

void TCoreMain::ClosePacketDriver() noexcept {
  if (FDriverOpen) FDriver.CloseFilterDriver();
  FDriverOpen = false;
}

}  // namespace Core
