/*
 * Ties the rule list in memory to its tables: it maps rule fields to columns of RULE, checks what
 * rules refer to, and loads and stores their notification links. A change to an item goes through
 * ItemChanged, which marks the rule index stale and looks after the streams' budget. Changed then
 * finishes what has to wait until the rows are stored. After a load, AfterLoad attaches streams
 * and links to the rules that were read and reports the rows whose rule is absent. The list's lock
 * guards the rules, while FReported has a lock of its own.
 */
#include "engine/Rules.h"

#include <array>
#include <atomic>
#include <cmath>

#include "common/Streaming.h"
#include "common/Types.h"
#include "core/DB.h"
#include "engine/Context.h"
#include "engine/Groups.h"

namespace Core {

using Common::TRuleAddrType;
using Common::TRulePortType;
using Common::TRuleRateType;
using Common::TRuleValidityType;

// ---- TCoreRuleItem ----

TCoreRuleItem::TCoreRuleItem() : FStreams(this) {}

void TCoreRuleItem::Describe(Common::TPropertyVisitor& v) {
  // Reading may change the rate: the streams' ticks so far run at the old one.
  for (int32_t i = 0; i < FStreams.Count(); ++i) {
    FStreams.ValueAt(i)->BringUpToDate();
    FStreams.ValueAt(i)->BringRingUpToDate();
  }
  TCommonRuleItem::Describe(v);
  if (!FSettingsOnly) v.Value("Streams", FStreams);
  // Called on every pass, since nothing here tells whether the visitor was reading and has set a
  // new rate. It must follow the catch-up above, or ticks already past would be counted at the new
  // rate.
  RateChanged();
}

// The flag makes Describe pass over Streams, so loading settings leaves the rule's running streams
// alone. Being a member, it has to be dropped on an exception too; left set, it would keep the
// streams out of every later Describe.
void TCoreRuleItem::LoadSettingsFromXML(Common::TXMLReader& reader) {
  FSettingsOnly = true;
  try {
    LoadFromXML(reader);
  } catch (...) {
    FSettingsOnly = false;
    throw;
  }
  FSettingsOnly = false;
}

// One side is enough; UpdateDomainNameFlag asks this of each rule until one says yes.
bool TCoreRuleItem::HasDomainNameAddr() const {
  return FSrcAddr.AddrType() == TRuleAddrType::atDomainName || FDstAddr.AddrType() == TRuleAddrType::atDomainName;
}

// ---- the RULE table ----

namespace {

using R = TCoreRuleItem;

// Bits of the FLAGS column; bit value 1 is not used.
constexpr int64_t FlagSrcAddrInverted = 2;
// These values are stored in rows, so changing one would give existing rows another meaning. A
// rule with its source address and destination port inverted stores 2 + 16 = 18.
constexpr int64_t FlagDstAddrInverted = 4;
constexpr int64_t FlagSrcPortInverted = 8;
constexpr int64_t FlagDstPortInverted = 16;
constexpr int64_t FlagMappingPortInverted = 32;

// The inverted flag of one of a rule's conditions, as a bit of FLAGS.
template <class F>
TColumns<R>::TFlag InvertedFlag(int64_t bit, F condition) {
  // One accessor serves both directions: it is handed a const rule for reading and a mutable one
  // for writing, and it must return a reference, or the setter would change a copy. It is captured
  // by value because both lambdas outlive this call.
  return {bit, [condition](const R& r) { return condition(r).Inverted(); },
          [condition](R& r, bool value) { condition(r).SetInverted(value); }};
}

// The three columns PREFIX_PENALTY_ENABLED, _THRESHOLD and _REDUCTION of one penalty.
template <class F>
void PenaltyColumns(TColumns<R>& c, const std::string& prefix, F penalty) {
  // The prefix is joined to fixed endings, so "TIME" gives TIME_PENALTY_ENABLED, and the same
  // three accessors serve each penalty.
  c.Boolean(prefix + "_PENALTY_ENABLED", [penalty](const R& r) { return penalty(r).Enabled(); },
            [penalty](R& r, bool v) { penalty(r).SetEnabled(v); });
  c.Integer(prefix + "_PENALTY_THRESHOLD", [penalty](const R& r) { return penalty(r).Threshold(); },
            [penalty](R& r, uint32_t v) { penalty(r).SetThreshold(v); });
  c.Integer(prefix + "_PENALTY_REDUCTION", [penalty](const R& r) { return penalty(r).Reduction(); },
            [penalty](R& r, uint32_t v) { penalty(r).SetReduction(v); });
}

// Before and after dates keep their time; a monthly rule stores its day of the month as a number.
TColumnValue ValidityDateValue(const R& r) {
  switch (r.ValidityType()) {
    case TRuleValidityType::vtBefore:
    case TRuleValidityType::vtAfter:
      return TColumnDateTime{r.ValidityDate()};
    case TRuleValidityType::vtMonthly:
      // Drops any fraction: 15.75 is stored as 15.
      return static_cast<int64_t>(std::trunc(r.ValidityDate()));
    case TRuleValidityType::vtAlways:
      break;
  }
  // A rule that is always valid has no date to store, so the column gets no value.
  return std::monostate{};
}

void SetValidityDate(R& r, const TColumnField& f) {
  // Reads the field by the validity type the rule already has, so that type must be set first. For
  // a rule that is always valid the field is ignored and the date stays as it is.
  switch (r.ValidityType()) {
    case TRuleValidityType::vtBefore:
    case TRuleValidityType::vtAfter:
      r.SetValidityDate(f.AsDateTime());
      break;
    case TRuleValidityType::vtMonthly:
      r.SetValidityDate(static_cast<double>(f.AsInt64()));
      break;
    case TRuleValidityType::vtAlways:
      break;
  }
}

}  // namespace

// Each entry pairs a getter for writing with a setter for reading, so one description serves both
// ways. The order matters wherever a setter looks at something set earlier.
void TCoreRuleList::DescribeColumns(TColumns<TCoreRuleItem>& c) {
  TCoreManagedObjectList::DescribeColumns(c);
  // Empty texts are stored as NULL whatever the connection's setting: the table's CHECKs rely on it.
  constexpr TEmptyText Null = TEmptyText::etNull;

  // Has a getter only: the position belongs to the list, which works it out when the row is
  // written.
  c.WrittenInteger("POS", [this](const R& r) { return PositionOf(r); });
  c.Boolean("ENABLED", &R::Enabled, &R::SetEnabled);
  c.Boolean("COMBINED", &R::Combined, &R::SetCombined);
  c.Enum("DIRECTION", &R::Direction, &R::SetDirection);
  c.Enum("PROTOCOL", &R::Protocol, &R::SetProtocol);
  c.Enum("RATE_TYPE", &R::RateType, &R::SetRateType);
  c.Integer("RATE_IN", [](const R& r) { return r.RateValue().In(); }, [](R& r, int32_t v) { r.RateValue().SetIn(v); });
  c.Integer("RATE_OUT", [](const R& r) { return r.RateValue().Out(); },
            [](R& r, int32_t v) { r.RateValue().SetOut(v); });
  // The ID is stored only while the rate really comes from a quota, so one left over from an
  // earlier setting does not stay in the row as a reference. The schedule and mapping IDs below
  // follow the same rule.
  c.Integer("QUOTA_ID", &R::QuotaID, &R::SetQuotaID).StoredWhen([](const R& r) {
    return r.RateType() == TRuleRateType::rtQuota;
  });
  c.Boolean("SCHEDULED", &R::Scheduled, &R::SetScheduled);
  c.Integer("SCHEDULE_ID", &R::ScheduleID, &R::SetScheduleID).StoredWhen(&R::Scheduled);
  c.Boolean("MAPPED", &R::Mapped, &R::SetMapped);
  c.Integer("MAPPING_ID", &R::MappingID, &R::SetMappingID).StoredWhen(&R::Mapped);
  // The kind comes before the text here as well, for the reason given at the addresses below.
  c.Enum("MAPPING_PORT_TYPE", [](const R& r) { return r.MappingPort().PortType(); },
         [](R& r, TRulePortType v) { r.MappingPort().SetPortType(v); });
  c.Text("MAPPING_PORT", [](const R& r) { return r.MappingPort().AsString(); },
         [](R& r, const std::string& v) { r.MappingPort().SetAsString(v); }, Null);
  c.Integer("ADAPTER_ID", &R::AdapterID, &R::SetAdapterID);

  // The kinds first: how a text reads depends on its kind.
  c.Enum("SRC_ADDR_TYPE", [](const R& r) { return r.SrcAddr().AddrType(); },
         [](R& r, TRuleAddrType v) { r.SrcAddr().SetAddrType(v); });
  c.Enum("DST_ADDR_TYPE", [](const R& r) { return r.DstAddr().AddrType(); },
         [](R& r, TRuleAddrType v) { r.DstAddr().SetAddrType(v); });
  c.Text("SRC_ADDR_VALUE", [](const R& r) { return r.SrcAddr().AsString(); },
         [](R& r, const std::string& v) { r.SrcAddr().SetAsString(v); }, Null);
  c.Text("DST_ADDR_VALUE", [](const R& r) { return r.DstAddr().AsString(); },
         [](R& r, const std::string& v) { r.DstAddr().SetAsString(v); }, Null);
  c.Enum("SRC_PORT_TYPE", [](const R& r) { return r.SrcPort().PortType(); },
         [](R& r, TRulePortType v) { r.SrcPort().SetPortType(v); });
  c.Enum("DST_PORT_TYPE", [](const R& r) { return r.DstPort().PortType(); },
         [](R& r, TRulePortType v) { r.DstPort().SetPortType(v); });
  c.Text("SRC_PORT", [](const R& r) { return r.SrcPort().AsString(); },
         [](R& r, const std::string& v) { r.SrcPort().SetAsString(v); }, Null);
  c.Text("DST_PORT", [](const R& r) { return r.DstPort().AsString(); },
         [](R& r, const std::string& v) { r.DstPort().SetAsString(v); }, Null);

  c.Enum("TRACKING", &R::Tracking, &R::SetTracking);
  c.Enum("MATCH_HWADDR_TYPE", [](const R& r) { return r.HWAddrMatch().Kind(); },
         [](R& r, Common::TRuleHWAddrMatchKind v) { r.HWAddrMatch().SetKind(v); });
  // The address is kept as text and parsed on reading. It is stored only when the kind asks for a
  // hardware address, just as the IP header value below depends on its own kind.
  c.Text("MATCH_HWADDR_VALUE", [](const R& r) { return r.HWAddrMatch().Value().ToString(); },
         [](R& r, const std::string& v) { r.HWAddrMatch().SetValue(General::THWAddr::Create(v)); })
      .StoredWhen([](const R& r) { return r.HWAddrMatch().Kind() != Common::TRuleHWAddrMatchKind::mkNoHWAddr; });
  c.Enum("MATCH_IPHEAD_TYPE", [](const R& r) { return r.IPHeadMatch().Kind(); },
         [](R& r, Common::TRuleIPHeadMatchKind v) { r.IPHeadMatch().SetKind(v); });
  c.Integer("MATCH_IPHEAD_VALUE", [](const R& r) { return r.IPHeadMatch().Value(); },
            [](R& r, uint8_t v) { r.IPHeadMatch().SetValue(v); })
      .StoredWhen([](const R& r) { return r.IPHeadMatch().Kind() != Common::TRuleIPHeadMatchKind::mkNoIPHead; });

  // The accessors return references, so the penalty's setters reach the rule itself.
  PenaltyColumns(c, "TIME", [](auto& r) -> auto& { return r.TimePenalty(); });
  PenaltyColumns(c, "SIZE", [](auto& r) -> auto& { return r.SizePenalty(); });
  PenaltyColumns(c, "CONN", [](auto& r) -> auto& { return r.ConnPenalty(); });
  c.Boolean("FLOOD_PENALTY_ENABLED", &R::FloodPenalty, &R::SetFloodPenalty);
  c.Integer("DPI_MASK", &R::DPIMask, &R::SetDPIMask);
  c.Text("USER_PASSWORD", &R::UserPassword, &R::SetUserPassword, Null);
  c.Text("USER_EMAIL", &R::UserEmail, &R::SetUserEmail, Null);

  // The inverted marks of five conditions share this one column, a bit for each.
  c.Flags("FLAGS", {InvertedFlag(FlagSrcAddrInverted, [](auto& r) -> auto& { return r.SrcAddr(); }),
                    InvertedFlag(FlagDstAddrInverted, [](auto& r) -> auto& { return r.DstAddr(); }),
                    InvertedFlag(FlagSrcPortInverted, [](auto& r) -> auto& { return r.SrcPort(); }),
                    InvertedFlag(FlagDstPortInverted, [](auto& r) -> auto& { return r.DstPort(); }),
                    InvertedFlag(FlagMappingPortInverted, [](auto& r) -> auto& { return r.MappingPort(); })});

  // Must stay ahead of VALIDITY_DATE, because SetValidityDate chooses how to read the date by this
  // type.
  c.Enum("VALIDITY_TYPE", &R::ValidityType, &R::SetValidityType);
  c.Column("VALIDITY_DATE", &ValidityDateValue, &SetValidityDate);

  c.Integer("THROTTLE_MASK", [](const R& r) { return r.WideThrottle().DPIMask(); },
            [](R& r, uint32_t v) { r.WideThrottle().SetDPIMask(v); });
  c.Integer("THROTTLE_REDUCTION", [](const R& r) { return r.WideThrottle().Reduction(); },
            [](R& r, uint32_t v) { r.WideThrottle().SetReduction(v); });
  c.Integer("THROTTLE_DURATION", [](const R& r) { return r.WideThrottle().Duration(); },
            [](R& r, uint32_t v) { r.WideThrottle().SetDuration(v); });
}

// ---- TCoreRuleList ----

TCoreRuleList::TCoreRuleList(TEngineContext& Engine) : TCoreManagedObjectList(Engine.DB()), FEngine(Engine) {}

TCoreRuleList::~TCoreRuleList() = default;

void TCoreRuleList::ItemChanged(TCoreRuleItem* item, TItemChangeKind kind) {
  // Whatever changed, the index is rebuilt, and no answer drawn from the list as it was is used:
  // not every change of the list ends in Changed (a move, an item added in memory).
  FIndexStale.store(true, std::memory_order_relaxed);
  FMatchCache.RulesSwitched();
  switch (kind) {
    case TItemChangeKind::ckRemoved:
    case TItemChangeKind::ckExtracted:
      // The rule's streams are about to be freed with it.
      KeepPendingNoLock(*item);
      // FJoined holds bare pointers. A rule added and removed again before Changed runs would
      // otherwise be touched there after it is freed.
      std::erase(FJoined, item);
      item->Streams().SetBudget(nullptr);
      break;
    case TItemChangeKind::ckAdded:
      // Only noted here: the row is to be stored with the rate as given, and Changed puts the
      // quota's rate in afterwards.
      FJoined.push_back(item);
      item->Streams().SetBudget(&FEngine.StateBudget());
      break;
    case TItemChangeKind::ckEdited:
      // An edited rule keeps its streams: the next flush takes what they counted, as ever.
    case TItemChangeKind::ckMoved:
      break;
  }
}

void TCoreRuleList::LoadFromCommand(TCoreRuleItem& item, Common::TXMLReader& reader) {
  item.LoadSettingsFromXML(reader);
}

// Copies the quota's initial rate into the rule in memory. The quota list stays locked until the
// copy is done, since the item found is valid only that long. If the quota is missing, the rule
// keeps the rate it has.
void TCoreRuleList::TakeQuotaRate(TCoreRuleItem& rule) {
  if (rule.RateType() != TRuleRateType::rtQuota) return;
  TCoreQuotaList& quotas = FEngine.Quotas();
  TLockGuard<TCoreQuotaList> guard(quotas);
  if (const TCoreQuotaItem* quota = quotas.Find(rule.QuotaID())) rule.SetRateValue(quota->InitialRate());
}

void TCoreRuleList::CheckItem(const TCoreRuleItem& item, bool isNew) {
  (void)isNew;
  // Only rules added or edited through the list come here; rows read from the table are taken as they are
  // (a reference that went missing since then matches nothing).
  CheckReferences(item);
}

// Raises an error at the first missing reference and checks only those in use: a schedule ID
// counts only when the rule is scheduled, a quota ID only for a quota rate. Each answer holds just
// for the moment of its check, as the lock is released with it.
void TCoreRuleList::CheckReferences(const Common::TCommonRuleItem& rule) const {
  TCoreGroupList& groups = FEngine.Groups();
  const auto checkGroup = [&](const Common::TRuleAddr& addr) {
    if (addr.AddrType() != TRuleAddrType::atGroup) return;
    TLockGuard<TCoreGroupList> guard(groups);
    if (groups.FindGroup(addr.GetGroupID()) == nullptr)
      Common::RaiseSoftErrorFmt("Address group %u does not exist", addr.GetGroupID());
  };
  // Each check runs outside every lock of ours: it takes its list's lock.
  const auto exists = [&](TRuleReferenceKind kind, uint32_t id) { return FEngine.RuleReferenceExists(kind, id); };
  checkGroup(rule.SrcAddr());
  checkGroup(rule.DstAddr());
  if (rule.RateType() == TRuleRateType::rtQuota && !exists(TRuleReferenceKind::rkQuota, rule.QuotaID()))
    Common::RaiseSoftErrorFmt("Quota %u does not exist", rule.QuotaID());
  if (rule.Scheduled() && !exists(TRuleReferenceKind::rkSchedule, rule.ScheduleID()))
    Common::RaiseSoftErrorFmt("Schedule %u does not exist", rule.ScheduleID());
  for (uint32_t id : rule.Notifications())
    if (!exists(TRuleReferenceKind::rkNotification, id)) Common::RaiseSoftErrorFmt("Notification %u does not exist", id);
}

void TCoreRuleList::ReportMissingReference(const Common::TCommonRuleItem& Rule, TRuleReferenceKind Kind,
                                           uint32_t ID) {
  {
    // The set remembers rule, kind and ID together: quota 3 missing from rule 7 is logged once,
    // while quota 4 missing from the same rule is logged separately. The lock is released before
    // logging, so it is not held during that call.
    std::lock_guard guard(FReportedLock);
    if (!FReported.insert({Rule.ID(), Kind, ID}).second) return;
  }
  // Indexed by the kind's value, so the words must stand in the order of TRuleReferenceKind.
  static const char* const kinds[] = {"quota", "schedule", "notification"};
  FEngine.Log(General::Format("Rule %s names %s %u, which does not exist: it is left out until that is mended",
                              Rule.Name().c_str(), kinds[static_cast<size_t>(Kind)], ID),
              TLogItemSeverity::isWarning);
}

void TCoreRuleList::AfterInsert(const TItemArray& items) {
  TCoreManagedObjectList::AfterInsert(items);
  // Notifications have no column among those described above, so they are written separately,
  // after the base class has done its part.
  SaveNotificationLinks(items);
}

void TCoreRuleList::AfterUpdate(const TItemArray& items) {
  TCoreManagedObjectList::AfterUpdate(items);
  SaveNotificationLinks(items);
}

void TCoreRuleList::AfterLoad() {
  {
    // Forgetting the earlier reports lets a reference that is still missing after this load be
    // logged again.
    std::lock_guard guard(FReportedLock);
    FReported.clear();
  }
  // After a load that stopped at an unreadable row, for the rules read before it.
  TRowsLeftOut leftOut;
  // Streams and links add to the same record, so one warning covers both. The base class's step
  // comes last, when the rules already have what belongs to them.
  LoadStreams(leftOut);
  LoadStreamTotals();
  LoadNotificationLinks(leftOut);
  ReportRowsLeftOut(leftOut);
  TCoreManagedObjectList::AfterLoad();
}

void TCoreRuleList::ReportRowsLeftOut(const TRowsLeftOut& LeftOut) {
  // The counts are of rows, not of rules: a single absent rule with three links adds 3 to Links.
  if (LeftOut.RuleIDs.empty()) return;
  std::string ids;
  // The comma goes before every ID but the first: 4 and 9 give "4,9".
  for (uint32_t id : LeftOut.RuleIDs) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  FEngine.Log(General::Format("The stored streams and notification links of rules that were not loaded (IDs %s) "
                              "are left out until those rules load again (streams: %zu, notification links: %zu)",
                              ids.c_str(), LeftOut.Streams, LeftOut.Links),
              TLogItemSeverity::isWarning);
}

void TCoreRuleList::Changed() {
  // The base class goes first because the loop below changes rates in memory, and the rows are
  // meant to hold the rates as given.
  TCoreManagedObjectList::Changed();
  // Once their rows are stored, as they were given.
  for (TCoreRuleItem* rule : FJoined) TakeQuotaRate(*rule);
  FJoined.clear();
  // Set here as well as in ItemChanged, so the index is marked at the end of the change even if it
  // was rebuilt between the two.
  FIndexStale.store(true, std::memory_order_relaxed);
  ClearMatchCache();
  UpdateDomainNameFlag();
}

// For loading the links on their own: it keeps a record for this call alone and reports it at
// once, where AfterLoad shares one with the streams.
void TCoreRuleList::LoadNotificationLinks() {
  TRowsLeftOut leftOut;
  LoadNotificationLinks(leftOut);
  ReportRowsLeftOut(leftOut);
}

// Adds to whatever links the rules already hold; nothing is cleared first. The database stays
// locked until the last row is read, so no other use of the connection can come between the rows.
void TCoreRuleList::LoadNotificationLinks(TRowsLeftOut& LeftOut) {
  TCoreDB& db = Database();
  General::TSQLiteDBLock dbLock(db);
  Detail::RunStatement(db, "SELECT * FROM RULE_NOTIFICATION", [&] {
    while (db.Next()) {
      const uint32_t ruleID = static_cast<uint32_t>(db.FieldByNameAsInt64("RULE_ID"));
      TCoreRuleItem* rule = RowOwner(ruleID);
      // A link whose rule is not in the list is counted and passed over; its row stays in the
      // table.
      if (rule == nullptr) {
        LeftOut.RuleIDs.insert(ruleID);
        ++LeftOut.Links;
        continue;
      }
      rule->Notifications().Add(static_cast<uint32_t>(db.FieldByNameAsInt64("NOTIFICATION_ID")));
    }
  });
}

// Replaces the links of the given rules instead of comparing old with new. If rule 7 goes from 1
// and 2 to 2 and 3, both old rows are deleted and 2 and 3 inserted. A rule without notifications
// ends up with no rows.
void TCoreRuleList::SaveNotificationLinks(const TItemArray& Rules) {
  TCoreDB& db = Database();
  General::TSQLiteDBLock dbLock(db);
  Detail::RunStatement(db, "DELETE FROM RULE_NOTIFICATION WHERE RULE_ID = :RULE_ID", [&] {
    for (const TCoreRuleItem* rule : Rules) {
      db.SetParamByNameAsInt64("RULE_ID", rule->ID());
      db.Exec();
    }
  });
  Detail::RunStatement(
      db, "INSERT INTO RULE_NOTIFICATION (RULE_ID, NOTIFICATION_ID) VALUES (:RULE_ID, :NOTIFICATION_ID)", [&] {
        for (const TCoreRuleItem* rule : Rules) {
          // Set once per rule: the inner loop changes only the notification and relies on this
          // parameter keeping its value from one Exec to the next.
          db.SetParamByNameAsInt64("RULE_ID", rule->ID());
          for (uint32_t id : rule->Notifications()) {
            db.SetParamByNameAsInt64("NOTIFICATION_ID", id);
            db.Exec();
          }
        }
      });
}

// Looks through the list afresh instead of keeping a count, and stops at the first hit. Disabled
// rules count too, so switching a rule on or off does not alter the result.
void TCoreRuleList::UpdateDomainNameFlag() {
  bool found = false;
  for (const auto& rule : *this)
    if (rule->HasDomainNameAddr()) {
      found = true;
      break;
    }
  // Relaxed order is enough because the flag is a hint by itself: no other data is published
  // through it.
  FHasDomainNameRules.store(found, std::memory_order_relaxed);
}

// The caller must hold the list's lock, as MoveRule does. Moving one rule shifts those between its
// old and new places, so the positions of all rules are written again, not just the one that
// moved.
void TCoreRuleList::MoveRuleNoLock(uint32_t SourceID, uint32_t TargetID) {
  const int32_t source = IndexOfID(SourceID);
  const int32_t target = IndexOfID(TargetID);
  MoveItem(source, target);

  TCoreDB& db = Database();
  General::TSQLiteDBLock dbLock(db);
  // The new positions are stored together or not at all; a failure halfway would otherwise leave
  // old and new positions mixed in the table.
  db.BeginTrans();
  try {
    Detail::RunStatement(db, "UPDATE RULE SET POS = ? WHERE ID = ?", [&] {
      for (int32_t i = 0; i < Count(); ++i) {
        // Parameters are numbered from 1 in the order of the question marks: the position first,
        // then the ID.
        db.SetParamAsInt(1, i);
        db.SetParamAsInt64(2, Items(i)->ID());
        db.Exec();
      }
    });
    db.CommitTrans();
  } catch (...) {
    // The rollback is the quiet one so that the error passed on is the one that stopped the
    // update.
    Detail::RollbackQuietly(db);
    throw;
  }
}

void TCoreRuleList::MoveRule(uint32_t SourceID, uint32_t TargetID) {
  TLockGuard<TCoreRuleList> guard(*this);
  MoveRuleNoLock(SourceID, TargetID);
}

void TCoreRuleList::SetAllEnabled(bool Value) {
  TLockGuard<TCoreRuleList> guard(*this);
  TItemArray rules;
  rules.reserve(static_cast<size_t>(Count()));
  for (const auto& rule : *this) {
    rule->SetEnabled(Value);
    // SetEnabled acts on the rule alone, so the list has to be told of each one here.
    ItemChanged(rule.get(), TItemChangeKind::ckEdited);
    rules.push_back(rule.get());
  }
  // The rows are written in one call after the loop, still under the lock, so no other holder of
  // it sees the list partly switched.
  UpdateRows(rules);
}

// Joins the masks of enabled rules, their wide throttles included: a rule with mask 1 and throttle
// mask 4 gives 5, and a disabled rule adds nothing. No enabled rules gives 0. It takes no lock, so
// the caller must keep the list from changing meanwhile.
uint32_t TCoreRuleList::GetDPIMask() const {
  uint32_t mask = 0;
  for (const auto& rule : *this)
    if (rule->Enabled()) mask |= rule->DPIMask() | rule->WideThrottle().DPIMask();
  return mask;
}

void TCoreRuleList::ClearMatchCache() {
  // The cache has a lock of its own, apart from the list's, held here only for the clearing.
  TLockGuard<TCoreRuleCache> guard(FMatchCache);
  FMatchCache.Clear();
}

void TCoreRuleList::PurgeMatchCache() { FMatchCache.Purge(FEngine.Tick()); }

}  // namespace Core
