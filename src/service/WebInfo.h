#pragma once
// What the end-user web page shows: a person logs in with the name of a rule and that rule's
// end-user password and sees, for each of the rule's streams that are theirs, the current rate,
// the quota state, the totals and the usage per day, as texts formatted for display. This unit
// checks the login and collects that data into a page (TWebTemplate) under the engine's locks;
// the page server renders it after they are released.
//
// Which streams are the caller's is decided by the address the connection comes from, as the
// socket reports it: nothing the client sends (headers, parameters) can name another address.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "general/IPUtil.h"
#include "general/SysUtils.h"
#include "service/WebTemplate.h"

namespace Core {

class TEngineContext;
class TCoreRuleItem;
class TCoreRuleStreamItem;

// What the page shows of a rule's quota for one of its streams.
struct TWebQuotaFigures {
  std::string Name;
  // The quota's description with its active boosts.
  std::string Type;
  // When the current period ends.
  std::string Expire;
  // Bytes of the current period: the stored usage plus the stream's bytes not flushed yet.
  uint64_t PeriodRecv = 0;
  uint64_t PeriodSend = 0;
  // False for quotas counted per hour or per minute: the page then shows no per-day rows.
  bool ShowPerDay = true;
  // Whether a day lies in the quota's current period; empty: every day does.
  std::function<bool(General::TDate)> InPeriod;
};

// The page's access to the engine's quotas: the quota list and the quota-boost table behind Lock
// and Unlock, and the figures of one rule's quota for one stream.
class TWebQuotaView {
public:
  virtual ~TWebQuotaView() = default;
  // Takes (releases) the quota list's and the quota-boost table's locks; called under the settings
  // and rule-list locks, as the engine's lock order has it.
  virtual void Lock() {}
  virtual void Unlock() {}
  // The figures of the rule's quota for the stream; nothing when the rule has no quota or its
  // quota is gone (deleted while the rule still names it): such a rule shows no quota.
  virtual std::optional<TWebQuotaFigures> Figures(const TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream) {
    (void)Rule;
    (void)Stream;
    return std::nullopt;
  }
};

// The engine's quotas as the page sees them: the quota list's and the boost table's locks, and per
// stream the quota's name, its description with the active boosts, the period's end and bytes, and
// which days it covers.
std::unique_ptr<TWebQuotaView> EngineQuotaView(TEngineContext& Engine);

// One day's usage of a stream.
struct TWebDayUsage {
  General::TDate Day = 0;
  uint64_t Recv = 0;
  uint64_t Send = 0;
};

// The stored usage per day of one stream of a rule (the usage report's rows), in date order. Takes
// the database lock.
std::vector<TWebDayUsage> StreamDayUsage(TEngineContext& Engine, uint32_t RuleID, uint32_t StreamID);

// The address a connection comes from, from its text as the socket reports it. An IPv4 client of
// a dual-stack socket (::ffff:a.b.c.d) is the IPv4 address. False for a text that is no address.
bool ParseClientAddress(std::string_view Text, General::TIPAddr& Addr);

class TWebInfoPage {
public:
  // The MAC of a neighbour with the address; false when the neighbour table has none.
  using THWAddrResolver = std::function<bool(const General::TIPAddr&, General::THWAddr&)>;

  // The engine outlives the page.
  explicit TWebInfoPage(TEngineContext& Engine);
  ~TWebInfoPage();
  TWebInfoPage(const TWebInfoPage&) = delete;
  TWebInfoPage& operator=(const TWebInfoPage&) = delete;

  // Whether some rule has the name and the end-user password, both compared exactly. A rule with
  // an empty password lets nobody in. Takes the rule-list lock.
  bool Authenticate(const std::string& User, const std::string& Pass) const;

  // Fills the page: the template is the settings' header, usage and footer; Data."rule" holds one
  // object per stream shown, for every rule (in list order) with the name and password: every
  // stream of a rule without tracking, only the client's stream of a tracking rule. Holds the
  // settings, rule-list and quota locks while it collects; reads the database, never writes it. A
  // database error raises.
  void Fill(TWebTemplate& Page, const std::string& User, const std::string& Pass, const General::TIPAddr& Client);

  // For tests and tools: another view of the quotas, another neighbour table.
  void SetQuotaView(std::unique_ptr<TWebQuotaView> View);
  void SetHWAddrResolver(THWAddrResolver Resolver);

private:
  class TClient;

  bool RuleLetsIn(const TCoreRuleItem& Rule, const std::string& User, const std::string& Pass) const;
  void AddStream(General::TJSONValue& Rules, const TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream);

  TEngineContext& FEngine;
  std::unique_ptr<TWebQuotaView> FQuotas;
  THWAddrResolver FResolveHWAddr;
};

}  // namespace Core
