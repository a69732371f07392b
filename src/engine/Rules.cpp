#include "engine/Rules.h"

#include <array>
#include <atomic>
#include <cmath>

#include "common/Streaming.h"
#include "common/Types.h"
#include "core/DB.h"
#include "engine/Groups.h"

namespace Core {

using Common::TRuleAddrType;
using Common::TRulePortType;
using Common::TRuleRateType;
using Common::TRuleValidityType;

// ---- TCoreRuleItem ----

TCoreRuleItem::TCoreRuleItem() : FStreams(this) {}

void TCoreRuleItem::Describe(Common::TPropertyVisitor& v) {
  TCommonRuleItem::Describe(v);
  v.Value("Streams", FStreams);
}

bool TCoreRuleItem::HasDomainNameAddr() const {
  return FSrcAddr.AddrType() == TRuleAddrType::atDomainName || FDstAddr.AddrType() == TRuleAddrType::atDomainName;
}

// ---- references ----

namespace {

std::mutex gReferenceLock;
std::array<TRuleReferenceCheck, 3> gReferenceChecks;

bool ReferenceExists(TRuleReferenceKind kind, uint32_t id) {
  TRuleReferenceCheck check;
  {
    std::lock_guard<std::mutex> guard(gReferenceLock);
    check = gReferenceChecks[static_cast<size_t>(kind)];
  }
  // Called outside our own lock: the check takes its list's lock.
  return !check || check(id);
}

void CheckGroup(const Common::TRuleAddr& addr) {
  if (addr.AddrType() != TRuleAddrType::atGroup) return;
  TCoreGroupList& groups = CoreGroupList();
  TLockGuard<TCoreGroupList> guard(groups);
  if (groups.FindGroup(addr.GetGroupID()) == nullptr)
    Common::RaiseSoftErrorFmt("Address group %u does not exist", addr.GetGroupID());
}

}  // namespace

void SetRuleReferenceCheck(TRuleReferenceKind kind, TRuleReferenceCheck check) {
  std::lock_guard<std::mutex> guard(gReferenceLock);
  gReferenceChecks[static_cast<size_t>(kind)] = std::move(check);
}

void CheckRuleReferences(const Common::TCommonRuleItem& rule) {
  CheckGroup(rule.SrcAddr());
  CheckGroup(rule.DstAddr());
  if (rule.RateType() == TRuleRateType::rtQuota && !ReferenceExists(TRuleReferenceKind::rkQuota, rule.QuotaID()))
    Common::RaiseSoftErrorFmt("Quota %u does not exist", rule.QuotaID());
  if (rule.Scheduled() && !ReferenceExists(TRuleReferenceKind::rkSchedule, rule.ScheduleID()))
    Common::RaiseSoftErrorFmt("Schedule %u does not exist", rule.ScheduleID());
  for (uint32_t id : rule.Notifications())
    if (!ReferenceExists(TRuleReferenceKind::rkNotification, id))
      Common::RaiseSoftErrorFmt("Notification %u does not exist", id);
}

// ---- row mapping ----

namespace {

// Bits of the FLAGS column; bit value 1 is not used.
constexpr int64_t FlagSrcAddrInverted = 2;
constexpr int64_t FlagDstAddrInverted = 4;
constexpr int64_t FlagSrcPortInverted = 8;
constexpr int64_t FlagDstPortInverted = 16;
constexpr int64_t FlagMappingPortInverted = 32;

const char* const RuleColumns[] = {
    "POS",
    "ENABLED",
    "COMBINED",
    "DIRECTION",
    "PROTOCOL",
    "RATE_TYPE",
    "RATE_IN",
    "RATE_OUT",
    "QUOTA_ID",
    "SCHEDULED",
    "SCHEDULE_ID",
    "MAPPED",
    "MAPPING_ID",
    "MAPPING_PORT_TYPE",
    "MAPPING_PORT",
    "ADAPTER_ID",
    "SRC_ADDR_TYPE",
    "DST_ADDR_TYPE",
    "SRC_ADDR_VALUE",
    "DST_ADDR_VALUE",
    "SRC_PORT_TYPE",
    "DST_PORT_TYPE",
    "SRC_PORT",
    "DST_PORT",
    "TRACKING",
    "MATCH_HWADDR_TYPE",
    "MATCH_HWADDR_VALUE",
    "MATCH_IPHEAD_TYPE",
    "MATCH_IPHEAD_VALUE",
    "TIME_PENALTY_ENABLED",
    "TIME_PENALTY_THRESHOLD",
    "TIME_PENALTY_REDUCTION",
    "SIZE_PENALTY_ENABLED",
    "SIZE_PENALTY_THRESHOLD",
    "SIZE_PENALTY_REDUCTION",
    "CONN_PENALTY_ENABLED",
    "CONN_PENALTY_THRESHOLD",
    "CONN_PENALTY_REDUCTION",
    "FLOOD_PENALTY_ENABLED",
    "DPI_MASK",
    "USER_PASSWORD",
    "USER_EMAIL",
    "FLAGS",
    "VALIDITY_TYPE",
    "VALIDITY_DATE",
    "THROTTLE_MASK",
    "THROTTLE_REDUCTION",
    "THROTTLE_DURATION",
};

template <class E>
E ReadEnum(TCoreDB& db, const char* column) {
  return Common::RuleEnumFromOrdinal<E>(column, db.FieldByNameAsInt64(column));
}

uint32_t ReadCardinal(TCoreDB& db, const char* column) {
  return static_cast<uint32_t>(db.FieldByNameAsInt64(column));
}

template <class E>
void BindEnum(TCoreDB& db, const char* param, E value) {
  db.SetParamByNameAsInt(param, static_cast<int32_t>(value));
}

// Empty text is stored as NULL whatever the connection's setting: the table's CHECKs rely on it.
void BindText(TCoreDB& db, const char* param, const std::string& value) {
  if (value.empty())
    db.ParamByNameSetNull(param);
  else
    db.SetParamByNameAsString(param, value);
}

void BindPenalty(TCoreDB& db, const char* prefix, const Common::TRulePenalty& penalty) {
  const std::string p = prefix;
  db.SetParamByNameAsBool(p + "_PENALTY_ENABLED", penalty.Enabled());
  db.SetParamByNameAsInt64(p + "_PENALTY_THRESHOLD", penalty.Threshold());
  db.SetParamByNameAsInt64(p + "_PENALTY_REDUCTION", penalty.Reduction());
}

void ReadPenalty(TCoreDB& db, const char* prefix, Common::TRulePenalty& penalty) {
  const std::string p = prefix;
  penalty.SetEnabled(db.FieldByNameAsBool(p + "_PENALTY_ENABLED"));
  penalty.SetThreshold(static_cast<uint32_t>(db.FieldByNameAsInt64(p + "_PENALTY_THRESHOLD")));
  penalty.SetReduction(static_cast<uint32_t>(db.FieldByNameAsInt64(p + "_PENALTY_REDUCTION")));
}

}  // namespace

std::unique_ptr<TCoreRuleItem> TCoreRuleList::ReadItem() {
  std::unique_ptr<TCoreRuleItem> rule = TCoreManagedObjectList::ReadItem();
  TCoreDB& db = Detail::ManagedListDB();
  TCoreRuleItem& r = *rule;

  r.SetEnabled(db.FieldByNameAsBool("ENABLED"));
  r.SetCombined(db.FieldByNameAsBool("COMBINED"));
  r.SetDirection(ReadEnum<Common::TRuleDirection>(db, "DIRECTION"));
  r.SetProtocol(ReadEnum<Common::TRuleProtocol>(db, "PROTOCOL"));
  r.SetRateType(ReadEnum<TRuleRateType>(db, "RATE_TYPE"));
  r.RateValue().SetIn(db.FieldByNameAsInt("RATE_IN"));
  r.RateValue().SetOut(db.FieldByNameAsInt("RATE_OUT"));
  if (r.RateType() == TRuleRateType::rtQuota) r.SetQuotaID(ReadCardinal(db, "QUOTA_ID"));
  r.SetScheduled(db.FieldByNameAsBool("SCHEDULED"));
  if (r.Scheduled()) r.SetScheduleID(ReadCardinal(db, "SCHEDULE_ID"));
  r.SetMapped(db.FieldByNameAsBool("MAPPED"));
  if (r.Mapped()) r.SetMappingID(ReadCardinal(db, "MAPPING_ID"));
  r.MappingPort().SetPortType(ReadEnum<TRulePortType>(db, "MAPPING_PORT_TYPE"));
  r.MappingPort().SetAsString(db.FieldByNameAsString("MAPPING_PORT"));
  r.SetAdapterID(ReadCardinal(db, "ADAPTER_ID"));

  // The kinds first: how a text reads depends on its kind.
  r.SrcAddr().SetAddrType(ReadEnum<TRuleAddrType>(db, "SRC_ADDR_TYPE"));
  r.DstAddr().SetAddrType(ReadEnum<TRuleAddrType>(db, "DST_ADDR_TYPE"));
  r.SrcAddr().SetAsString(db.FieldByNameAsString("SRC_ADDR_VALUE"));
  r.DstAddr().SetAsString(db.FieldByNameAsString("DST_ADDR_VALUE"));
  r.SrcPort().SetPortType(ReadEnum<TRulePortType>(db, "SRC_PORT_TYPE"));
  r.DstPort().SetPortType(ReadEnum<TRulePortType>(db, "DST_PORT_TYPE"));
  r.SrcPort().SetAsString(db.FieldByNameAsString("SRC_PORT"));
  r.DstPort().SetAsString(db.FieldByNameAsString("DST_PORT"));

  r.SetTracking(ReadEnum<Common::TRuleTracking>(db, "TRACKING"));
  r.HWAddrMatch().SetKind(ReadEnum<Common::TRuleHWAddrMatchKind>(db, "MATCH_HWADDR_TYPE"));
  if (r.HWAddrMatch().Kind() != Common::TRuleHWAddrMatchKind::mkNoHWAddr)
    r.HWAddrMatch().SetValue(General::THWAddr::Create(db.FieldByNameAsString("MATCH_HWADDR_VALUE")));
  r.IPHeadMatch().SetKind(ReadEnum<Common::TRuleIPHeadMatchKind>(db, "MATCH_IPHEAD_TYPE"));
  if (r.IPHeadMatch().Kind() != Common::TRuleIPHeadMatchKind::mkNoIPHead)
    r.IPHeadMatch().SetValue(static_cast<uint8_t>(db.FieldByNameAsInt("MATCH_IPHEAD_VALUE")));

  ReadPenalty(db, "TIME", r.TimePenalty());
  ReadPenalty(db, "SIZE", r.SizePenalty());
  ReadPenalty(db, "CONN", r.ConnPenalty());
  r.SetFloodPenalty(db.FieldByNameAsBool("FLOOD_PENALTY_ENABLED"));
  r.SetDPIMask(ReadCardinal(db, "DPI_MASK"));
  r.SetUserPassword(db.FieldByNameAsString("USER_PASSWORD"));
  r.SetUserEmail(db.FieldByNameAsString("USER_EMAIL"));

  const int64_t flags = db.FieldByNameAsInt64("FLAGS");
  r.SrcAddr().SetInverted((flags & FlagSrcAddrInverted) != 0);
  r.DstAddr().SetInverted((flags & FlagDstAddrInverted) != 0);
  r.SrcPort().SetInverted((flags & FlagSrcPortInverted) != 0);
  r.DstPort().SetInverted((flags & FlagDstPortInverted) != 0);
  r.MappingPort().SetInverted((flags & FlagMappingPortInverted) != 0);

  r.SetValidityType(ReadEnum<TRuleValidityType>(db, "VALIDITY_TYPE"));
  switch (r.ValidityType()) {
    case TRuleValidityType::vtBefore:
    case TRuleValidityType::vtAfter:
      r.SetValidityDate(db.FieldByNameAsDateTime("VALIDITY_DATE"));
      break;
    case TRuleValidityType::vtMonthly:
      r.SetValidityDate(static_cast<double>(db.FieldByNameAsInt64("VALIDITY_DATE")));
      break;
    case TRuleValidityType::vtAlways:
      break;
  }

  r.WideThrottle().SetDPIMask(ReadCardinal(db, "THROTTLE_MASK"));
  r.WideThrottle().SetReduction(ReadCardinal(db, "THROTTLE_REDUCTION"));
  r.WideThrottle().SetDuration(ReadCardinal(db, "THROTTLE_DURATION"));
  return rule;
}

void TCoreRuleList::GetColumns(std::vector<std::string>& columns) const {
  for (const char* column : RuleColumns) columns.emplace_back(column);
}

void TCoreRuleList::BindParams(const TCoreRuleItem& item) {
  TCoreManagedObjectList::BindParams(item);
  TCoreDB& db = Detail::ManagedListDB();
  const TCoreRuleItem& r = item;

  db.SetParamByNameAsInt("POS", PositionOf(item));
  db.SetParamByNameAsBool("ENABLED", r.Enabled());
  db.SetParamByNameAsBool("COMBINED", r.Combined());
  BindEnum(db, "DIRECTION", r.Direction());
  BindEnum(db, "PROTOCOL", r.Protocol());
  BindEnum(db, "RATE_TYPE", r.RateType());
  db.SetParamByNameAsInt("RATE_IN", r.RateValue().In());
  db.SetParamByNameAsInt("RATE_OUT", r.RateValue().Out());
  if (r.RateType() == TRuleRateType::rtQuota)
    db.SetParamByNameAsInt64("QUOTA_ID", r.QuotaID());
  else
    db.ParamByNameSetNull("QUOTA_ID");
  db.SetParamByNameAsBool("SCHEDULED", r.Scheduled());
  if (r.Scheduled())
    db.SetParamByNameAsInt64("SCHEDULE_ID", r.ScheduleID());
  else
    db.ParamByNameSetNull("SCHEDULE_ID");
  db.SetParamByNameAsBool("MAPPED", r.Mapped());
  if (r.Mapped())
    db.SetParamByNameAsInt64("MAPPING_ID", r.MappingID());
  else
    db.ParamByNameSetNull("MAPPING_ID");
  BindEnum(db, "MAPPING_PORT_TYPE", r.MappingPort().PortType());
  BindText(db, "MAPPING_PORT", r.MappingPort().AsString());
  db.SetParamByNameAsInt64("ADAPTER_ID", r.AdapterID());

  BindEnum(db, "SRC_ADDR_TYPE", r.SrcAddr().AddrType());
  BindEnum(db, "DST_ADDR_TYPE", r.DstAddr().AddrType());
  BindText(db, "SRC_ADDR_VALUE", r.SrcAddr().AsString());
  BindText(db, "DST_ADDR_VALUE", r.DstAddr().AsString());
  BindEnum(db, "SRC_PORT_TYPE", r.SrcPort().PortType());
  BindEnum(db, "DST_PORT_TYPE", r.DstPort().PortType());
  BindText(db, "SRC_PORT", r.SrcPort().AsString());
  BindText(db, "DST_PORT", r.DstPort().AsString());

  BindEnum(db, "TRACKING", r.Tracking());
  BindEnum(db, "MATCH_HWADDR_TYPE", r.HWAddrMatch().Kind());
  if (r.HWAddrMatch().Kind() != Common::TRuleHWAddrMatchKind::mkNoHWAddr)
    db.SetParamByNameAsString("MATCH_HWADDR_VALUE", r.HWAddrMatch().Value().ToString());
  else
    db.ParamByNameSetNull("MATCH_HWADDR_VALUE");
  BindEnum(db, "MATCH_IPHEAD_TYPE", r.IPHeadMatch().Kind());
  if (r.IPHeadMatch().Kind() != Common::TRuleIPHeadMatchKind::mkNoIPHead)
    db.SetParamByNameAsInt("MATCH_IPHEAD_VALUE", r.IPHeadMatch().Value());
  else
    db.ParamByNameSetNull("MATCH_IPHEAD_VALUE");

  BindPenalty(db, "TIME", r.TimePenalty());
  BindPenalty(db, "SIZE", r.SizePenalty());
  BindPenalty(db, "CONN", r.ConnPenalty());
  db.SetParamByNameAsBool("FLOOD_PENALTY_ENABLED", r.FloodPenalty());
  db.SetParamByNameAsInt64("DPI_MASK", r.DPIMask());
  BindText(db, "USER_PASSWORD", r.UserPassword());
  BindText(db, "USER_EMAIL", r.UserEmail());

  int64_t flags = 0;
  if (r.SrcAddr().Inverted()) flags |= FlagSrcAddrInverted;
  if (r.DstAddr().Inverted()) flags |= FlagDstAddrInverted;
  if (r.SrcPort().Inverted()) flags |= FlagSrcPortInverted;
  if (r.DstPort().Inverted()) flags |= FlagDstPortInverted;
  if (r.MappingPort().Inverted()) flags |= FlagMappingPortInverted;
  db.SetParamByNameAsInt64("FLAGS", flags);

  BindEnum(db, "VALIDITY_TYPE", r.ValidityType());
  switch (r.ValidityType()) {
    case TRuleValidityType::vtBefore:
    case TRuleValidityType::vtAfter:
      db.SetParamByNameAsDateTime("VALIDITY_DATE", r.ValidityDate());
      break;
    case TRuleValidityType::vtMonthly:
      db.SetParamByNameAsInt64("VALIDITY_DATE", static_cast<int64_t>(std::trunc(r.ValidityDate())));
      break;
    case TRuleValidityType::vtAlways:
      db.ParamByNameSetNull("VALIDITY_DATE");
      break;
  }

  db.SetParamByNameAsInt64("THROTTLE_MASK", r.WideThrottle().DPIMask());
  db.SetParamByNameAsInt64("THROTTLE_REDUCTION", r.WideThrottle().Reduction());
  db.SetParamByNameAsInt64("THROTTLE_DURATION", r.WideThrottle().Duration());
}

// ---- TCoreRuleList ----

namespace {
std::atomic<TCoreRuleList*> gRuleList{nullptr};
}

TCoreRuleList* CoreRuleList() { return gRuleList.load(); }
void SetCoreRuleList(TCoreRuleList* list) { gRuleList.store(list); }

TCoreRuleList::TCoreRuleList() = default;

TCoreRuleList::~TCoreRuleList() = default;

void TCoreRuleList::ItemChanged(TCoreRuleItem* item, TItemChangeKind kind) {
  switch (kind) {
    case TItemChangeKind::ckEdited:
    case TItemChangeKind::ckRemoved:
    case TItemChangeKind::ckExtracted:
      // The rule's streams are about to be replaced or freed with it.
      KeepPendingNoLock(*item);
      break;
    case TItemChangeKind::ckAdded:
    case TItemChangeKind::ckMoved:
      break;
  }
}

void TCoreRuleList::CheckItem(const TCoreRuleItem& item, bool isNew) {
  (void)isNew;
  // Only rules added or edited through the list come here; rows read from the table are taken as they are
  // (a reference that went missing since then matches nothing).
  CheckRuleReferences(item);
}

void TCoreRuleList::AfterInsert(const TItemArray& items) {
  TCoreManagedObjectList::AfterInsert(items);
  SaveNotificationLinks(items);
}

void TCoreRuleList::AfterUpdate(const TItemArray& items) {
  TCoreManagedObjectList::AfterUpdate(items);
  SaveNotificationLinks(items);
}

void TCoreRuleList::AfterLoad() {
  LoadStreams();
  LoadStreamTotals();
  LoadNotificationLinks();
  TCoreManagedObjectList::AfterLoad();
}

void TCoreRuleList::Changed() {
  TCoreManagedObjectList::Changed();
  ClearMatchCache();
  UpdateDomainNameFlag();
}

void TCoreRuleList::LoadNotificationLinks() {
  TCoreDB& db = Detail::ManagedListDB();
  General::TSQLiteDBLock dbLock(db);
  Detail::RunStatement(db, "SELECT * FROM RULE_NOTIFICATION", [&] {
    while (db.Next()) {
      TCoreRuleItem* rule = GetByID(static_cast<uint32_t>(db.FieldByNameAsInt64("RULE_ID")));
      rule->Notifications().Add(static_cast<uint32_t>(db.FieldByNameAsInt64("NOTIFICATION_ID")));
    }
  });
}

void TCoreRuleList::SaveNotificationLinks(const TItemArray& Rules) {
  TCoreDB& db = Detail::ManagedListDB();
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
          db.SetParamByNameAsInt64("RULE_ID", rule->ID());
          for (uint32_t id : rule->Notifications()) {
            db.SetParamByNameAsInt64("NOTIFICATION_ID", id);
            db.Exec();
          }
        }
      });
}

