#pragma once
// The traffic engine's shared parts in one owner, on top of the foundation (TCoreContext): the
// inspection engine, the MAC map, the address groups and the learnt host names with the address
// tests, the rules with their caches, the packet threads' list, the bridges (which tell those threads of every change), and,
// with a packet driver, the adapters and the frame senders (which carry frames across the bridges
// to the threads of the list). Built in that order once the foundation stands, each on the parts
// before it, then wired together (the cross-list checks and the hooks the settings and the groups
// call), and freed in the reverse order. The inspection engine is started here, never by the first
// frame. The packet threads, which use the threads' list, the bridges and the senders, are freed
// before the context.
//
// The controller builds the engine's context at start and frees it at stop; the packet threads hold
// a TPacketThreadContext each, which refers to it.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Context.h"
#include "engine/Adapters.h"
#include "engine/AddrMatch.h"
#include "engine/DPI.h"
#include "engine/Groups.h"
#include "engine/HWMap.h"
#include "engine/HostNames.h"
#include "engine/Mappings.h"
#include "engine/Notifications.h"
#include "engine/QuotaBoosts.h"
#include "engine/Quotas.h"
#include "engine/Rules.h"
#include "engine/Schedules.h"
#include "engine/Sender.h"
#include "engine/StateBudget.h"
#include "engine/WebFiles.h"
#include "platform/PacketDriver.h"

namespace Core {

// The engine needs the database (its lists live there); the other foundation parts are optional.
struct TEngineContextOptions : TCoreContextOptions {
  // Starts the inspection library; without it no frame is inspected and no inspection category
  // matches.
  bool Inspection = true;
  // Loads the groups, the rules, the bridges, the quotas, the schedules, the mappings, the quota
  // boosts, the notification templates and the web files from the database once everything is wired.
  bool LoadLists = true;
  // The packet driver the adapters and the senders work on; it outlives the context. Without it
  // the context has neither (a tool or a test that needs no frames).
  Platform::PacketDriver* Driver = nullptr;
  // The memory budget of the state per address and connection, in bytes (TStateBudget); 0 leaves
  // it unbounded.
  uint64_t StateBudget = 0;
};

class TEngineContext : public TCoreContext {
public:
  explicit TEngineContext(TEngineContextOptions options = {});
  ~TEngineContext() override;

  // nullptr without inspection.
  TDPIEngine* DPI() const { return FDPI.get(); }
  // What the streams, connections, inspected flows and mapped connections may take.
  TStateBudget& StateBudget() { return *FStateBudget; }
  THWMap& HWMap() { return FHWMap; }
  TCoreGroupList& Groups() { return *FGroups; }
  // The host names learnt from DNS answers and TLS greetings, which domain-name conditions match.
  TCoreDNSCache& HostNames() { return *FHostNames; }
  TCoreAddrMatcher& Matcher() { return *FMatcher; }
  TCoreRuleList& Rules() { return *FRules; }
  TCoreQuotaList& Quotas() { return *FQuotas; }
  TCoreQuotaBoostDict& QuotaBoosts() { return *FQuotaBoosts; }
  TCoreScheduleList& Schedules() { return *FSchedules; }
  // The port mappings of mapped rules and the client connections they redirected.
  TCoreMappingList& Mappings() { return *FMappings; }
  TCoreNotificationList& Notifications() { return *FNotifications; }
  TCoreThreadInfoList& ThreadInfo() { return *FThreadInfo; }
  TCoreBridgeList& Bridges() { return *FBridges; }
  // The files the end-user web page offers.
  TCoreWebFileList& WebFiles() { return *FWebFiles; }
  // EHardException "The engine has no packet driver" without a driver.
  TCoreAdapterList& Adapters() const;
  TCoreFrameSender& Sender() const;
  bool HasDriver() const { return FDriver != nullptr; }
  Platform::PacketDriver* Driver() const { return FDriver; }

