#include "service/ObjectCommands.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "common/Group.h"
#include "common/Log.h"
#include "common/Quota.h"
#include "common/Rule.h"
#include "common/Types.h"
#include "engine/Mappings.h"
#include "engine/Notifications.h"
#include "engine/QuotaBoosts.h"
#include "engine/Quotas.h"
#include "engine/Schedules.h"

namespace Core {

using Common::TCMDWriter;
using Common::TRuleAddrType;
using Common::TRuleRateType;
using Common::TXMLCommand;

uint32_t ReadObjectID(TCMDReader& reader, const char* name) {
  // IDs travel as signed integers; a negative one names no object, as its unsigned value does not.
  return static_cast<uint32_t>(reader.ReadInteger(name));
}

// ---- references of rules ----

namespace {

bool NamesGroup(const Common::TRuleAddr& addr, uint32_t id) {
  return addr.AddrType() == TRuleAddrType::atGroup && addr.GetGroupID() == id;
}

void ClearAddr(Common::TRuleAddr& addr) {
  addr.SetAddrType(TRuleAddrType::atAny);
  addr.SetInverted(false);
}

// A change of the rate type: the streams' ticks so far run at the old rate, the new one holds from
// the next tick (as a rule's load from a document does it).
template <class F>
void ChangeRate(TCoreRuleItem& rule, F change) {
  TCoreRuleStreamList& streams = rule.Streams();
  for (int32_t i = 0; i < streams.Count(); ++i) {
    streams.ValueAt(i)->BringUpToDate();
    streams.ValueAt(i)->BringRingUpToDate();
  }
  change();
  rule.RateChanged();
}

// What ClearRuleReference may change on a rule, kept to put the rule back as its row still holds it
// when the cleared rule cannot be stored.
class TRuleReferences {
public:
  explicit TRuleReferences(const TCoreRuleItem& rule)
      : FRateType(rule.RateType()),
        FQuotaID(rule.QuotaID()),
        FScheduled(rule.Scheduled()),
        FScheduleID(rule.ScheduleID()),
        FMapped(rule.Mapped()),
        FMappingID(rule.MappingID()),
        FNotifications(rule.Notifications().begin(), rule.Notifications().end()) {
    FSrcAddr.Assign(rule.SrcAddr());
    FDstAddr.Assign(rule.DstAddr());
  }