void TCoreRuleList::UpdateDomainNameFlag() {
  bool found = false;
  for (const auto& rule : *this)
    if (rule->HasDomainNameAddr()) {
      found = true;
      break;
    }
  FHasDomainNameRules.store(found, std::memory_order_relaxed);
}

void TCoreRuleList::MoveRuleNoLock(uint32_t SourceID, uint32_t TargetID) {
  const int32_t source = IndexOfID(SourceID);
  const int32_t target = IndexOfID(TargetID);
  MoveItem(source, target);

  TCoreDB& db = Detail::ManagedListDB();
  General::TSQLiteDBLock dbLock(db);
  db.BeginTrans();
  try {
    Detail::RunStatement(db, "UPDATE RULE SET POS = ? WHERE ID = ?", [&] {
      for (int32_t i = 0; i < Count(); ++i) {
        db.SetParamAsInt(1, i);
        db.SetParamAsInt64(2, Items(i)->ID());
        db.Exec();
      }
    });
    db.CommitTrans();
  } catch (...) {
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
    ItemChanged(rule.get(), TItemChangeKind::ckEdited);
    rules.push_back(rule.get());
  }
  UpdateRows(rules);
}

uint32_t TCoreRuleList::GetDPIMask() const {
  uint32_t mask = 0;
  for (const auto& rule : *this)
    if (rule->Enabled()) mask |= rule->DPIMask() | rule->WideThrottle().DPIMask();
  return mask;
}

void TCoreRuleList::ClearMatchCache() {
  TLockGuard<TCoreRuleCache> guard(FMatchCache);
  FMatchCache.Clear();
}

void TCoreRuleList::PurgeMatchCache() { FMatchCache.Purge(); }

}  // namespace Core
