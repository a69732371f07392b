#pragma once
// The engine's settings: the shared settings record with its own lock, stored key by key in the
// CONFIG table. Besides loading and saving, it pushes the settings that act outside it (the
// driver's local-network filter, the end-user web page server, the mailer), derives the set of
// protocols the inspection engine must detect, and runs the daily database maintenance that
// enforces the retention setting.
//
// The pieces it acts on are wired in by the controller through TCoreSettingsLinks; a link left
// empty is simply not acted on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Settings.h"
#include "core/FastMap.h"

namespace Platform {
class PacketDriver;
}
namespace General {
class TSQLiteDBEx;
}

namespace Core {

// The end-user web page server as the settings drive it; implemented by that server.
class ICoreWebInfoServer {
public:
  virtual bool Listening() const = 0;
  virtual uint16_t Port() const = 0;
  virtual void Stop() = 0;
  virtual void SetPort(uint16_t port) = 0;
  virtual void Start() = 0;

protected:
  ~ICoreWebInfoServer() = default;
};

// The mailer as the settings drive it; it keeps its own copy of what it is handed.
class ICoreMailSettingsTarget {
public:
  virtual void SetMailSettings(const Common::TEmailSettings& settings) = 0;

protected:
  ~ICoreMailSettingsTarget() = default;
};

// The address-group list as database maintenance uses it; implemented by that list.
class ICoreGroupCleanupList {
public:
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // The IDs of the groups whose cleanup flag is set; the caller holds the lock.
  virtual std::vector<uint32_t> CleanupGroupIDs() const = 0;
  // Refills the list from its table; the caller holds the lock.
  virtual void Load() = 0;

protected:
  ~ICoreGroupCleanupList() = default;
};

// Everything outside the settings object that it acts on or reads. Set by the controller while
// no other thread uses the settings; a member left empty is not acted on.
struct TCoreSettingsLinks {
  // Receives the local-network filter.
  Platform::PacketDriver* Driver = nullptr;
  ICoreWebInfoServer* WebInfoServer = nullptr;
  ICoreMailSettingsTarget* Mailer = nullptr;
  ICoreGroupCleanupList* GroupList = nullptr;
  // The union of the inspection-category bits the enabled rules use; takes the rule-list lock
  // itself.
  std::function<uint32_t()> RuleDPIMask;
  // Reloads every rule's streams and their lifetime totals; takes the rule-list lock itself.
  std::function<void()> ReloadRuleStreams;
  // Reloads the quota boosts.
  std::function<void()> ReloadQuotaBoosts;
  // Applies the quotas without sending notifications.
  std::function<void()> ApplyQuotas;
  // Receives the protocols the inspection engine must detect whenever they change.
  std::function<void(const Common::TCommonSettings::TDPIProtocolSet&)> SetDPIProtocols;
};

class TCoreDB;
class TCoreLogger;

class TCoreSettings : public Common::TCommonSettings {
public:
  // Starts with the stored defaults (those of an empty CONFIG table). The keys live in db; without
  // one (a tool that wants the defaults) every read and write raises ESQLiteException. Failures of
  // Apply and maintenance go to the logger (stderr alone without one). Both outlive the settings.
  explicit TCoreSettings(TCoreDB* db = nullptr, TCoreLogger* logger = nullptr);
  TCoreSettings(const TCoreSettings&) = delete;
  TCoreSettings& operator=(const TCoreSettings&) = delete;

  // Re-entrant. Every reader of the settings outside the loading thread holds the lock. An Apply
  // made while the lock is held takes effect when the outermost Unlock has released it, so that
  // the servers it restarts never wait for threads that wait for this lock.
  void Lock();
  void Unlock();
  // Meaningful only to the thread that holds the lock.
  int32_t LockDepth() const { return FLockDepth; }
  bool HeldByCurrentThread() const { return FOwner.load() == std::this_thread::get_id(); }

  // Reads every key (the defaults for missing keys), then Apply. A database error raises
  // ESQLiteException. A stored enumeration that is no member of its type is logged and its key's
  // default used; any other stored value that fits no setting raises EConvertError.
  void Load();
  // Writes every key, then Apply. A database error raises; keys written before it stay written.
  void Save();
  // Takes new values and stores them as one change. Load fills a scratch record first, so that a
  // value that fails to load changes nothing; then, under the lock, it fills the settings themselves
  // and every key is written in one transaction. Only when that commits do the new values stay (and
  // Apply follows when the lock is released); a failed write is rolled back and the previous values
  // are put back. Load must give the same result on both runs.
  void Store(const std::function<void(Common::TCommonSettings&)>& Load);

