/*
 * Gathers what the web page shows a client: the template lines from the settings and, as JSON, the
 * streams of the rules whose name and password were given. Fill takes the settings, rule and quota
 * locks, picks the streams through TClient and hands each to AddStream, which asks the quota view
 * for figures and StreamDayUsage for the daily rows. The quota view and the MAC lookup are
 * replaceable members, with defaults set by the constructor. The database lock is taken inside the
 * Fill locks, in keeping with the engine's order.
 */
#include "service/WebInfo.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "core/Lock.h"
#include "core/Settings.h"
#include "core/Types.h"
#include "engine/Context.h"
#include "engine/Rules.h"
#include "general/SQLiteDB.h"
#include "service/UsageReports.h"

namespace Core {

namespace {

using Common::TCommonRuleStreamAddrType;
using Common::TRuleTracking;
using General::TIPAddr;
using General::TJSONValue;

// Compares every byte whatever the first difference, so that the time a wrong password takes tells
// nothing about how much of it was right.
bool SamePassword(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // XOR gives 0 only for equal bytes and OR never clears a bit, so one mismatch anywhere keeps
  // diff above 0: "abc" against "abd" ends at 7.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The total is formatted from the sum of the byte counts, not derived from the two formatted
// texts.
void AddTotals(TJSONValue& object, const Common::TCommonSettings& settings, uint64_t recv, uint64_t send) {
  object.AddString("recv", settings.FormatSize(recv));
  object.AddString("send", settings.FormatSize(send));
  object.AddString("total", settings.FormatSize(recv + send));
}

}  // namespace

namespace {

// The engine's quota list and boost table behind the page.
class TEngineQuotaView final : public TWebQuotaView {
public:
  explicit TEngineQuotaView(TEngineContext& Engine) : FEngine(Engine) {}

  // Quotas come before boosts, as in the order the engine's other lock holders follow; swapping
  // them could deadlock with a thread that holds one and waits for the other.
  void Lock() override {
    FEngine.Quotas().Lock();
    FEngine.QuotaBoosts().Lock();
  }
  void Unlock() override {
    FEngine.QuotaBoosts().Unlock();
    FEngine.Quotas().Unlock();
  }

  // Returns nothing for a rule that is not of the quota type or whose quota ID is not in the list;
  // AddStream then falls back to the stream's own byte totals. The quota pointer stays inside the
  // list, so the caller must hold the lock throughout.
  std::optional<TWebQuotaFigures> Figures(const TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream) override {
    if (Rule.RateType() != Common::TRuleRateType::rtQuota) return std::nullopt;
    const TCoreQuotaItem* quota = FEngine.Quotas().Find(Rule.QuotaID());
    if (quota == nullptr) return std::nullopt;
    // Read once, so that the boost, the period usage and the day filter agree even when the call
    // runs across the end of a period.
    const General::TDateTime now = General::Now();
    TWebQuotaFigures figures;
    figures.Name = quota->Name();
    Common::TVolumeThreshold boost;
    GetBoostTotal(FEngine.QuotaBoosts(), *quota, Rule.ID(), now, boost);
    figures.Type = quota->ToStringWithBoost(boost);
    figures.Expire = quota->GetResetText();
    GetStreamPeriodUsage(FEngine.DB(), *quota, Rule.ID(), Stream, now, figures.PeriodRecv, figures.PeriodSend);
    const General::TDate today = General::DateOf(now);
    // Decides which daily rows AddStream shows. Periods of hours or minutes are shorter than a
    // row's day, so the daily table is dropped for them.
    switch (quota->Period()) {
      case Common::TQuotaPeriod::qpPerHour:
      case Common::TQuotaPeriod::qpPerMin:
        figures.ShowPerDay = false;
        break;
      case Common::TQuotaPeriod::qpPerDay:
        figures.InPeriod = [today](General::TDate day) { return day == today; };
        break;
      case Common::TQuotaPeriod::qpPerWeek:
      case Common::TQuotaPeriod::qpPerMonth: {
        General::TDate first, last;
        if (quota->Period() == Common::TQuotaPeriod::qpPerWeek)
          quota->GetWeekPeriod(today, first, last);
        else
          quota->GetMonthPeriod(today, first, last);
        // Both ends count: with first 100 and last 106, seven days pass. The bounds are captured
        // by value because the filter is called after this function has returned.
        figures.InPeriod = [first, last](General::TDate day) { return first <= day && day <= last; };
        break;
      }
      // InPeriod stays unset, which AddStream takes as no restriction on the days.
      case Common::TQuotaPeriod::qpIndefinite:
        break;
    }
    return figures;
  }

private:
  TEngineContext& FEngine;
};

}  // namespace

std::unique_ptr<TWebQuotaView> EngineQuotaView(TEngineContext& Engine) {
  return std::make_unique<TEngineQuotaView>(Engine);
}

// Reads one stream's stored days in ascending order, which AddStream relies on when it takes the
// last element as the latest day. It does not flush, so bytes still pending are absent from the
// result.
std::vector<TWebDayUsage> StreamDayUsage(TEngineContext& Engine, uint32_t RuleID, uint32_t StreamID) {
  TCoreUsageSelection selection;
  selection.RuleID = RuleID;
  selection.StreamID = StreamID;
  // Built once, since the text depends only on which conditions are wanted: the 1 merely makes
  // both IDs nonzero and never reaches the statement. Both parameters are therefore always bound,
  // and an ID of 0 is compared as 0 here instead of selecting everything.
  static const std::string sql = [] {
    TCoreUsageSelection both;
    both.RuleID = both.StreamID = 1;
    return UsageReportSQL(false, both);
  }();
  std::vector<TWebDayUsage> days;
  TCoreDB& db = Engine.DB();
  General::TSQLiteDBLock lock(db);
  Detail::RunStatement(db, sql, [&] {
    db.SetParamByNameAsInt64("RULE_ID", RuleID);
    db.SetParamByNameAsInt64("STREAM_ID", StreamID);
    // STREAM_ID, DAY, RECV_BYTES, SEND_BYTES.
    while (db.Next()) {
      TWebDayUsage day;
      day.Day = db.FieldAsDate(1);
      day.Recv = static_cast<uint64_t>(db.FieldAsInt64(2));
      day.Send = static_cast<uint64_t>(db.FieldAsInt64(3));
      days.push_back(day);
    }
  });
  return days;
}

// Tries IPv4 first, then IPv6. Text that is neither leaves Addr empty and returns false, and an
// empty address matches no stream in TClient.
bool ParseClientAddress(std::string_view Text, TIPAddr& Addr) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(Text);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    Addr = TIPAddr::Create(v4.s_addr);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    Addr = TIPAddr{};
    return false;
  }
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t mapped;
    std::memcpy(&mapped, v6.s6_addr + 12, sizeof(mapped));
    Addr = TIPAddr::Create(mapped);
    return true;
  }
  General::TIn6_addr addr6;
  std::memcpy(addr6.Bytes, v6.s6_addr, sizeof(addr6.Bytes));
  Addr = TIPAddr::Create(addr6);
  return true;
}

