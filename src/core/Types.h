#pragma once
// Small containers that several engine threads share: an owning list and an owning queue with
// a re-entrant lock each, the machine's local addresses, the cache of entries that expire
// when left unused, and the lists of named objects that mirror a table of the engine database.
// Every access from a thread other than the owner's is bracketed by
// Lock/Unlock (or a TLockGuard); the operations themselves take no lock unless they say so.

#include <concepts>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "common/Remoting.h"
#include "common/Streaming.h"
#include "core/Columns.h"
#include "core/DB.h"
#include "core/FastMap.h"
#include "general/IPUtil.h"
#include "general/SQLiteDB.h"
#include "general/SysUtils.h"

namespace Core {

// An owning list of objects. An object handed to Add or Insert belongs to the list, also when
// the call fails.
template <class T>
class TLockableGenericObjectList : public TLockable {
public:
  using TItems = std::vector<std::unique_ptr<T>>;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // Raises EArgumentOutOfRange for an index outside the list.
  T* Items(int32_t index) const {
    CheckIndex(index, Count());
    return FItems[static_cast<size_t>(index)].get();
  }
  T* operator[](int32_t index) const { return Items(index); }

  int32_t Add(std::unique_ptr<T> item) {
    FItems.push_back(std::move(item));
    return Count() - 1;
  }
  void Insert(int32_t index, std::unique_ptr<T> item) {
    CheckIndex(index, Count() + 1);
    FItems.insert(FItems.begin() + index, std::move(item));
  }
  // Frees the object at the index.
  void Delete(int32_t index) {
    CheckIndex(index, Count());
    FItems.erase(FItems.begin() + index);
  }
  int32_t IndexOf(const T* item) const {
    for (size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i].get() == item) return static_cast<int32_t>(i);
    return -1;
  }
  // Frees the object when the list holds it; its former index, or -1.
  int32_t Remove(const T* item) {
    int32_t index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }
  // Takes the object out without freeing it; nullptr when the list does not hold it.
  std::unique_ptr<T> Extract(const T* item) {
    int32_t index = IndexOf(item);
    if (index < 0) return nullptr;
    std::unique_ptr<T> result = std::move(FItems[static_cast<size_t>(index)]);
    FItems.erase(FItems.begin() + index);
    return result;
  }
  void Clear() { FItems.clear(); }

  typename TItems::const_iterator begin() const { return FItems.begin(); }
  typename TItems::const_iterator end() const { return FItems.end(); }

private:
  static void CheckIndex(int32_t index, int32_t limit) {
    if (index < 0 || index >= limit) throw General::EArgumentOutOfRange("Argument out of range");
  }

  TItems FItems;
};

// An owning first-in first-out queue of objects.
template <class T>
class TLockableGenericObjectQueue : public TLockable {
public:
  using TItems = std::deque<std::unique_ptr<T>>;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  void Enqueue(std::unique_ptr<T> item) { FItems.push_back(std::move(item)); }
  // The oldest object, handed to the caller; nullptr when the queue is empty.
  std::unique_ptr<T> Dequeue() {
    if (FItems.empty()) return nullptr;
    std::unique_ptr<T> result = std::move(FItems.front());
    FItems.pop_front();
    return result;
  }
  // The oldest object, left in the queue; nullptr when the queue is empty.
  T* Peek() const { return FItems.empty() ? nullptr : FItems.front().get(); }
  // Every queued object, oldest first; the queue is empty afterwards.
  TItems DequeueAll() {
    TItems result;
    result.swap(FItems);
    return result;
  }
  // Puts objects taken out earlier back at the head, in their order, ahead of newer ones.
  void Requeue(TItems items) {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      if (*it) FItems.push_front(std::move(*it));
  }
  void Clear() { FItems.clear(); }

private:
  TItems FItems;
};

// The machine's local addresses, refilled (GetLocal) under the lock whenever they change.
class TCoreLocalAddrList : public General::TIPAddrList, public TLockable {};