  void Restore(TCoreRuleItem& rule) const {
    rule.SrcAddr().Assign(FSrcAddr);
    rule.DstAddr().Assign(FDstAddr);
    if (rule.RateType() != FRateType || rule.QuotaID() != FQuotaID)
      ChangeRate(rule, [&] {
        rule.SetRateType(FRateType);
        rule.SetQuotaID(FQuotaID);
      });
    rule.SetScheduled(FScheduled);
    rule.SetScheduleID(FScheduleID);
    rule.SetMapped(FMapped);
    rule.SetMappingID(FMappingID);
    rule.Notifications().Clear();
    for (uint32_t id : FNotifications) rule.Notifications().Add(id);
  }

private:
  Common::TRuleAddr FSrcAddr, FDstAddr;
  TRuleRateType FRateType;
  uint32_t FQuotaID;
  bool FScheduled;
  uint32_t FScheduleID;
  bool FMapped;
  uint32_t FMappingID;
  std::vector<uint32_t> FNotifications;
};

}  // namespace

bool RuleNames(const TCoreRuleItem& rule, TReferencedObject kind, uint32_t id) {
  switch (kind) {
    case TReferencedObject::roGroup:
      return NamesGroup(rule.SrcAddr(), id) || NamesGroup(rule.DstAddr(), id);
    case TReferencedObject::roQuota:
      return rule.RateType() == TRuleRateType::rtQuota && rule.QuotaID() == id;
    case TReferencedObject::roSchedule:
      return rule.Scheduled() && rule.ScheduleID() == id;
    case TReferencedObject::roMapping:
      return rule.Mapped() && rule.MappingID() == id;
    case TReferencedObject::roNotification: {
      const auto& ids = rule.Notifications();
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
  }
  return false;
}

bool ClearRuleReference(TCoreRuleItem& rule, TReferencedObject kind, uint32_t id) {
  if (!RuleNames(rule, kind, id)) return false;
  switch (kind) {
    case TReferencedObject::roGroup:
      // Each side on its own: the other may name another group, or this one too.
      if (NamesGroup(rule.SrcAddr(), id)) ClearAddr(rule.SrcAddr());
      if (NamesGroup(rule.DstAddr(), id)) ClearAddr(rule.DstAddr());
      break;
    case TReferencedObject::roQuota:
      ChangeRate(rule, [&] {
        rule.SetRateType(TRuleRateType::rtValue);
        rule.SetQuotaID(0);
      });
      break;
    case TReferencedObject::roSchedule:
      rule.SetScheduled(false);
      rule.SetScheduleID(0);
      break;
    case TReferencedObject::roMapping:
      rule.SetMapped(false);
      rule.SetMappingID(0);
      break;
    case TReferencedObject::roNotification:
      while (RuleNames(rule, kind, id)) rule.Notifications().Remove(id);
      break;
  }
  return true;
}

void ClearRuleReferencesNoLock(TCoreRuleList& rules, TReferencedObject kind, uint32_t id) {
  for (const auto& rule : rules) {
    if (!RuleNames(*rule, kind, id)) continue;
    const TRuleReferences before(*rule);
    ClearRuleReference(*rule, kind, id);
    try {
      rules.UpdateRows({rule.get()});
    } catch (...) {
      // A rule that matched only a group's members must not go on matching everyone.
      before.Restore(*rule);
      throw;
    }
  }
}

void RemoveNestedGroupNoLock(TCoreGroupList& groups, uint32_t id) {
  for (const auto& group : groups) {
    Common::TGroupAddrList& entries = group->Items();
    // Taken out, not freed, so that they can go back in their places.
    std::vector<std::pair<int32_t, std::unique_ptr<Common::TGroupAddrItem>>> removed;
    for (int32_t i = entries.IndexOfGroup(id); i >= 0; i = entries.IndexOfGroup(id))
      removed.emplace_back(i, entries.ExtractAt(i));
    if (removed.empty()) continue;
    try {
      groups.UpdateRows({group.get()});
    } catch (...) {
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) entries.Insert(it->first, std::move(it->second));
      group->EntriesChanged();
      throw;
    }
  }
}

// ---- handlers ----

namespace {

using THandler = TCommandTable::THandler;

// The ID a new rule carries is its place: 0 appends it, another ID puts it before the rule with that
// ID. A place that cannot be taken leaves no new rule behind. The new rule starts without streams,
// whatever streams the document carries (a rule copied in a console carries its source's).
void AddRule(TCommandEnv& env, TCMDReader& reader) {
  TCoreRuleList& rules = env.Engine.Rules();
  std::unique_ptr<TCoreRuleItem> rule = ReadListItem(rules, reader);
  const uint32_t before = rule->ID();
  rule->SetID(0);
  if (before == 0) {
    rules.AddObject(std::move(rule));
    return;
  }
  TLockGuard<TCoreRuleList> guard(rules);
  const uint32_t id = rules.AddObjectNoLock(std::move(rule))->ID();
  try {
    rules.MoveRuleNoLock(id, before);
  } catch (...) {
    try {
      rules.DeleteObjectNoLock(id);
    } catch (const std::exception& e) {
      env.Engine.Log(General::Format("Rule %u, added to go before rule %u, could not be taken out again: %s", id,
                                     before, e.what()),
                     Common::TLogItemSeverity::isError);
    }
    throw;
  }
}

void AddRuleCommands(TCommandTable& table) {
  table.Add(TXMLCommand::XmlGetRules, [](TCommandEnv& env, TCMDReader&, TCMDWriter& writer) {
    TCoreRuleList& rules = env.Engine.Rules();
    // The totals the reply carries include what the streams counted until now. A flush that fails
    // is logged and its bytes wait for the next one: the rules are still listed.
    rules.FlushUsageJob();
    WriteItems(rules, writer);
  });
  table.Add(TXMLCommand::XmlAddRule, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) { AddRule(env, reader); });
  table.Add(TXMLCommand::XmlEditRule, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    EditItem(env.Engine.Rules(), reader);
    // The edited rule's rates and switch hold at once, not after the next job.
    env.Engine.Rules().ApplyQuotas(true);
    env.Engine.Rules().ApplySchedules();
  });
  table.Add(TXMLCommand::XmlDelRule, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    // The rule's boosts go first, also when the rule's delete then fails: a boost outliving its rule
    // would raise the threshold of a new rule that gets the ID again.
    const uint32_t id = ReadObjectID(reader);
    env.Engine.QuotaBoosts().DeleteBoosts(TCoreQuotaBoostDict::TDeleteKind::dkRule, id);
    env.Engine.Rules().DeleteObject(id);
  });
  table.Add(TXMLCommand::XmlMoveRule, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    env.Engine.Rules().MoveRule(ReadObjectID(reader, "sid"), ReadObjectID(reader, "tid"));
  });
  table.Add(TXMLCommand::XmlDelAllRules, [](TCommandEnv& env, TCMDReader&, TCMDWriter&) {
    env.Engine.Rules().DeleteAll();
    // The boost rows went with the rules' rows; memory follows, so that a new rule under a reused ID
    // starts without boosts.
    TCoreQuotaBoostDict& boosts = env.Engine.QuotaBoosts();
    TLockGuard<TCoreQuotaBoostDict> guard(boosts);
    boosts.Clear();
  });
  table.Add(TXMLCommand::XmlEnableDisableRules, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    env.Engine.Rules().SetAllEnabled(reader.ReadBoolean("enabled"));
  });
}

