#pragma once
// The console's controller: it owns the command client and the console's copies of the engine's
// lists and settings. Windows read the copies, send every change as one command through the
// controller and then fetch the lists the change touched again.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/HttpClient.h"
#include "console/Types.h"

namespace GUI {

class TCtrl {
public:
  // The client is the controller's own unless a test hands one in.
  explicit TCtrl(std::unique_ptr<TGUIHttpClient> client = nullptr);
  ~TCtrl();
  TCtrl(const TCtrl&) = delete;
  TCtrl& operator=(const TCtrl&) = delete;

  TGUIHttpClient& Client() { return *FClient; }

  // Forwards to the client; the reply's payload is then read from Client().Reader().
  void Execute(Common::TXMLCommand command, const TCommandArgs& args = {});
  void Execute(Common::TXMLCommand command, const TCommandArgs& args, const TClientTimeouts& timeouts);

  void FetchRules();
  void FetchGroups();
  void FetchQuotas();
  void FetchAdapters();
  void FetchBridges();
  void FetchSchedules();
  void FetchMappings();
  void FetchNotifications();
  void FetchWebFiles();
  void FetchSettings();
  // The settings first (they tell a limited login), then every list.
  void FetchAll();
  // Empties every cache (a failed connection to another engine leaves nothing of the last one).
  void ClearCaches();

  TGUIRuleList& Rules() { return *FRules; }
  TGUIGroupList& Groups() { return *FGroups; }
  TGUIQuotaList& Quotas() { return *FQuotas; }
  TGUIAdapterList& Adapters() { return *FAdapters; }
  TGUIBridgeList& Bridges() { return *FBridges; }
  TGUIScheduleList& Schedules() { return *FSchedules; }
  TGUIMappingList& Mappings() { return *FMappings; }
  TGUINotificationList& Notifications() { return *FNotifications; }
  TGUIWebFileList& WebFiles() { return *FWebFiles; }
  TGUISettings& Settings() { return *FSettings; }

  // The engine's version as its settings tell it (empty until FetchSettings), and this console's;
  // whether they may differ is the main window's decision.
  std::string EngineVersion() const;
  static std::string ConsoleVersion();

  // The main window's refresh of everything shown.
  std::function<void()> OnRefresh;
  void DoRefresh();

  // "All interfaces" for 0, the adapter's name, or "Not available".
  std::string AdapterName(uint32_t id) const;
  // The group's or quota's name, or "Object for this action was not found".
  std::string GroupName(uint32_t id) const;
  std::string QuotaName(uint32_t id) const;
  // The comments of the commented, not inverted group entries holding the stream's address,
  // joined by ", "; false when there are none. Cached per address until the groups are fetched.
  bool StreamEntryComments(const Common::TCommonRuleStreamItem& stream, std::string& text);
  // The texts of the fixed rates the rules use, sorted, without duplicates.
  std::vector<std::string> GetUsedRates() const;

private:
  template <class L>
  void FetchList(Common::TXMLCommand command, L& list);
  static std::string StreamKey(const Common::TCommonRuleStreamItem& stream);

  std::unique_ptr<TGUIHttpClient> FClient;
  std::unique_ptr<TGUIGroupList> FGroups;
  std::unique_ptr<TGUIQuotaList> FQuotas;
  std::unique_ptr<TGUIBridgeList> FBridges;
  std::unique_ptr<TGUIAdapterList> FAdapters;
  std::unique_ptr<TGUIWebFileList> FWebFiles;
  std::unique_ptr<TGUIRuleList> FRules;
  std::unique_ptr<TGUISettings> FSettings;
  std::unique_ptr<TGUIScheduleList> FSchedules;
  std::unique_ptr<TGUIMappingList> FMappings;
  std::unique_ptr<TGUINotificationList> FNotifications;
  std::map<std::string, std::vector<std::string>> FStreamComments;
};

}  // namespace GUI