// An entry of a TCoreGenericAssocCache. Its age and idle time count the engine timer's seconds
// (TCoreTimer::Tick, handed in as now by whoever holds the timer), which wrap around like the tick.
class TCoreGenericCacheItem {
public:
  // Both ticks start at 0; Start sets them (GetOrCreate does for the entries it makes).
  TCoreGenericCacheItem() = default;
  virtual ~TCoreGenericCacheItem() = default;
  TCoreGenericCacheItem(const TCoreGenericCacheItem&) = delete;
  TCoreGenericCacheItem& operator=(const TCoreGenericCacheItem&) = delete;

  // Seconds the entry may stay unused.
  virtual uint32_t GetTimeOut() const = 0;

  void Start(uint32_t now) { FLastUseTick = FCreationTick = now; }
  // Seconds since the last Touch (or the start).
  uint32_t GetIdleTime(uint32_t now) const { return now - FLastUseTick; }
  // Seconds since the start.
  uint32_t GetAge(uint32_t now) const { return now - FCreationTick; }
  bool IsExpired(uint32_t now) const { return GetIdleTime(now) >= GetTimeOut(); }
  void Touch(uint32_t now) { FLastUseTick = now; }

  uint32_t LastUseTick() const { return FLastUseTick; }
  uint32_t CreationTick() const { return FCreationTick; }

private:
  uint32_t FLastUseTick = 0;
  uint32_t FCreationTick = 0;
};

// An owning, lockable sorted map of cache entries that its timer job purges of expired ones.
template <class K, class V>
  requires std::derived_from<V, TCoreGenericCacheItem> && std::default_initializable<V>
class TCoreGenericAssocCache : public TLockableAssocObjectList<K, V> {
  using Base = TLockableAssocObjectList<K, V>;

public:
  // The key's entry, or a new entry added under the key and started at now. The caller holds the
  // lock.
  V* GetOrCreate(K key, uint32_t now) {
    if (V* item = Base::GetItem(key)) return item;
    auto created = std::make_unique<V>();
    created->Start(now);
    V* result = created.get();
    Base::Add(key, std::move(created));
    return result;
  }

  // Frees every entry expired at now and keeps the others in key order; the capacity stays. Takes
  // the lock itself.
  void Purge(uint32_t now) {
    TLockGuard<TCoreGenericAssocCache> guard(*this);
    this->DeleteIf([now](const V* value) { return value->IsExpired(now); });
  }
};

// ---- table-backed object lists ----

// What happened to an item of a TCoreManagedObjectList, as ItemChanged reports it.
enum class TItemChangeKind : uint8_t { ckAdded, ckRemoved, ckExtracted, ckEdited, ckMoved };

namespace Detail {
// For failure paths that already carry the error worth reporting.
void RollbackQuietly(General::TSQLiteDB& db) noexcept;
void FreeQueryQuietly(General::TSQLiteDB& db) noexcept;

// Opens the statement, runs body on it and frees it (a free raises what the statement left behind).
// When body fails, the statement is freed quietly and body's error goes on.
template <class F>
void RunStatement(General::TSQLiteDB& db, const std::string& sql, F&& body) {
  db.OpenQuery(sql);
  try {
    body();
  } catch (...) {
    FreeQueryQuietly(db);
    throw;
  }
  db.FreeQuery();
}
}  // namespace Detail

// An owning list of named objects that mirrors one table of the engine database: loaded whole, and
// changed only through the operations below, each of which writes the rows together with the
// objects. A subclass names the table and declares its columns (DescribeColumns); the base builds
// the statements from that declaration and supplies the transactions and the order in which the
// hooks run.
//
// Reload, AddObject, EditObject, DeleteObject and DeleteAll take the list's lock; Load, InsertRows,
// UpdateRows, MoveItem and the names ending in NoLock expect the caller to hold it. Every operation
// that touches the database takes the database lock itself for just its statements, always inside
// the list lock. The database lock is the innermost lock: no hook that may take another lock
// (ItemChanged, Changed, which empty caches) runs while it is held.
template <class T>
class TCoreManagedObjectList : public Common::TManagedList<T>, public TLockable {
  static_assert(std::is_default_constructible_v<T>, "items of a table-backed list are made from a row");
  using Base = Common::TManagedList<T>;

public:
  using TItemArray = std::vector<T*>;

