/*
 * Keeps the engine's settings in the CONFIG table and passes some of them on to the packet driver,
 * the web-info server and the mailer. One table of keys serves both directions: Load runs the
 * keys' readers, Save and Store their writers, and these end in ReadField and WriteField, which
 * share an open statement through FStatement. Load, Save and Store finish with Apply, whose push
 * waits until the settings lock is fully released. Where both locks are needed, the settings lock
 * is taken before the database lock. MaintainDatabase deletes records past the retention date, and
 * UpdateDPIProtocols works out which inspection protocols the rules call for.
 */
#include "core/Settings.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>

#include "common/DPIGroups.h"
#include "common/Streaming.h"
#include "common/Types.h"
#include "common/WebPageDefaults.h"
#include "core/Columns.h"
#include "core/DB.h"
#include "core/Logger.h"
#include "core/Types.h"
#include "platform/PacketDriver.h"

namespace Core {

using Common::JoinLines;
using Common::SplitLines;
using Common::TDBKeepRecords;
using Common::TEmailSettings;
using Common::TLogItemSeverity;
using Common::TPropertyVisitor;
using Common::TStringList;
using General::TSQLiteDBEx;
using General::TSQLiteDBLock;

namespace {

constexpr const char* kLineBreak = "\r\n";

// Frees the statement when a sequence ends early; a normal end frees it with Free, which raises
// what the statement left behind.
class TQuery {
public:
  // If OpenQuery raises, the object was never built, so the destructor does not run and nothing is
  // freed.
  TQuery(TSQLiteDBEx& db, const std::string& sql) : FDB(db) { FDB.OpenQuery(sql); }
  // A destructor that lets an exception out ends the process, so errors from FreeQuery stop here.
  ~TQuery() {
    if (!FOpen) return;
    try {
      FDB.FreeQuery();
    } catch (...) {
      // The error that ended the sequence early is the one on its way out.
    }
  }
  // A copy would free the same statement a second time.
  TQuery(const TQuery&) = delete;
  TQuery& operator=(const TQuery&) = delete;

  // FOpen is cleared first: when FreeQuery raises, the destructor must not free the statement
  // again.
  void Free() {
    FOpen = false;
    FDB.FreeQuery();
  }

private:
  TSQLiteDBEx& FDB;
  bool FOpen = true;
};

// Runs a delete bound with the cut-off date (day only) and returns the rows it deleted.
int32_t DeleteBefore(TSQLiteDBEx& db, const std::string& sql, const std::string& param, General::TDate cutOff) {
  TQuery query(db, sql);
  // The statements passed here compare with "<", so a row dated on the cut-off day itself stays.
  db.SetParamByNameAsDate(param, cutOff);
  db.Exec();
  const int32_t count = db.RowsAffected();
  query.Free();
  return count;
}

int32_t ExecCounted(TSQLiteDBEx& db, const std::string& sql) {
  TQuery query(db, sql);
  db.Exec();
  const int32_t count = db.RowsAffected();
  query.Free();
  return count;
}

int64_t PragmaValue(TSQLiteDBEx& db, const std::string& sql) {
  TQuery query(db, sql);
  const int64_t value = db.Next() ? db.GetFieldAsInt64(0) : 0;
  query.Free();
  return value;
}

// The same day `months` calendar months earlier; a day the earlier month lacks becomes its last.
General::TDate MonthsBefore(General::TDate date, int months) {
  int year, month, day;
  General::DecodeDate(date, year, month, day);
  // Months are counted from year 0 so that the subtraction crosses year ends by itself. March 2024
  // less 6 months: 2024 * 12 + 2 - 6 = 24284, which is year 2023 with remainder 8, so September
  // 2023.
  int index = year * 12 + (month - 1) - months;
  year = index / 12;
  month = index % 12 + 1;
  // 31 May 2023 less 3 months lands in February 2023, and the day becomes min(31, 28) = 28.
  day = std::min(day, General::DaysInAMonth(year, month));
  return General::EncodeDate(year, month, day);
}

// The first day whose rows the retention setting keeps; false when it keeps everything.
bool CutOffDate(TDBKeepRecords keep, General::TDate today, General::TDate& cutOff) {
  // cutOff is left untouched when the result is false, so callers must test the result before
  // using it. With one week kept, the 15th gives the 8th as the first day that stays.
  switch (keep) {
    case TDBKeepRecords::krOneWeek: cutOff = today - 7; return true;
    case TDBKeepRecords::krOneMonth: cutOff = MonthsBefore(today, 1); return true;
    case TDBKeepRecords::krThreeMonths: cutOff = MonthsBefore(today, 3); return true;
    case TDBKeepRecords::krSixMonths: cutOff = MonthsBefore(today, 6); return true;
    case TDBKeepRecords::krOneYear: cutOff = MonthsBefore(today, 12); return true;
    case TDBKeepRecords::krOneDay: cutOff = today - 1; return true;
    case TDBKeepRecords::krIndefinitely: break;
  }
  return false;
}

// Address bytes in network order, as far as the family needs them.
void CopyAddress(uint8_t* target, const General::TIPAddr& addr, size_t size) { std::memcpy(target, &addr.V6Addr, size); }

}  // namespace

// ---- the CONFIG statement ----

// Holds the database lock and one open statement for a run of ReadValue or WriteValue calls.
class TCoreSettings::TStatementScope {
public:
  // The members are built in the order they are declared: the database lock first, then the
  // statement. They go in reverse, so the statement is freed while the lock is still held.
  // FStatement is set in the body, after OpenQuery has succeeded, so a failed open leaves the
  // owner's pointer as it was.
  TStatementScope(TCoreSettings& owner, const std::string& sql)
      : FOwner(owner), FDBLock(owner.Database()), FQuery(owner.Database(), sql), FPrevious(owner.FStatement) {
    FOwner.FStatement = this;
  }
  // Putting back the previous pointer, null for an outermost scope, lets scopes nest.
  ~TStatementScope() { FOwner.FStatement = FPrevious; }
  TStatementScope(const TStatementScope&) = delete;
  TStatementScope& operator=(const TStatementScope&) = delete;