void AddGroupCommands(TCommandTable& table) {
  using C = TXMLCommand;
  AddListCommands(table, {.Get = C::XmlGetGroups, .Add = C::XmlAddGroup, .Edit = C::XmlEditGroup},
                  [](TCommandEnv& env) -> TCoreGroupList& { return env.Engine.Groups(); });
  table.Add(C::XmlDelGroup, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    TCoreGroupList& groups = env.Engine.Groups();
    const uint32_t id = ReadObjectID(reader);
    DeleteReferencedObject(env, groups, TReferencedObject::roGroup, id, [&] { RemoveNestedGroupNoLock(groups, id); });
  });
}

void AddAdapterCommands(TCommandTable& table) {
  using C = TXMLCommand;
  // The list as the last refresh from the driver left it.
  AddListCommands(table, {.Get = C::XmlGetAdapters},
                  [](TCommandEnv& env) -> TCoreAdapterList& { return env.Engine.Adapters(); });
  // The bridge list tells the packet threads of every change itself.
  AddListCommands(
      table, {.Get = C::XmlGetBridges, .Add = C::XmlAddBridge, .Edit = C::XmlEditBridge, .Delete = C::XmlDelBridge},
      [](TCommandEnv& env) -> TCoreBridgeList& { return env.Engine.Bridges(); });
  // The end-user page serves each file by its name as soon as it is stored.
  AddListCommands(
      table, {.Get = C::XmlGetWebFiles, .Add = C::XmlAddWebFile, .Edit = C::XmlEditWebFile, .Delete = C::XmlDelWebFile},
      [](TCommandEnv& env) -> TCoreWebFileList& { return env.Engine.WebFiles(); });
}

void AddQuotaCommands(TCommandTable& table) {
  using C = TXMLCommand;
  AddListCommands(table, {.Get = C::XmlGetQuotas, .Add = C::XmlAddQuota},
                  [](TCommandEnv& env) -> TCoreQuotaList& { return env.Engine.Quotas(); });
  table.Add(C::XmlEditQuota, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    EditItem(env.Engine.Quotas(), reader);
    // The quota's rules run at its new rates at once.
    env.Engine.Rules().ApplyQuotas(true);
  });
  table.Add(C::XmlDelQuota, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    const uint32_t id = ReadObjectID(reader);
    TCoreQuotaBoostDict& boosts = env.Engine.QuotaBoosts();
    DeleteReferencedObject(env, env.Engine.Quotas(), TReferencedObject::roQuota, id, [&] {
      TLockGuard<TCoreQuotaBoostDict> guard(boosts);
      boosts.DeleteBoostsNoLock(TCoreQuotaBoostDict::TDeleteKind::dkQuota, id);
    });
  });
}

Common::TQuotaBoostKey ReadBoostKey(TCMDReader& reader) { return Common::StrToQuotaBoostKey(reader.ReadString("id")); }