  // The list keeps its rows in db, which outlives it.
  explicit TCoreManagedObjectList(TCoreDB& db) : FDB(db) {}

  TCoreDB& Database() const { return FDB; }

  // The column the rows are read in order of, which is the list's order.
  virtual std::string GetOrderBy() const { return "ID"; }
  virtual std::string GetTableName() const = 0;

  // Replaces the whole content with the table's rows. A row that cannot be read ends the load: the
  // items read before it stay, AfterLoad does its work for them (LoadStopped tells it that the
  // list lacks the rest), and then the row's error is raised. The rows are read under the database
  // lock and joined to the list (which announces each) after it is released.
  void Load() {
    this->Clear();
    std::vector<std::unique_ptr<T>> rows;
    std::exception_ptr failure;
    try {
      TCoreDB& db = FDB;
      General::TSQLiteDBLock dbLock(db);
      Detail::RunStatement(db, ColumnsSelectSQL(GetTableName(), GetOrderBy()), [&] {
        while (db.Next()) rows.push_back(ReadItem());
      });
    } catch (...) {
      failure = std::current_exception();
    }
    FLoadStopped = failure != nullptr;
    for (std::unique_ptr<T>& row : rows) this->Add(std::move(row));
    if (!failure) {
      AfterLoad();
      return;
    }
    // The items that were read count and match with all that belongs to them, like any others.
    try {
      AfterLoad();
    } catch (...) {
      // The unreadable row is the cause worth reporting; what failed after it most likely followed.
    }
    std::rethrow_exception(failure);
  }

  // Whether the last Load stopped at a row it could not read. The list then lacks the items of that
  // row and of the rows after it, while the rows of other tables that belong to them are still
  // there: the work after a load (and later reloads of such rows) passes over those instead of
  // stopping at them (RowOwner).
  bool LoadStopped() const { return FLoadStopped; }

  void Reload() {
    TLockGuard<TCoreManagedObjectList> guard(*this);
    Load();
  }

  // Inserts one row per item in one transaction; each item takes the ID the database gave its row.
  // On failure nothing is stored and every item keeps the ID it had. Changed runs once the rows are
  // stored.
  void InsertRows(const TItemArray& items) {
    WriteNewRows(items);
    Changed();
  }

  // Writes the rows of the given items in one transaction. An item whose row no longer exists
  // raises "Object for this action was not found" and nothing is written. Changed runs once the
  // rows are stored.
  void UpdateRows(const TItemArray& items) {
    WriteRows(items);
    Changed();
  }

  // The column declaration the statements are built from, made on first use; the caller holds the
  // list's lock, as every operation that reads or writes rows does.
  const TColumns<T>& Columns() {
    if (!FColumns) {
      auto columns = std::make_unique<TColumns<T>>();
      DescribeColumns(*columns);
      FColumns = std::move(columns);
    }
    return *FColumns;
  }

private:
  // InsertRows without Changed.
  void WriteNewRows(const TItemArray& items) {
    TCoreDB& db = FDB;
    const std::string sql = ColumnsInsertSQL(GetTableName(), Columns().Names());
    std::vector<uint32_t> oldIDs;
    oldIDs.reserve(items.size());
    for (const T* item : items) oldIDs.push_back(item->ID());

    General::TSQLiteDBLock dbLock(db);
    db.BeginTrans();
    try {
      Detail::RunStatement(db, sql, [&] {
        for (T* item : items) {
          BindParams(*item);
          db.Exec();
          item->SetID(static_cast<uint32_t>(db.LastInsertRowId()));
        }
      });
      this->RebuildIDIndex();
      AfterInsert(items);
      db.CommitTrans();
    } catch (...) {
      Detail::RollbackQuietly(db);
      // The rows are gone again, and SQLite hands their IDs out anew: no item may keep one.
      for (size_t i = 0; i < items.size(); ++i) items[i]->SetID(oldIDs[i]);
      this->RebuildIDIndex();
      throw;
    }
  }