// The requesting client of one page: its address, and its MAC once a stream kept by MAC asks for
// it (looked up once per page).
class TWebInfoPage::TClient {
public:
  // The resolver is held by reference and must outlive the client; Fill passes the page's own
  // member.
  TClient(const TIPAddr& Addr, const THWAddrResolver& Resolve) : FAddr(Addr), FResolve(Resolve) {}

  bool Matches(const TCoreRuleStreamItem& Stream) {
    if (Stream.AddrType() == TCommonRuleStreamAddrType::atIPAddr) return !FAddr.IsEmpty() && Stream.IPAddr() == FAddr;
    if (!FResolved) {
      // Set before the outcome is known, so a failed lookup is remembered too and not repeated for
      // each further stream.
      FResolved = true;
      FHasMAC = !FAddr.IsEmpty() && FResolve && FResolve(FAddr, FMAC);
    }
    return FHasMAC && Stream.HWAddr() == FMAC;
  }

private:
  TIPAddr FAddr;
  const THWAddrResolver& FResolve;
  bool FResolved = false;
  bool FHasMAC = false;
  General::THWAddr FMAC{};
};

TWebInfoPage::TWebInfoPage(TEngineContext& Engine)
    : FEngine(Engine),
      FQuotas(EngineQuotaView(Engine)),
      FResolveHWAddr([](const TIPAddr& addr, General::THWAddr& mac) { return addr.ResolveHWAddr(mac); }) {}

TWebInfoPage::~TWebInfoPage() = default;

// Fill locks and uses the view without testing it, so it must not be null.
void TWebInfoPage::SetQuotaView(std::unique_ptr<TWebQuotaView> View) { FQuotas = std::move(View); }
// With an empty resolver, streams kept by MAC match no client.
void TWebInfoPage::SetHWAddrResolver(THWAddrResolver Resolver) { FResolveHWAddr = std::move(Resolver); }

// A rule without a user password lets nobody in, even when an empty password is given. Takes no
// lock: the caller holds the rule list's.
bool TWebInfoPage::RuleLetsIn(const TCoreRuleItem& Rule, const std::string& User, const std::string& Pass) const {
  return !Rule.UserPassword().empty() && Rule.Name() == User && SamePassword(Rule.UserPassword(), Pass);
}