  // Whether an object of a kind a rule may name exists. The lists of quotas, schedules and
  // notifications install their checks here when they are built; until then every ID of that kind
  // is accepted. Set while no rule is being added or edited.
  void SetRuleReferenceCheck(TRuleReferenceKind Kind, TRuleReferenceCheck Check);
  bool RuleReferenceExists(TRuleReferenceKind Kind, uint32_t ID) const;

  // The host-name unit calls it when it has learnt a name, and the groups' hook when they changed:
  // the rule match cache's older answers may rest on what the address tests said before, so none
  // of them is used again. Takes no lock.
  void AddressVerdictsChanged();

  // Mail the engine builds (rate and quota notices) goes to the mailer the controller installs
  // here. Mail queued before a mailer is installed waits and is handed to it when it is; an empty
  // sink makes mail wait again. Never waits for a mail server.
  using TMailSink =
      std::function<void(const std::string& Recipients, const std::string& Subject, const std::string& Body)>;
  void SetMailSink(TMailSink Sink);
  void QueueMail(const std::string& Recipients, const std::string& Subject, const std::string& Body);

  // ---- values the packet path reads for every frame, without a lock ----

  // The TCP port this machine's command server listens on (0: none). Its own connections pass
  // blocked rules and shaping, so the console can always reach the engine.
  uint16_t CommandPort() const { return FCommandPort.load(std::memory_order_relaxed); }
  void SetCommandPort(uint16_t Port) { FCommandPort.store(Port, std::memory_order_relaxed); }
  // The timer tick of the latest live-usage request of a console (0 until the first): while one
  // came within the last minute, the streams track their connections for it.
  uint32_t LastLiveUsageRequest() const { return FLastLiveUsageRequest.load(std::memory_order_relaxed); }
  void NoteLiveUsageRequest(uint32_t Tick) { FLastLiveUsageRequest.store(Tick, std::memory_order_relaxed); }
  // Set while the packet threads are rebuilt after a change of the adapter list: an adapter may be
  // gone, so failures of the driver calls that take a thread down are expected and not logged.
  bool AdapterChanging() const { return FAdapterChanging.load(std::memory_order_relaxed); }
  void SetAdapterChanging(bool Value) { FAdapterChanging.store(Value, std::memory_order_relaxed); }

private:
  class TGroupCleanup;

  void Wire();

  // Declared in building order: members are freed in the reverse order.
  std::unique_ptr<TStateBudget> FStateBudget;
  std::unique_ptr<TDPIEngine> FDPI;
  THWMap FHWMap;
  std::unique_ptr<TCoreGroupList> FGroups;
  std::unique_ptr<TCoreDNSCache> FHostNames;
  std::unique_ptr<TCoreAddrMatcher> FMatcher;
  // The objects rules name outlive the rules.
  std::unique_ptr<TCoreQuotaList> FQuotas;
  std::unique_ptr<TCoreQuotaBoostDict> FQuotaBoosts;
  std::unique_ptr<TCoreScheduleList> FSchedules;
  std::unique_ptr<TCoreMappingList> FMappings;
  std::unique_ptr<TCoreNotificationList> FNotifications;
  std::unique_ptr<TCoreRuleList> FRules;
  std::unique_ptr<TGroupCleanup> FGroupCleanup;
  Platform::PacketDriver* const FDriver;
  std::unique_ptr<TCoreThreadInfoList> FThreadInfo;
  std::unique_ptr<TCoreBridgeList> FBridges;
  std::unique_ptr<TCoreWebFileList> FWebFiles;
  std::unique_ptr<TCoreAdapterList> FAdapters;
  std::unique_ptr<TCoreFrameSender> FSender;
  std::array<TRuleReferenceCheck, 3> FReferenceChecks;
  std::atomic<uint16_t> FCommandPort{0};
  std::atomic<uint32_t> FLastLiveUsageRequest{0};
  std::atomic<bool> FAdapterChanging{false};
  struct TWaitingMail {
    std::string Recipients, Subject, Body;
  };
  std::mutex FMailLock;
  TMailSink FMailSink;
  std::deque<TWaitingMail> FWaitingMail;
};

}  // namespace Core
