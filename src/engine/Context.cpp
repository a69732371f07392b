/*
 * Builds the engine's parts on the foundation, connects them through callbacks, loads their lists
 * and takes everything down again. The constructor creates each part after those it refers to,
 * then calls Wire, and only then reads the database. From then on the parts reach each other
 * through the hooks set in Wire, which look up the context's members when they are called. Mail
 * has a path of its own: QueueMail passes it to the installed sink or keeps it until SetMailSink
 * brings one.
 */
#include "engine/Context.h"

#include <algorithm>
#include <utility>

#include "common/Types.h"
#include "engine/ThreadContext.h"

namespace Core {

// The group list as database maintenance uses it.
class TEngineContext::TGroupCleanup final : public ICoreGroupCleanupList {
public:
  explicit TGroupCleanup(TCoreGroupList& Groups) : FGroups(Groups) {}
  void Lock() override { FGroups.Lock(); }
  void Unlock() override { FGroups.Unlock(); }
  // Takes no lock itself: the walk over the groups relies on the caller holding the list through
  // Lock and Unlock.
  std::vector<uint32_t> CleanupGroupIDs() const override {
    std::vector<uint32_t> ids;
    for (const auto& group : FGroups)
      if (group->Cleanup()) ids.push_back(group->ID());
    return ids;
  }
  void Load() override { FGroups.Load(); }

private:
  TCoreGroupList& FGroups;
};

TEngineContext::TEngineContext(TEngineContextOptions options)
    : TCoreContext([&] {
        // The base is built before any member, so its options are picked out here. The tick source
        // is moved out of options; the constructor's body uses only the fields that stay intact.
        TCoreContextOptions core;
        core.Database = options.Database;
        core.Logger = options.Logger;
        core.Timer = options.Timer;
        core.TickSource = std::move(options.TickSource);
        core.Settings = options.Settings;
        return core;
      }()),
      FDriver(options.Driver) {
  // The budget comes first because the inspection engine's flow limit is read from it just below.
  FStateBudget = std::make_unique<TStateBudget>(options.StateBudget);
  FStateBudget->SetLog([this](const std::string& Text) { Log(Text, Common::TLogItemSeverity::isWarning); });
  if (options.Inspection) {
    // The smaller limit wins: the engine's default number of flows is a ceiling that a larger
    // budget does not raise.
    FDPI = std::make_unique<TDPIEngine>(
        Timer(), std::min(TDPIEngine::DefaultMaxFlows, FStateBudget->Limit(TStateBudget::bpInspectedFlows)));
    FDPI->SetOnFull([this] { FStateBudget->NoteReached(TStateBudget::bpInspectedFlows); });
  }
  FGroups = std::make_unique<TCoreGroupList>(DB(), Logger());
  FHostNames = std::make_unique<TCoreDNSCache>();
  FMatcher = std::make_unique<TCoreAddrMatcher>(*FGroups, LocalAddrs(), Logger(), Timer());
  FQuotas = std::make_unique<TCoreQuotaList>(DB(), HasSettings() ? &Settings() : nullptr);
  FQuotaBoosts = std::make_unique<TCoreQuotaBoostDict>(DB());
  FSchedules = std::make_unique<TCoreScheduleList>(DB());
  FMappings = std::make_unique<TCoreMappingList>(*this);
  FNotifications = std::make_unique<TCoreNotificationList>(DB());
  FRules = std::make_unique<TCoreRuleList>(*this);
  FGroupCleanup = std::make_unique<TGroupCleanup>(*FGroups);
  FThreadInfo = std::make_unique<TCoreThreadInfoList>();
  FBridges = std::make_unique<TCoreBridgeList>(DB(), *FThreadInfo);
  FWebFiles = std::make_unique<TCoreWebFileList>(DB());
  if (FDriver != nullptr) {
    FAdapters = std::make_unique<TCoreAdapterList>(DB(), *FDriver);
    FSender = std::make_unique<TCoreFrameSender>(*FDriver, *FBridges);
  }
  // Wiring waits until the groups, the matcher and the rules all exist, as the hooks reach into
  // them, and comes before loading so that the hooks and checks are in place when the lists are
  // read.
  Wire();
  if (options.LoadLists) {
    FGroups->Reload();
    FRules->Reload();
    FBridges->Reload();
    FQuotas->Reload();
    FSchedules->Reload();
    FMappings->Reload();
    FQuotaBoosts->Reload();
    FNotifications->Reload();
    FWebFiles->Reload();
  }
}

TEngineContext::~TEngineContext() {
  // Nothing may call into the lists while they go.
  if (HasSettings()) Settings().SetLinks({});
  // Reverse order of building, so a part goes before those it holds references to: the sender
  // before the bridges, the bridges before the threads' list, the matcher before the groups. The
  // state budget is not reset here; it goes with the members afterwards, as the inspection
  // engine's full hook uses it.
  FSender.reset();
  FAdapters.reset();
  FWebFiles.reset();
  FBridges.reset();
  FThreadInfo.reset();
  FGroupCleanup.reset();
  FRules.reset();
  FNotifications.reset();
  FMappings.reset();
  FSchedules.reset();
  FQuotaBoosts.reset();
  FQuotas.reset();
  FMatcher.reset();
  FHostNames.reset();
  FGroups.reset();
  FDPI.reset();
}

void TEngineContext::Wire() {
  // A changed group can turn earlier address tests around, so both the matcher's fault reports and
  // the rules' cached matches are dropped.
  FGroups->SetChangedHook([this] {
    FMatcher->ForgetGroupFaultReports();
    AddressVerdictsChanged();
  });
  FMatcher->SetLearntNameLookup([this](const General::TIPAddr& Addr, const Common::TDomainName& Domain) {
    return FHostNames->Match(Addr, Domain, Tick());
  });

  // A reference check runs under the rule-list lock alone and takes the named list's own.
  SetRuleReferenceCheck(TRuleReferenceKind::rkQuota, [this](uint32_t id) {
    TLockGuard<TCoreQuotaList> guard(*FQuotas);
    return FQuotas->Find(id) != nullptr;
  });
  SetRuleReferenceCheck(TRuleReferenceKind::rkSchedule, [this](uint32_t id) {
    TLockGuard<TCoreScheduleList> guard(*FSchedules);
    return FSchedules->Find(id) != nullptr;
  });
  SetRuleReferenceCheck(TRuleReferenceKind::rkNotification, [this](uint32_t id) {
    TLockGuard<TCoreNotificationList> guard(*FNotifications);
    return FNotifications->Find(id) != nullptr;
  });

  if (!HasSettings()) return;
  // Starts from a copy of the links already set, so those not assigned below keep their values
  // when the whole set is written back.
  TCoreSettingsLinks links = Settings().Links();
  links.GroupList = FGroupCleanup.get();
  links.RuleDPIMask = [this] {
    TLockGuard<TCoreRuleList> guard(*FRules);
    return FRules->GetDPIMask();
  };
  links.ReloadRuleStreams = [this] { FRules->ReloadStreams(); };
  links.ReloadQuotaBoosts = [this] { FQuotaBoosts->Reload(); };
  links.ApplyQuotas = [this] { FRules->ApplyQuotas(false); };
  if (FDPI)
    links.SetDPIProtocols = [this](const Common::TCommonSettings::TDPIProtocolSet& protocols) {
      TDPIEngine::TProtocolSet set;
      // Copies flag by flag up to the shorter of the two sets; flags beyond the engine's own size
      // are left out.
      for (size_t p = 0; p < protocols.size() && p < set.size(); ++p) set[p] = protocols[p];
      FDPI->SetEnabledProtocols(set);
    };
  Settings().SetLinks(links);
}

TCoreAdapterList& TEngineContext::Adapters() const {
  if (!FAdapters) Common::RaiseHardError("The engine has no packet driver");
  return *FAdapters;
}

TCoreFrameSender& TEngineContext::Sender() const {
  if (!FSender) Common::RaiseHardError("The engine has no packet driver");
  return *FSender;
}

void TEngineContext::SetRuleReferenceCheck(TRuleReferenceKind Kind, TRuleReferenceCheck Check) {
  // The kind's value is the index, so the kinds have to stay within 0 to 2, the array's three
  // places. A later check for the same kind replaces the earlier one.
  FReferenceChecks[static_cast<size_t>(Kind)] = std::move(Check);
}

bool TEngineContext::RuleReferenceExists(TRuleReferenceKind Kind, uint32_t ID) const {
  const TRuleReferenceCheck& check = FReferenceChecks[static_cast<size_t>(Kind)];
  return !check || check(ID);
}

void TEngineContext::AddressVerdictsChanged() { FRules->MatchCache().RulesSwitched(); }

// ---- TPacketThreadContext ----

TPacketThreadContext::TPacketThreadContext(TEngineContext& Engine)
    : FEngine(Engine), FDPIModule(Engine.DPI() != nullptr ? Engine.DPI()->CreateThreadModule() : nullptr) {}

TPacketThreadContext::~TPacketThreadContext() = default;

void TEngineContext::SetMailSink(TMailSink Sink) {
  std::deque<TWaitingMail> waiting;
  {
    std::lock_guard guard(FMailLock);
    FMailSink = std::move(Sink);
    // With an empty sink the waiting mail stays where it is, for the next sink.
    if (!FMailSink) return;
    // The swap empties the queue in one step under the lock. Each mail then goes through QueueMail
    // again, which looks at the sink afresh: if it was taken away in the meantime, the mail goes
    // back to waiting instead of being lost.
    waiting.swap(FWaitingMail);
  }
  // Handed over outside the lock: the sink takes its own queue's lock.
  for (auto& mail : waiting) QueueMail(mail.Recipients, mail.Subject, mail.Body);
}

void TEngineContext::QueueMail(const std::string& Recipients, const std::string& Subject,
                               const std::string& Body) {
  TMailSink sink;
  {
    std::lock_guard guard(FMailLock);
    if (!FMailSink) {
      FWaitingMail.push_back({Recipients, Subject, Body});
      return;
    }
    // The copy lets the call run without the lock and keeps the callable alive if SetMailSink
    // replaces it meanwhile. A call to the former sink can therefore still be running after
    // SetMailSink has returned, so what that sink refers to must last until such calls end.
    sink = FMailSink;
  }
  sink(Recipients, Subject, Body);
}

}  // namespace Core