bool TWebInfoPage::Authenticate(const std::string& User, const std::string& Pass) const {
  TCoreRuleList& rules = FEngine.Rules();
  TLockGuard<TCoreRuleList> guard(rules);
  for (const auto& rule : rules)
    if (RuleLetsIn(*rule, User, Pass)) return true;
  return false;
}

// Checks the credentials again for each rule instead of relying on an earlier Authenticate, so
// wrong ones give a page with an empty "rule" array. Several rules may share a name and password;
// all of them are shown.
void TWebInfoPage::Fill(TWebTemplate& Page, const std::string& User, const std::string& Pass, const TIPAddr& Client) {
  TCoreSettings& settings = FEngine.Settings();
  TCoreSettingsLock settingsLock(settings);
  TCoreRuleList& rules = FEngine.Rules();
  TLockGuard<TCoreRuleList> rulesLock(rules);
  TLockGuard<TWebQuotaView> quotasLock(*FQuotas);

  Page.Lines.clear();
  for (const Common::TStringList* part : {&settings.WebPageHeader(), &settings.WebPageUsage(), &settings.WebPageFooter()})
    Page.Lines.insert(Page.Lines.end(), part->begin(), part->end());
  Page.Data = TJSONValue::Object();
  TJSONValue& shown = Page.Data.AddArray("rule");

  TClient client(Client, FResolveHWAddr);
  for (const auto& rule : rules) {
    if (!RuleLetsIn(*rule, User, Pass)) continue;
    TCoreRuleStreamList& streams = rule->Streams();
    for (int32_t i = 0; i < streams.Count(); ++i) {
      TCoreRuleStreamItem& stream = *streams.ValueAt(i);
      // A rule without tracking shows its streams to every client that logged in. Testing this
      // first also spares the MAC lookup.
      if (rule->Tracking() == TRuleTracking::rtNone || client.Matches(stream)) AddStream(shown, *rule, stream);
    }
  }
}

// Works under the locks Fill holds; the stream's counters and the quota figures are read without
// taking them again.
void TWebInfoPage::AddStream(TJSONValue& Rules, const TCoreRuleItem& Rule, TCoreRuleStreamItem& Stream) {
  const Common::TCommonSettings& settings = FEngine.Settings();
  TJSONValue& object = Rules.AppendObject();
  object.AddString("name", Stream.IsNullAddr() ? Rule.Name() : Rule.Name() + " [" + Stream.AddrData() + "]");
  object.AddString("rate", settings.FormatRate(Rule.RateType() == Common::TRuleRateType::rtQuota ? Stream.RateValue()
                                                                                                  : Rule.RateValue()));

  const std::optional<TWebQuotaFigures> quota = FQuotas->Figures(Rule, Stream);
  if (quota) {
    TJSONValue& figures = object.AddObject("quota");
    figures.AddString("name", quota->Name);
    figures.AddString("type", quota->Type);
    figures.AddString("expire", quota->Expire);
    figures.AddString("used", std::to_string(Stream.QuotaUsage()) + "%");
    AddTotals(object, settings, quota->PeriodRecv, quota->PeriodSend);
  } else {
    AddTotals(object, settings, Stream.RecvBytes(), Stream.SendBytes());
  }

  // Hourly and per-minute quotas end here, with no "perday" member in the object.
  if (quota && !quota->ShowPerDay) return;
  TJSONValue& perDay = object.AddArray("perday");
  // Today's row includes the bytes counted since the last usage flush: the page shows the figures
  // of the moment without writing to the database, however often it is asked for.
  std::vector<TWebDayUsage> days = StreamDayUsage(FEngine, Rule.ID(), Stream.ID());
  if (Stream.PendingRecv() != 0 || Stream.PendingSend() != 0) {
    const General::TDate today = General::Today();
    // Rows come in day order, so only the last can be today's. With 1000 bytes stored for today
    // and 200 pending the row shows 1200; with no row for today, one starting at 0 is appended and
    // shows 200.
    if (days.empty() || days.back().Day != today) days.push_back({today, 0, 0});
    days.back().Recv += static_cast<uint64_t>(Stream.PendingRecv());
    days.back().Send += static_cast<uint64_t>(Stream.PendingSend());
  }
  for (const TWebDayUsage& day : days) {
    // Applied after the pending bytes were merged in, so a row appended for today passes the same
    // period test as the stored ones.
    if (quota && quota->InPeriod && !quota->InPeriod(day.Day)) continue;
    TJSONValue& row = perDay.AppendObject();
    row.AddString("date", settings.FormatDate(day.Day));
    AddTotals(row, settings, day.Recv, day.Send);
  }
}

}  // namespace Core