  // UpdateRows without Changed.
  void WriteRows(const TItemArray& items) {
    TCoreDB& db = FDB;
    const std::string sql = ColumnsUpdateSQL(GetTableName(), Columns().Names());

    General::TSQLiteDBLock dbLock(db);
    db.BeginTrans();
    try {
      Detail::RunStatement(db, sql, [&] {
        for (const T* item : items) {
          BindParams(*item);
          db.SetParamByNameAsInt64("ID", item->ID());
          db.Exec();
          if (db.RowsAffected() == 0) Common::Detail::RaiseObjectNotFound();
        }
      });
      AfterUpdate(items);
      db.CommitTrans();
    } catch (...) {
      Detail::RollbackQuietly(db);
      throw;
    }
  }

public:
  // Appends the item and inserts its row; the item belongs to the list from the call on and is freed
  // again when CheckItem refuses it or its row cannot be inserted. Returns the item, which now carries
  // its row's ID.
  T* AddObjectNoLock(std::unique_ptr<T> item) {
    CheckItem(*item, true);
    T* added = item.get();
    this->Add(std::move(item));
    try {
      WriteNewRows({added});
    } catch (...) {
      this->Remove(added);
      throw;
    }
    Changed();
    return added;
  }
  T* AddObject(std::unique_ptr<T> item) {
    TLockGuard<TCoreManagedObjectList> guard(*this);
    return AddObjectNoLock(std::move(item));
  }

  // Applies an edit command's item (the reader's current element, holding "id" and the published
  // properties) to the stored object and its row. The document is read into a stand-in first and
  // the row is written from it; the live item takes the new values only once the row is stored, so a
  // malformed document, a stand-in CheckItem refuses or a failed write leaves object and row as they
  // were. ItemChanged(ckEdited) reaches the live item before the row is written, still with its old
  // values; Changed runs once, after the live item holds the new ones.
  void EditObject(Common::TXMLReader& reader) {
    TLockGuard<TCoreManagedObjectList> guard(*this);
    T* item = this->GetByID(reader.ReadCardinal("id"));
    auto edited = std::make_unique<T>();
    LoadFromCommand(*edited, reader);
    CheckItem(*edited, false);

    ItemChanged(item, TItemChangeKind::ckEdited);
    WriteRows({edited.get()});
    // The same document into the same class: it loaded once, so it loads again.
    LoadFromCommand(*item, reader);
    Changed();
  }

  // Reads the item a command carries (the reader's current element) into item, which an add then
  // hands to AddObject and an edit is EditObject's stand-in or live item: every published property,
  // unless a list keeps some of its items' state to itself. Touches nothing but the item, so it
  // needs no lock.
  virtual void LoadFromCommand(T& item, Common::TXMLReader& reader) { item.LoadFromXML(reader); }

  // Deletes the row and the item with that ID; "Object for this action was not found" when no item
  // has it.
  void DeleteObjectNoLock(uint32_t id) {
    {
      // The ID comes from a command: it travels as a bound parameter, never in the statement's text.
      TCoreDB& db = FDB;
      General::TSQLiteDBLock dbLock(db);
      Detail::RunStatement(db, "DELETE FROM " + GetTableName() + " WHERE ID = :ID", [&] {
        db.SetParamByNameAsInt64("ID", id);
        db.Exec();
      });
    }
    this->Delete(this->IndexOfID(id));
    AfterDelete();
  }
  void DeleteObject(uint32_t id) {
    TLockGuard<TCoreManagedObjectList> guard(*this);
    DeleteObjectNoLock(id);
  }

  // Empties the table and the list.
  void DeleteAllNoLock() {
    {
      TCoreDB& db = FDB;
      General::TSQLiteDBLock dbLock(db);
      db.ExecSQL("DELETE FROM " + GetTableName());
    }
    this->Clear();
    AfterDelete();
  }
  void DeleteAll() {
    TLockGuard<TCoreManagedObjectList> guard(*this);
    DeleteAllNoLock();
  }

