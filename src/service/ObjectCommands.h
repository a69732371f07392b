#pragma once
// The handlers of the commands that read and change the objects the engine keeps in its database
// tables (rules, address groups, quotas and their boosts, schedules, port mappings, notification
// templates, adapters, bridges, web files), and the pieces every such family is built
// from: four helpers over any table-backed list (add, edit, delete, write the whole list) and the
// delete of an object that rules (and, for groups, other groups) may name.
//
// Locks are taken in the engine's order: rules, bridges, groups, quotas, quota boosts, schedules,
// mappings, notifications; the database lock innermost, inside the list calls. Every guard is a
// scope guard, so a failure releases them in reverse on its way out.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/Types.h"
#include "engine/Context.h"
#include "service/CommandTable.h"

namespace Core {

// Adds the handlers of the rule, group, quota, quota boost, schedule, port mapping, notification
// template, adapter, bridge and web file commands.
void AddObjectCommands(TCommandTable& table);

// ---- helpers over any table-backed list ----

// The <id> (or another element) of a command as an object ID; a missing element reads as 0, which
// no object has.
uint32_t ReadObjectID(TCMDReader& reader, const char* name = "id");

// A new T loaded from <item>; EStreamError 'Node "item" is not found' without one, and whatever
// loading raises (the item is freed then).
template <class T>
std::unique_ptr<T> ReadItem(TCMDReader& reader) {
  auto item = std::make_unique<T>();
  Common::TNodeGuard guard(reader);
  reader.EnterElement("item");
  item->LoadFromXML(reader);
  return item;
}

// A new item of the list from <item>, read as the list reads what a command carries
// (LoadFromCommand); the same errors as ReadItem.
template <class T>
std::unique_ptr<T> ReadListItem(TCoreManagedObjectList<T>& list, TCMDReader& reader) {
  auto item = std::make_unique<T>();
  Common::TNodeGuard guard(reader);
  reader.EnterElement("item");
  list.LoadFromCommand(*item, reader);
  return item;
}

// A new item from <item>, stored under the ID the database gives it: the ID the document carries
// is not the new object's (it could even be another object's).
template <class T>
T* AddItem(TCoreManagedObjectList<T>& list, TCMDReader& reader) {
  std::unique_ptr<T> item = ReadListItem(list, reader);
  item->SetID(0);
  return list.AddObject(std::move(item));
}

// The object named by the <id> inside <item> takes the item's values, and its row with it.
template <class T>
void EditItem(TCoreManagedObjectList<T>& list, TCMDReader& reader) {
  Common::TNodeGuard guard(reader);
  reader.EnterElement("item");
  list.EditObject(reader);
}

// The object named by <id> goes, its row with it.
template <class T>
void DeleteItem(TCoreManagedObjectList<T>& list, TCMDReader& reader) {
  list.DeleteObject(ReadObjectID(reader));
}

// The whole list as <items>, written under the list's lock.
template <class T>
void WriteItems(TCoreManagedObjectList<T>& list, Common::TCMDWriter& writer) {
  TLockGuard<TCoreManagedObjectList<T>> guard(list);
  list.SaveToXML(writer, "items");
}

// The commands of one list that are nothing but the helpers above; XmlInvalidCommand leaves a slot
// to the family's own handler.
struct TListCommands {
  Common::TXMLCommand Get = Common::TXMLCommand::XmlInvalidCommand;
  Common::TXMLCommand Add = Common::TXMLCommand::XmlInvalidCommand;
  Common::TXMLCommand Edit = Common::TXMLCommand::XmlInvalidCommand;
  Common::TXMLCommand Delete = Common::TXMLCommand::XmlInvalidCommand;
};

// Adds those commands on the list that listOf(env) gives (a TCoreManagedObjectList or derived).
template <class F>
void AddListCommands(TCommandTable& table, const TListCommands& commands, F listOf) {
  using Common::TCMDWriter;
  constexpr auto none = Common::TXMLCommand::XmlInvalidCommand;
  if (commands.Get != none)
    table.Add(commands.Get,
              [listOf](TCommandEnv& env, TCMDReader&, TCMDWriter& writer) { WriteItems(listOf(env), writer); });
  if (commands.Add != none)
    table.Add(commands.Add,
              [listOf](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) { AddItem(listOf(env), reader); });
  if (commands.Edit != none)
    table.Add(commands.Edit,
              [listOf](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) { EditItem(listOf(env), reader); });
  if (commands.Delete != none)
    table.Add(commands.Delete,
              [listOf](TCommandEnv& env, TCMDReader& reader, TCMDWriter&) { DeleteItem(listOf(env), reader); });
}

// ---- objects that rules name ----

// What a rule may name: an address group (as its source or its destination address), a quota (as
// its rate), a schedule, a port mapping, a notification template.
enum class TReferencedObject : uint8_t { roGroup, roQuota, roSchedule, roMapping, roNotification };

// Whether the rule names the object.
bool RuleNames(const TCoreRuleItem& rule, TReferencedObject kind, uint32_t id);

// Makes the rule stop naming the object, as its row reads back once the object's row is gone: an
// address side that named the group becomes "any", not inverted; a quota rule takes its own rate;
// the schedule or mapping switch goes off; the notification leaves the list. The ID the rule kept
// becomes 0, as the database stores and a reload reads it. False, and nothing changed, when the rule
// does not name the object. The caller holds the rule list's lock.
bool ClearRuleReference(TCoreRuleItem& rule, TReferencedObject kind, uint32_t id);

// Every rule that names the object stops naming it and is stored at once, on its own. When a rule
// cannot be stored it keeps its reference in memory as in its row, and the error goes on; the rules
// stored before it stay changed. The caller holds the rule list's lock.
void ClearRuleReferencesNoLock(TCoreRuleList& rules, TReferencedObject kind, uint32_t id);

// Deletes the object with the ID from the list after every reference the rules hold to it is
// cleared, all under the rule list's lock and then the list's own. `alsoUnderLocks` runs between,
// under both, for what else names the object (other groups name a group; a quota's boosts go with
// it, under the boost table's lock taken there). An ID no object has clears what names it, then
// raises "Object for this action was not found".
template <class T>
void DeleteReferencedObject(TCommandEnv& env, TCoreManagedObjectList<T>& list, TReferencedObject kind, uint32_t id,
                            const std::function<void()>& alsoUnderLocks = {}) {
  TCoreRuleList& rules = env.Engine.Rules();
  TLockGuard<TCoreRuleList> rulesGuard(rules);
  TLockGuard<TCoreManagedObjectList<T>> listGuard(list);
  ClearRuleReferencesNoLock(rules, kind, id);
  if (alsoUnderLocks) alsoUnderLocks();
  list.DeleteObjectNoLock(id);
}

// Every other group drops its entries that name the group and is stored at once, on its own. A group
// that cannot be stored keeps its entries, and the error goes on. The caller holds the group list's
// lock.
void RemoveNestedGroupNoLock(TCoreGroupList& groups, uint32_t id);

}  // namespace Core