  // Raises errors the statement left behind, which the destructor would swallow, so call it at the
  // normal end of a run. The database lock stays held until the scope itself ends.
  void Free() { FQuery.Free(); }

private:
  TCoreSettings& FOwner;
  TSQLiteDBLock FDBLock;
  TQuery FQuery;
  TStatementScope* FPrevious;
};

namespace {
// Both statements take the key as parameter 1; the write takes the value as parameter 2.
const char* const kSelectSQL = "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?";
// REPLACE overwrites an existing key only because of a uniqueness rule on PARAM_NAME; without one,
// each write would add another row.
const char* const kWriteSQL = "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (?, ?)";
}  // namespace

// Without an open scope it opens a select for this one key and calls itself again, this time with
// FStatement set. Inside a scope it uses the open statement as it is, so that scope must hold the
// select: reading a value within a write scope would bind and step the wrong statement.
template <class T, class TRead>
T TCoreSettings::ReadField(const std::string& key, const T& defaultValue, TRead read) {
  // Set while the constructor runs. Returning before Database() is reached lets the object be
  // built with a null FDB.
  if (FDefaultsOnly) return defaultValue;
  TCoreSettingsLock lock(*this);
  if (FStatement == nullptr) {
    TStatementScope scope(*this, kSelectSQL);
    T result = ReadField(key, defaultValue, read);
    scope.Free();
    return result;
  }
  TSQLiteDBEx& db = Database();
  db.SetParamAsString(1, key);
  T result = defaultValue;
  // A missing row and a NULL both keep the default. Empty texts are stored as NULL, so they too
  // read back as the key's default.
  if (db.Next() && !db.GetFieldIsNull(0)) result = read(db);
  // Also raises what a failed step left behind.
  db.Reset();
  return result;
}

int32_t TCoreSettings::ReadValue(const std::string& key, int32_t defaultValue) {
  return ReadField(key, defaultValue, [](TSQLiteDBEx& db) { return db.GetFieldAsInt(0); });
}

// Any number other than 0 reads as true.
bool TCoreSettings::ReadValue(const std::string& key, bool defaultValue) {
  return ReadField(key, defaultValue, [](TSQLiteDBEx& db) { return db.GetFieldAsInt(0) != 0; });
}

int64_t TCoreSettings::ReadValue(const std::string& key, int64_t defaultValue) {
  return ReadField(key, defaultValue, [](TSQLiteDBEx& db) { return db.GetFieldAsInt64(0); });
}

double TCoreSettings::ReadValue(const std::string& key, double defaultValue) {
  return ReadField(key, defaultValue, [](TSQLiteDBEx& db) { return db.GetFieldAsDouble(0); });
}

std::string TCoreSettings::ReadValue(const std::string& key, const std::string& defaultValue) {
  // Texts written as blobs come back byte for byte; rows of older versions, which the column's
  // affinity may have turned into numbers, read as the number's text.
  return ReadField(key, defaultValue, [](TSQLiteDBEx& db) { return db.GetFieldAsString(0); });
}

// Without this overload a string literal as default would pick the bool version, because a pointer
// converts to bool more readily than to std::string.
std::string TCoreSettings::ReadValue(const std::string& key, const char* defaultValue) {
  return ReadValue(key, std::string(defaultValue));
}

// The counterpart of ReadField: it opens a one-off write statement when no scope is open, and
// otherwise expects the open scope to hold the write statement. The bind callback has to set
// parameter 2.
template <class TBind>
void TCoreSettings::WriteField(const std::string& key, TBind bind) {
  TCoreSettingsLock lock(*this);
  if (FStatement == nullptr) {
    TStatementScope scope(*this, kWriteSQL);
    WriteField(key, bind);
    scope.Free();
    return;
  }
  TSQLiteDBEx& db = Database();
  db.SetParamAsString(1, key);
  bind(db);
  db.Exec();
}

void TCoreSettings::WriteValue(const std::string& key, int32_t value) {
  WriteField(key, [value](TSQLiteDBEx& db) { db.SetParamAsInt(2, value); });
}

void TCoreSettings::WriteValue(const std::string& key, bool value) {
  WriteField(key, [value](TSQLiteDBEx& db) { db.SetParamAsInt(2, value ? 1 : 0); });
}

void TCoreSettings::WriteValue(const std::string& key, int64_t value) {
  WriteField(key, [value](TSQLiteDBEx& db) { db.SetParamAsInt64(2, value); });
}

void TCoreSettings::WriteValue(const std::string& key, double value) {
  WriteField(key, [value](TSQLiteDBEx& db) { db.SetParamAsDouble(2, value); });
}

void TCoreSettings::WriteValue(const std::string& key, const std::string& value) {
  // Capturing by reference is enough, since WriteField runs the callback before it returns.
  WriteField(key, [&value](TSQLiteDBEx& db) {
    // The column converts any text that reads as a number ("0123" to 123, " 42 " to 42); a blob
    // is stored as it is under every affinity.
    if (value.empty())
      db.ParamSetNull(2);
    else
      db.SetParamAsBlob(2, std::vector<uint8_t>(value.begin(), value.end()));
  });
}

// Keeps string literals away from the bool overload, as in ReadValue.
void TCoreSettings::WriteValue(const std::string& key, const char* value) { WriteValue(key, std::string(value)); }

// ---- built-in texts ----

std::string TCoreSettings::DefaultWebPageHeader() { return Common::DefaultWebPageHeader(); }

std::string TCoreSettings::DefaultWebPageFooter() { return Common::DefaultWebPageFooter(); }

std::string TCoreSettings::DefaultWebPageUsage() { return Common::DefaultWebPageUsage(); }

// The private and link-local IPv4 blocks, then the link-local and unique local IPv6 blocks, each
// as first and last address. The filter list falls back to them when no ranges are stored.
const std::vector<std::string>& TCoreSettings::DefaultFilterRanges() {
  static const std::vector<std::string> ranges = {
      "10.0.0.0-10.255.255.255",
      "172.16.0.0-172.31.255.255",
      "192.168.0.0-192.168.255.255",
      "169.254.0.0-169.254.255.255",
      "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
  };
  return ranges;
}

// ---- construction and lock ----

TCoreSettings::TCoreSettings(TCoreDB* db, TCoreLogger* logger) : FDB(db), FLogger(logger) {
  // Runs the keys' readers on their defaults alone, which gives the values Load would give on an
  // empty table. Nothing is applied at this point.
  FDefaultsOnly = true;
  ReadAll();
  FDefaultsOnly = false;
}

// The same thread may enter again, and does when Load calls ReadField; the inner entries only
// raise the depth. FLockDepth is touched only while the critical section is held.
void TCoreSettings::Lock() {
  FCriticalSection.lock();
  if (FLockDepth++ == 0) FOwner.store(std::this_thread::get_id());
}

// Only the outermost call picks up a pending apply, so several Apply calls under one lock end in a
// single push. The owner is cleared before the unlock, because afterwards another thread may
// already have stored its own ID. ApplyNow runs after the release, so a server restart does not
// block threads that wait for the settings.
void TCoreSettings::Unlock() {
  bool apply = false;
  if (FLockDepth == 1) {
    apply = std::exchange(FApplyPending, false);
    FOwner.store(std::thread::id());
  }
  --FLockDepth;
  FCriticalSection.unlock();
  if (apply) ApplyNow();
}

// ---- load and save ----

// ---- the keys ----

namespace {

using S = TCoreSettings;

// One key of CONFIG, declared once: Load reads it (its default when the key is missing or NULL)
// and hands it to the settings, Save writes what the settings hold. Both go through ReadValue and
// WriteValue, which know the statement Load and Save keep open.
struct TSettingKey {
  // May be empty, as for "filter.count", which the last entry of the table reads together with the
  // ranges. Save has to be set for each key, since WriteAll calls it unchecked.
  std::function<void(S&)> Load;
  std::function<void(S&)> Save;
};

// A key stored as V (int32_t, int64_t, bool or std::string) whose default may depend on other
// keys; the getter's and setter's own types convert to and from V as a cast does.
template <class V, class G, class T>
TSettingKey ValueKey(const char* key, std::function<V(S&)> defaultOf, G get, T set) {
  using A = Detail::TSetterArgOf<T>;
  // The default is worked out before ReadValue is entered, even when the key is stored. A default
  // that reads another key, such as the footer's, has therefore finished with the shared statement
  // and reset it before this key is bound.
  return {[=](S& s) { std::invoke(set, s, static_cast<A>(s.ReadValue(key, defaultOf(s)))); },
          [=](S& s) { s.WriteValue(key, static_cast<V>(std::invoke(get, std::as_const(s)))); }};
}

template <class G, class T>
TSettingKey IntKey(const char* key, int32_t defaultValue, G get, T set) {
  return ValueKey<int32_t>(key, [defaultValue](S&) { return defaultValue; }, get, set);
}

template <class G, class T>
TSettingKey BoolKey(const char* key, bool defaultValue, G get, T set) {
  return ValueKey<bool>(key, [defaultValue](S&) { return defaultValue; }, get, set);
}

// Only the pointer is kept and a string is made at each load, so the default must be a literal or
// otherwise outlive the key table.
template <class G, class T>
TSettingKey TextKey(const char* key, const char* defaultValue, G get, T set) {
  return ValueKey<std::string>(key, [defaultValue](S&) { return std::string(defaultValue); }, get, set);
}

// A text of lines, stored with CR LF after every line.
template <class L>
TSettingKey LinesKey(const char* key, std::function<std::string(S&)> defaultOf, L lines) {
  // The accessor is called with const settings for saving and with mutable ones for loading, so it
  // has to be generic and return a reference.
  return ValueKey<std::string>(
      key, std::move(defaultOf), [lines](const S& s) { return JoinLines(lines(s)); },
      [lines](S& s, const std::string& text) { lines(s) = SplitLines(text); });
}

// An enumeration stored as its member's position. A stored value that is no member (written by
// hand or by another version) must not keep the engine from starting: it is logged and the
// default taken instead.
template <class G, class T>
TSettingKey EnumKey(const char* key, Detail::TSetterArgOf<T> defaultValue, G get, T set) {
  using E = Detail::TSetterArgOf<T>;
  return {[=](S& s) {
            // Read as 64 bits so that a number too large for 32 bits reaches the check whole; cut
            // down to 32 bits, 4294967296 would pass as 0.
            const int64_t stored = s.ReadValue(key, static_cast<int64_t>(defaultValue));
            E value = defaultValue;
            try {
              value = Common::EnumFromOrdinal<E>(key, stored);
            } catch (const General::EConvertError& e) {
              // Logging is allowed although Load holds the database lock, because the event log
              // only queues the event. The stored row keeps its odd value until the next Save
              // overwrites it.
              LogEvent(s.Logger(), General::Format("Stored setting ignored: %s; the default %d is used instead", e.what(),
                                       static_cast<int32_t>(defaultValue)),
                       TLogItemSeverity::isWarning);
            }
            std::invoke(set, s, value);
          },
          [=](S& s) { s.WriteValue(key, static_cast<int32_t>(std::invoke(get, std::as_const(s)))); }};
}

std::string FilterItemKey(int64_t index) { return "filter.item." + std::to_string(index); }

// Every key, in the order Load reads and Save writes them. The local-network ranges are stored as
// "filter.count" among the other keys and "filter.item.0" onwards after all of them; Load reads
// count and ranges last.
const std::vector<TSettingKey>& SettingKeys() {
  using Common::TRateDisplay;
  using Common::TValueFormat;
  using TAuthType = TEmailSettings::TAuthType;
  using TConnType = TEmailSettings::TConnType;
  // Built on first use and shared by all settings objects, so an entry must not capture one; it
  // gets the object as its argument.
  static const std::vector<TSettingKey> keys = {
      EnumKey("rate.format", TValueFormat::vfAuto, &S::RateFormat, &S::SetRateFormat),
      EnumKey("size.format", TValueFormat::vfAuto, &S::SizeFormat, &S::SetSizeFormat),
      EnumKey("rate.display", TRateDisplay::rdBytesPerSec, &S::RateDisplay, &S::SetRateDisplay),
      TextKey("user.password", "", &S::UserPassword, &S::SetUserPassword),
      IntKey("dates.week.begins", 1, &S::WeekBeginsOn, &S::SetWeekBeginsOn),
      IntKey("dates.month.begins", 1, &S::MonthBeginsOn, &S::SetMonthBeginsOn),
      IntKey("queue.maxsize", 500, &S::MaxQueueSize, &S::SetMaxQueueSize),
      BoolKey("queue.dontqueueack", true, &S::DontQueueACK, &S::SetDontQueueACK),
      IntKey("flood.threshold", 0, &S::FloodThreshold, &S::SetFloodThreshold),
      IntKey("flood.padding", 0, &S::FloodPadding, &S::SetFloodPadding),
      TextKey("dpi.inactive", "", &S::GetDPIOffString, &S::SetDPIOffString),
      BoolKey("webinfo.enabled", false, &S::EnableWebInfo, &S::SetEnableWebInfo),
      IntKey("webinfo.port", 80, &S::WebInfoPortNo, &S::SetWebInfoPortNo),
      EnumKey("db.keeprecords", TDBKeepRecords::krSixMonths, &S::DBKeepRecords, &S::SetDBKeepRecords),
      BoolKey("email.enabled", false, [](const S& s) { return s.Email().Enabled(); },
              [](S& s, bool v) { s.Email().SetEnabled(v); }),
      TextKey("email.server.name", "", [](const S& s) { return s.Email().ServName(); },
              [](S& s, const std::string& v) { s.Email().SetServName(v); }),
      TextKey("email.from.address", "", [](const S& s) { return s.Email().FromAddr(); },
              [](S& s, const std::string& v) { s.Email().SetFromAddr(v); }),
      TextKey("email.from.name", "", [](const S& s) { return s.Email().FromName(); },
              [](S& s, const std::string& v) { s.Email().SetFromName(v); }),
      EnumKey("email.auth.type", TAuthType::atNone, [](const S& s) { return s.Email().AuthType(); },
              [](S& s, TAuthType v) { s.Email().SetAuthType(v); }),
      TextKey("email.auth.username", "", [](const S& s) { return s.Email().AuthUser(); },
              [](S& s, const std::string& v) { s.Email().SetAuthUser(v); }),
      TextKey("email.auth.password", "", [](const S& s) { return s.Email().AuthPass(); },
              [](S& s, const std::string& v) { s.Email().SetAuthPass(v); }),
      EnumKey("email.conn.type", TConnType::ctRegular, [](const S& s) { return s.Email().ConnType(); },
              [](S& s, TConnType v) { s.Email().SetConnType(v); }),
      TextKey("label.recv", "Received", &S::RecvLabel, &S::SetRecvLabel),
      TextKey("label.send", "Sent", &S::SendLabel, &S::SetSendLabel),
      BoolKey("filter.enabled", false, &S::FilterUsed, &S::SetFilterUsed),
      {nullptr, [](S& s) { s.WriteValue("filter.count", static_cast<int64_t>(s.FilterList().Count())); }},
      // Older versions kept only the custom part of the page texts, under other keys.
      LinesKey("webpage.header", [](S& s) { return S::DefaultWebPageHeader() + s.ReadValue("webinfo.header", ""); },
               [](auto& s) -> auto& { return s.WebPageHeader(); }),
      LinesKey("webpage.footer",
               [](S& s) { return s.ReadValue("webinfo.footer", "") + kLineBreak + S::DefaultWebPageFooter(); },
               [](auto& s) -> auto& { return s.WebPageFooter(); }),
      LinesKey("webpage.usage", [](S&) { return S::DefaultWebPageUsage(); },
               [](auto& s) -> auto& { return s.WebPageUsage(); }),
      TextKey("limited.password", "", &S::LimitedPassword, &S::SetLimitedPassword),
      IntKey("limited.enabled", 0, &S::LimitedEnabledSet, &S::SetLimitedEnabledSet),
      {[](S& s) {
         const int64_t count = s.ReadValue("filter.count", int64_t{0});
         Common::TFilterList& filters = s.FilterList();
         // The ranges below are added to what the list holds, so without this a second Load would
         // mix the old ranges with the new.
         filters.Clear();
         // A missing, zero or negative count selects the built-in ranges. A list saved empty
         // therefore loads as the built-in one.
         if (count > 0) {
           for (int64_t i = 0; i < count; ++i) filters.AddUnique(s.ReadValue(FilterItemKey(i), ""));
         } else {
           for (const std::string& range : S::DefaultFilterRanges()) filters.AddUnique(range);
         }
       },
       [](S& s) {
         // Rows are numbered from 0 and none are deleted. When the list shrinks from five ranges
         // to three, "filter.item.3" and "filter.item.4" stay in the table, but the stored count
         // of 3 keeps Load from reading them.
         int64_t index = 0;
         for (const auto& item : s.FilterList()) s.WriteValue(FilterItemKey(index++), item->GetAsString());
       }},
  };
  return keys;
}

}  // namespace

void TCoreSettings::ReadAll() {
  for (const TSettingKey& key : SettingKeys())
    if (key.Load) key.Load(*this);
}

void TCoreSettings::Load() {
  TCoreSettingsLock lock(*this);
  {
    // One statement serves all keys, and its database lock is held for the whole run. The inner
    // block ends the scope before Apply is called.
    TStatementScope statement(*this, kSelectSQL);
    ReadAll();
    statement.Free();
  }
  Apply();
}

void TCoreSettings::WriteAll() {
  for (const TSettingKey& key : SettingKeys()) key.Save(*this);
}

// Opens no transaction of its own, unlike Store, so after an error the rows written before it can
// remain.
void TCoreSettings::Save() {
  TCoreSettingsLock lock(*this);
  {
    TStatementScope statement(*this, kWriteSQL);
    WriteAll();
    statement.Free();
  }
  Apply();
}

// The parameter hides the member function of the same name. It is called twice, first on a scratch
// object and then on these settings, so it must be repeatable.
void TCoreSettings::Store(const std::function<void(Common::TCommonSettings&)>& Load) {
  {
    // A trial run: input the callback rejects raises here, before a lock is taken or a setting
    // changed.
    Common::TCommonSettings scratch;
    Load(scratch);
  }
  TCoreSettingsLock lock(*this);
  // The previous values in their complete form (lists and texts included), to put back on failure.
  std::string previous;
  {
    Common::TXMLWriter writer(previous);
    SaveToXML(writer);
    writer.Save();
  }
  TSQLiteDBEx& db = Database();
  // Held from before the transaction until after a rollback. Statements of other threads on this
  // connection would otherwise join the transaction and be undone with it. The statement scope
  // below takes the same lock again, so the lock has to allow re-entry by its own thread.
  TSQLiteDBLock dbLock(db);
  try {
    // Done before the transaction opens, so an error here leaves nothing to roll back in the
    // database.
    Load(*this);
    db.BeginTrans();
    {
      TStatementScope statement(*this, kWriteSQL);
      WriteAll();
      // Raises a late error of the statement while the transaction can still be rolled back.
      statement.Free();
    }
    db.CommitTrans();
  } catch (...) {
    // There is no open transaction when the callback or BeginTrans itself failed.
    if (db.InTransaction()) Detail::RollbackQuietly(db);
    Common::TXMLReader reader(previous);
    reader.Load();
    LoadFromXML(reader);
    // The caller gets the original error, and Apply below is not reached.
    throw;
  }
  Apply();
}

// ---- apply ----

struct TCoreSettings::TApplyState {
  bool FilterUsed = false;
  Platform::TStaticFilterTable FilterTable;
  bool EnableWebInfo = false;
  uint16_t WebInfoPortNo = 0;
  TEmailSettings Email;
};

// Copies what the pushes need while the lock is held, so they can work from the copy once it is
// released.
void TCoreSettings::TakeApplyState(TApplyState& state) {
  TCoreSettingsLock lock(*this);
  state.FilterUsed = FilterUsed();
  state.FilterTable.Ranges.clear();
  for (const auto& item : FilterList()) {
    Platform::TStaticFilterRange range{};
    // The first address alone decides the family; the last one is taken to be of the same kind.
    const bool v6 = item->First().Ver == General::TAddrType::atIPv6;
    range.Family = v6 ? Platform::TFilterFamily::IPv6 : Platform::TFilterFamily::IPv4;
    // An IPv4 range fills four bytes of each address and leaves the rest zero from the
    // initialisation above.
    const size_t size = v6 ? 16 : 4;
    CopyAddress(range.First, item->First(), size);
    CopyAddress(range.Last, item->Last(), size);
    state.FilterTable.Ranges.push_back(range);
  }
  state.EnableWebInfo = EnableWebInfo();
  state.WebInfoPortNo = WebInfoPortNo();
  state.Email.Assign(Email());
}

void TCoreSettings::Apply() {
  // Under the caller's lock the push waits for the outermost Unlock: a server restarted here
  // would wait for its connection threads, and they may be waiting for this lock.
  if (HeldByCurrentThread()) {
    FApplyPending = true;
    return;
  }
  ApplyNow();
}

void TCoreSettings::ApplyNow() noexcept {
  // Taken before the settings are copied: if two threads apply at once, the one that pushes last
  // also has the newer copy, and their pushes do not interleave.
  std::lock_guard<std::mutex> serial(FApplyLock);
  TApplyState state;
  try {
    // If the copy fails, nothing is pushed and the targets keep their earlier settings.
    TakeApplyState(state);
  } catch (const std::exception& e) {
    LogEvent(FLogger, e.what(), TLogItemSeverity::isError);
    return;
  }
  PushLANFilter(state);
  PushWebInfo(state);
  PushMailSettings(state);
}

// Pushes the filter at once, even under the caller's settings lock, and leaves the web server and
// mailer alone. Unlike ApplyNow, it lets an error from the copying reach the caller.
void TCoreSettings::ApplyLANFilter() {
  TApplyState state;
  TakeApplyState(state);
  PushLANFilter(state);
}

// Without a driver there is nothing to do. A refusal by the driver is logged as a warning and the
// setting itself stays as it is.
void TCoreSettings::PushLANFilter(const TApplyState& state) noexcept {
  Platform::PacketDriver* driver = FLinks.Driver;
  if (driver == nullptr) return;
  if (state.FilterUsed) {
    if (!driver->SetPacketFilterTable(state.FilterTable)) LogEvent(FLogger, "Unable to setup LAN filter", TLogItemSeverity::isWarning);
  } else {
    if (!driver->ResetPacketFilterTable()) LogEvent(FLogger, "Unable to remove LAN filter", TLogItemSeverity::isWarning);
  }
}

void TCoreSettings::PushWebInfo(const TApplyState& state) noexcept {
  ICoreWebInfoServer* server = FLinks.WebInfoServer;
  if (server == nullptr) return;
  try {
    // The server is restarted only when its state or port differs, so saving other settings does
    // not interrupt it. Going from port 80 to 8080 while enabled means Stop, SetPort(8080), Start;
    // while disabled, only the port is changed. An enabled server that is not listening differs
    // too, so each apply tries to start it again.
    if (state.EnableWebInfo != server->Listening() || state.WebInfoPortNo != server->Port()) {
      server->Stop();
      server->SetPort(state.WebInfoPortNo);
      if (state.EnableWebInfo) server->Start();
    }
  } catch (const std::exception& e) {
    LogEvent(FLogger, General::Format("Web-info error: %s", e.what()), TLogItemSeverity::isError);
  }
}

void TCoreSettings::PushMailSettings(const TApplyState& state) noexcept {
  ICoreMailSettingsTarget* mailer = FLinks.Mailer;
  if (mailer == nullptr) return;
  try {
    mailer->SetMailSettings(state.Email);
  } catch (const std::exception& e) {
    LogEvent(FLogger, e.what(), TLogItemSeverity::isError);
  }
}

// ---- inspection protocols ----

void TCoreSettings::UpdateDPIProtocols() {
  TCoreSettingsLock lock(*this);
  // Without the callback the mask is 0, no group matches and the set ends up empty.
  const uint32_t mask = FLinks.RuleDPIMask ? FLinks.RuleDPIMask() : 0;
  TDPIProtocolSet protocols;
  for (const Common::TDPIGroup& group : Common::DPIGroupList()) {
    // One shared bit is enough to select a group, and the protocols of the selected groups are
    // joined.
    if ((mask & group.mask) == 0) continue;
    for (size_t n = 0; n < DPIProtocolCount; ++n)
      if (group.protocols[n]) protocols.set(n);
  }
  // Taken out last, so a switched-off protocol stays off even when a rule's group needs it: groups
  // {1, 2} and {2, 5} with 2 switched off leave {1, 5}.
  protocols &= ~DPIOffSet();
  // An unchanged set is not handed on again.
  if (protocols == FDPIProtocols) return;
  FDPIProtocols = protocols;
  if (FLinks.SetDPIProtocols) FLinks.SetDPIProtocols(protocols);
}

// Returns a copy of the set the last UpdateDPIProtocols stored; it does not work it out anew.
Common::TCommonSettings::TDPIProtocolSet TCoreSettings::DPIProtocols() {
  TCoreSettingsLock lock(*this);
  return FDPIProtocols;
}

// ---- maintenance ----

void TCoreSettings::MaintainDatabase() {
  int32_t total = 0;
  {
    TCoreSettingsLock lock(*this);
    General::TDate cutOff = 0;
    // With unlimited retention nothing is deleted and nothing logged.
    if (!CutOffDate(DBKeepRecords(), General::Today(), cutOff)) return;
    TSQLiteDBEx& db = Database();

    {
      // Ends with this block, so that the group list is locked before the database below and not
      // while the database is held.
      TSQLiteDBLock dbLock(db);
      total += DeleteBefore(db, "DELETE FROM HOUR_USAGE WHERE DAY < :DAY", "DAY", cutOff);
      total += DeleteBefore(db, "DELETE FROM DAY_USAGE WHERE DAY < :DAY", "DAY", cutOff);
      // Streams lose their last DAY_USAGE row through the deletes above, so the search through
      // STREAM is skipped when those removed nothing.
      if (total > 0)
        total += ExecCounted(db, "DELETE FROM STREAM WHERE NOT EXISTS (SELECT * FROM DAY_USAGE WHERE STREAM_ID = STREAM.ID)");
      total += DeleteBefore(db, "DELETE FROM QUOTA_BOOST WHERE EFFECTIVE < :EFFECTIVE", "EFFECTIVE", cutOff);
    }

    if (ICoreGroupCleanupList* groups = FLinks.GroupList) {
      TLockGuard<ICoreGroupCleanupList> groupLock(*groups);
      const std::vector<uint32_t> ids = groups->CleanupGroupIDs();
      // Counted apart from the total: these rows decide only whether the groups are reloaded and
      // do not appear in the logged number.
      int32_t entries = 0;
      if (!ids.empty()) {
        TSQLiteDBLock dbLock(db);
        TQuery query(db,
                     "DELETE FROM ADDR_GROUP_ENTRY WHERE ADDR_TYPE = ? AND NOT EXISTS (SELECT * FROM STREAM WHERE "
                     "STREAM.ADDR_TYPE = ? AND STREAM.ADDR_VALUE = ADDR_GROUP_ENTRY.ADDR_VALUE) AND GROUP_ID = ?");
        // (group entry type, stream address type): MAC address, single IPv4, single IPv6.
        static constexpr std::pair<int32_t, int32_t> kinds[] = {{6, 1}, {2, 0}, {3, 0}};
        // The group ID stays bound for all three kinds, and only parameters 1 and 2 change between
        // runs. Four groups make twelve runs of the one statement.
        for (uint32_t id : ids) {
          db.SetParamAsInt64(3, id);
          for (const auto& [entryType, streamType] : kinds) {
            db.SetParamAsInt(1, entryType);
            db.SetParamAsInt(2, streamType);
            db.Exec();
            entries += db.RowsAffected();
          }
        }
        query.Free();
      }
      // Runs after the database lock is released but still under the group list's own lock.
      if (entries > 0) groups->Load();
    }

    // Tested before the events are deleted, so removing old events alone does not reload streams
    // or boosts.
    if (total > 0) {
      if (FLinks.ReloadRuleStreams) FLinks.ReloadRuleStreams();
      if (FLinks.ReloadQuotaBoosts) FLinks.ReloadQuotaBoosts();
    }

    TSQLiteDBLock dbLock(db);
    total += DeleteBefore(db, "DELETE FROM EVENT WHERE MESSAGE_TIME < :MESSAGE_TIME", "MESSAGE_TIME", cutOff);
  }
  // The settings lock taken above is released by now, so the quota callback does not run under it.
  if (total > 0) {
    if (FLinks.ApplyQuotas) FLinks.ApplyQuotas();
    LogEvent(FLogger, General::Format("Database maintenance complete (%d records deleted)", total), TLogItemSeverity::isInfo);
  }
}

// ---- run-time values ----

TSQLiteDBEx& TCoreSettings::Database() const {
  // Reads and writes of settings get the database through here, so without one they raise instead
  // of following a null pointer.
  if (FDB == nullptr) throw General::ESQLiteException("The database is not open");
  return *FDB;
}

std::string TCoreSettings::GetVersionString() const { return Common::GetFileVersionString(); }

std::string TCoreSettings::GetRunTimeDBPath() const { return FDB != nullptr ? FDB->FileName() : std::string(); }

uint64_t TCoreSettings::GetRunTimeDBSize() const {
  if (FDB == nullptr) return 0;
  TSQLiteDBLock lock(*FDB);
  const int64_t pageSize = PragmaValue(*FDB, "PRAGMA page_size");
  const int64_t pageCount = PragmaValue(*FDB, "PRAGMA page_count");
  // For example, 4096 bytes times 2560 pages gives 10485760. Free pages inside the file are
  // counted too.
  return static_cast<uint64_t>(pageSize) * static_cast<uint64_t>(pageCount);
}

}  // namespace Core