void AddQuotaBoostCommands(TCommandTable& table) {
  using C = TXMLCommand;
  table.Add(C::XmlGetQuotaBoosts, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter& writer) {
    const Common::TQuotaBoostKey key = ReadBoostKey(reader);
    TCoreQuotaBoostDict& boosts = env.Engine.QuotaBoosts();
    TLockGuard<TCoreQuotaBoostDict> guard(boosts);
    if (Common::TQuotaBoostList* list = boosts.FindBoostList(key)) {
      list->SaveToXML(writer, "items");
      return;
    }
    // Reading a key creates no list for it.
    Common::TQuotaBoostList none;
    none.SaveToXML(writer, "items");
  });
  table.Add(C::XmlAddQuotaBoost, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    const Common::TQuotaBoostKey key = ReadBoostKey(reader);
    std::unique_ptr<Common::TQuotaBoostItem> boost = ReadItem<Common::TQuotaBoostItem>(reader);
    // The notice tells what the boost adds, taken before the table owns the boost: once its lock is
    // released, a concurrent delete may free it.
    Common::TQuotaBoostItem added;
    added.Threshold().SetIn(boost->Threshold().In());
    added.Threshold().SetOut(boost->Threshold().Out());
    added.SetComment(boost->Comment());
    env.Engine.QuotaBoosts().AddBoost(key, std::move(boost));
    env.Engine.Rules().ApplyQuotas(true);
    SendQuotaBoostNotice(env.Engine, key, added);
  });
  table.Add(C::XmlDelQuotaBoost, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    const Common::TQuotaBoostKey key = ReadBoostKey(reader);
    const std::unique_ptr<Common::TQuotaBoostItem> boost = ReadItem<Common::TQuotaBoostItem>(reader);
    env.Engine.QuotaBoosts().DeleteBoost(key, *boost);
    env.Engine.Rules().ApplyQuotas(true);
  });
}

void AddScheduleCommands(TCommandTable& table) {
  using C = TXMLCommand;
  AddListCommands(table, {.Get = C::XmlGetSchedules},
                  [](TCommandEnv& env) -> TCoreScheduleList& { return env.Engine.Schedules(); });
  // A schedule's rules switch at once, not after the next job.
  table.Add(C::XmlAddSchedule, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    AddItem(env.Engine.Schedules(), reader);
    env.Engine.Rules().ApplySchedules();
  });
  table.Add(C::XmlEditSchedule, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    EditItem(env.Engine.Schedules(), reader);
    env.Engine.Rules().ApplySchedules();
  });
  table.Add(C::XmlDelSchedule, [](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    DeleteReferencedObject(env, env.Engine.Schedules(), TReferencedObject::roSchedule, ReadObjectID(reader));
    env.Engine.Rules().ApplySchedules();
  });
}

// The helpers' commands on a list whose objects rules name; its delete clears the rules' references
// first.
template <class F>
void AddReferencedListCommands(TCommandTable& table, TListCommands commands, TReferencedObject kind, F listOf) {
  const TXMLCommand remove = commands.Delete;
  commands.Delete = TXMLCommand::XmlInvalidCommand;
  AddListCommands(table, commands, listOf);
  table.Add(remove, [kind, listOf](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) {
    DeleteReferencedObject(env, listOf(env), kind, ReadObjectID(reader));
  });
}

void AddMappingCommands(TCommandTable& table) {
  using C = TXMLCommand;
  // A new mapping's redirector starts as it joins the list; an edit's URL reaches the running one at
  // once, as its next answer.
  AddReferencedListCommands(
      table,
      {.Get = C::XmlGetMappings, .Add = C::XmlAddMapping, .Edit = C::XmlEditMapping, .Delete = C::XmlDelMapping},
      TReferencedObject::roMapping, [](TCommandEnv& env) -> TCoreMappingList& { return env.Engine.Mappings(); });
}

void AddNotificationCommands(TCommandTable& table) {
  using C = TXMLCommand;
  AddReferencedListCommands(table,
                            {.Get = C::XmlGetNotifications,
                             .Add = C::XmlAddNotification,
                             .Edit = C::XmlEditNotification,
                             .Delete = C::XmlDelNotification},
                            TReferencedObject::roNotification,
                            [](TCommandEnv& env) -> TCoreNotificationList& { return env.Engine.Notifications(); });
}

}  // namespace

void AddObjectCommands(TCommandTable& table) {
  AddRuleCommands(table);
  AddGroupCommands(table);
  AddQuotaCommands(table);
  AddQuotaBoostCommands(table);
  AddScheduleCommands(table);
  AddMappingCommands(table);
  AddNotificationCommands(table);
  AddAdapterCommands(table);
}

}  // namespace Core