  // Moves an item in memory only (a list whose order is stored writes it itself) and reports the
  // item now at newIndex as moved, also when the indexes are equal. EArgumentOutOfRange for an index
  // outside the list.
  void MoveItem(int32_t curIndex, int32_t newIndex) {
    this->Move(curIndex, newIndex);
    ItemChanged(this->Items(newIndex), TItemChangeKind::ckMoved);
  }

protected:
  void Notify(T* item, Common::TListNotification action) override {
    switch (action) {
      case Common::TListNotification::lnAdded:
        ItemChanged(item, TItemChangeKind::ckAdded);
        break;
      case Common::TListNotification::lnRemoved:
        ItemChanged(item, TItemChangeKind::ckRemoved);
        break;
      case Common::TListNotification::lnExtracted:
        ItemChanged(item, TItemChangeKind::ckExtracted);
        break;
    }
    Base::Notify(item, action);
  }

  // Declares the table's columns after ID, which every table has and the base handles (the key of
  // UPDATE, not written by INSERT): NAME here, then a subclass's own, in the order of its statements.
  // Called once, on first use.
  virtual void DescribeColumns(TColumns<T>& columns) {
    columns.Text("NAME", &T::Name, &T::SetName);
  }
  // A new item from the current row of the database's open query: its ID and every declared column.
  // Called under the database lock.
  virtual std::unique_ptr<T> ReadItem() {
    TCoreDB& db = FDB;
    auto item = std::make_unique<T>();
    item->SetID(static_cast<uint32_t>(db.FieldByNameAsInt64("ID")));
    Columns().Read(db, *item);
    return item;
  }
  // Refuses (by raising) an item the list must not store, before anything is announced or written:
  // AddObjectNoLock asks with isNew before the item joins the list (its ID is not its row's yet);
  // EditObject asks with the stand-in that carries the new values and the live item's ID. Called
  // under the list lock, outside the database lock.
  virtual void CheckItem(const T& item, bool isNew) {
    (void)item;
    (void)isNew;
  }
  // Binds the item's declared columns to the open statement's parameters, each named like its
  // column. BindParams and AfterUpdate may be handed, during EditObject, a stand-in that is not in
  // the list: it carries the new values of the list item with its ID (PositionOf finds that item's
  // place).
  virtual void BindParams(const T& item) { Columns().Bind(FDB, item); }
  virtual void ItemChanged(T* item, TItemChangeKind kind) {
    (void)item;
    (void)kind;
  }
  // These run inside the write's transaction and under the database lock: they write the rows that
  // belong with the items' own, and take no other lock.
  virtual void AfterInsert(const TItemArray& items) { (void)items; }
  virtual void AfterUpdate(const TItemArray& items) { (void)items; }
  // These run outside the database lock.
  virtual void AfterLoad() { Changed(); }
  virtual void AfterDelete() { Changed(); }
  // The content changed: state derived from the whole list is refreshed here (caches emptied). It
  // runs under the list lock once the change is stored, never under the database lock; after an
  // edit, once the live item holds the new values.
  virtual void Changed() {}

  // The item's position, or for EditObject's stand-in the position of the list item with its ID.
  // ESoftException "Object for this action was not found" when there is neither.
  int32_t PositionOf(const T& item) const {
    const int32_t index = this->IndexOf(&item);
    return index >= 0 ? index : this->IndexOfID(item.ID());
  }

  // The item that a row of another table names by its ID, for the work after a load: GetByID,
  // which raises "Object for this action was not found" for an ID no item has; nullptr instead
  // while LoadStopped, when the item may be one that the load did not get to, for the caller to
  // pass over that row.
  T* RowOwner(uint32_t id) const {
    return FLoadStopped ? this->IDIndex().GetItem(id) : this->GetByID(id);
  }

private:
  TCoreDB& FDB;
  std::unique_ptr<const TColumns<T>> FColumns;
  bool FLoadStopped = false;
};

}  // namespace Core