  // One key, read by the kind of the default; the default when the key is missing or NULL.
  // Inside Load and Save they use the statement those keep open; otherwise each takes the
  // database lock and a statement of its own.
  int32_t ReadValue(const std::string& key, int32_t defaultValue);
  bool ReadValue(const std::string& key, bool defaultValue);
  int64_t ReadValue(const std::string& key, int64_t defaultValue);
  double ReadValue(const std::string& key, double defaultValue);
  std::string ReadValue(const std::string& key, const std::string& defaultValue);
  std::string ReadValue(const std::string& key, const char* defaultValue);
  // Texts are stored so that the column's numeric affinity never rewrites them ("0123" stays
  // "0123"); an empty text is stored as NULL.
  void WriteValue(const std::string& key, int32_t value);
  void WriteValue(const std::string& key, bool value);
  void WriteValue(const std::string& key, int64_t value);
  void WriteValue(const std::string& key, double value);
  void WriteValue(const std::string& key, const std::string& value);
  void WriteValue(const std::string& key, const char* value);

  // Pushes the settings to the driver, the web page server and the mailer. Failures are logged,
  // never raised.
  void Apply();
  // The driver half of Apply, pushed at once (the driver waits for no settings reader).
  void ApplyLANFilter();

  // Timer job (every second): recomputes the protocols the inspection engine must detect and
  // hands them over when they changed.
  void UpdateDPIProtocols();
  // The protocols the inspection engine must detect, as last computed.
  TDPIProtocolSet DPIProtocols();

  // Timer job (daily), also run after every saved change: deletes usage, boosts and events older
  // than the retention setting allows, and unused entries of the groups that ask for it. Holds
  // the settings lock while it takes the group list, the rule list and the database; applies the
  // quotas after releasing it.
  void MaintainDatabase();

  std::string GetVersionString() const override;
  // The database file; empty when no database is open.
  std::string GetRunTimeDBPath() const override;
  // Bytes of the database (page size times page count); 0 when no database is open.
  uint64_t GetRunTimeDBSize() const override;

  const TCoreSettingsLinks& Links() const { return FLinks; }
  // Where failures are reported; nullptr: stderr alone.
  TCoreLogger* Logger() const { return FLogger; }
  // Under the settings lock: the timer's and the commands' settings code call the links while they
  // hold it.
  void SetLinks(const TCoreSettingsLinks& links) {
    Lock();
    FLinks = links;
    Unlock();
  }

  // The built-in web page texts, lines separated by CR LF.
  static std::string DefaultWebPageHeader();
  static std::string DefaultWebPageFooter();
  static std::string DefaultWebPageUsage();
  // The local-network ranges used while none is stored.
  static const std::vector<std::string>& DefaultFilterRanges();

private:
  class TStatementScope;

  // The database; ESQLiteException "The database is not open" without one.
  General::TSQLiteDBEx& Database() const;
  // What Apply pushes, copied under the lock and pushed outside it.
  struct TApplyState;

  // Walk the one table of keys with their defaults (Settings.cpp), reading every key through
  // ReadValue or writing it through WriteValue.
  void ReadAll();
  void WriteAll();
  template <class T, class TRead>
  T ReadField(const std::string& key, const T& defaultValue, TRead read);
  template <class TBind>
  void WriteField(const std::string& key, TBind bind);
  void TakeApplyState(TApplyState& state);
  void ApplyNow() noexcept;
  void PushLANFilter(const TApplyState& state) noexcept;
  void PushWebInfo(const TApplyState& state) noexcept;
  void PushMailSettings(const TApplyState& state) noexcept;

  std::atomic<int32_t> FLockDepth{0};
  std::recursive_mutex FCriticalSection;
  TDPIProtocolSet FDPIProtocols;

  std::atomic<std::thread::id> FOwner{};
  // Set by an Apply made under the lock; run by the outermost Unlock.
  bool FApplyPending = false;
  // Keeps two applies from pushing at once; never taken while the settings lock is held.
  std::mutex FApplyLock;
  // Set while Load or Save has the CONFIG statement open; ReadValue and WriteValue open their
  // own otherwise.
  TStatementScope* FStatement = nullptr;
  // Set while the constructor reads the defaults: every ReadValue gives its default.
  bool FDefaultsOnly = false;
  TCoreSettingsLinks FLinks;
  TCoreDB* const FDB;
  TCoreLogger* const FLogger;
};

// Holds the settings lock for one scope.
using TCoreSettingsLock = TLockGuard<TCoreSettings>;

}  // namespace Core
