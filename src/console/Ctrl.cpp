/*
 * Sends commands through the HTTP client, loads the replies into the console's own lists and
 * answers lookups from those lists without asking the engine again. A fetch executes its command
 * and then reads the client's reader, so the reply has to be consumed before the next command goes
 * out. Rules and quotas depend on other copies held here: rules look up group names through the
 * controller, and quotas are given the settings object. The per-address comment cache is derived
 * from the groups and is emptied whenever they are fetched or cleared.
 */
#include "console/Ctrl.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace GUI {

using Common::TXMLCommand;

namespace {

constexpr const char* ObjectNotFound = "Object for this action was not found";

// Whether a group entry holds the stream's address. Only an entry of the stream's own kind can:
// a MAC stream carries an all-zero IP address and an IP stream an all-zero MAC.
bool EntryHolds(const Common::TGroupAddrItem& entry, const Common::TCommonRuleStreamItem& stream) {
  using Common::TRuleAddrType;
  const bool ipStream = stream.AddrType() == Common::TCommonRuleStreamAddrType::atIPAddr;
  switch (entry.AddrType()) {
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6:
      return ipStream && General::TIPAddr::Equal(stream.IPAddr(), entry.GetIPAddr());
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6:
      return ipStream && stream.IPAddr().InRange(entry.GetRangeStart(), entry.GetRangeEnd());
    case TRuleAddrType::atSingleHW:
      return !ipStream && General::THWAddr::Equal(stream.HWAddr(), entry.GetHWAddr());
    // Entries of other types carry no address to compare with, so they match no stream.
    default:
      return false;
  }
}

}  // namespace

TCtrl::TCtrl(std::unique_ptr<TGUIHttpClient> client)
    : FClient(client ? std::move(client) : std::make_unique<TGUIHttpClient>()),
      FGroups(std::make_unique<TGUIGroupList>()),
      FQuotas(std::make_unique<TGUIQuotaList>()),
      FBridges(std::make_unique<TGUIBridgeList>()),
      FAdapters(std::make_unique<TGUIAdapterList>()),
      FWebFiles(std::make_unique<TGUIWebFileList>()),
      FRules(std::make_unique<TGUIRuleList>()),
      FSettings(std::make_unique<TGUISettings>()),
      FSchedules(std::make_unique<TGUIScheduleList>()),
      FMappings(std::make_unique<TGUIMappingList>()),
      FNotifications(std::make_unique<TGUINotificationList>()) {
  // Captures this and searches FGroups at call time, so names follow the latest group fetch. The
  // controller must stay at one address, which the deleted copy operations ensure.
  FRules->SetGroupNameLookup([this](uint32_t id) { return GroupName(id); });
  // A raw pointer to an object owned here: whoever replaces FSettings must pass the new one on, as
  // ClearCaches does.
  FQuotas->SetSettings(FSettings.get());
}

TCtrl::~TCtrl() = default;

void TCtrl::Execute(TXMLCommand command, const TCommandArgs& args) { FClient->Execute(command, args); }

void TCtrl::Execute(TXMLCommand command, const TCommandArgs& args, const TClientTimeouts& timeouts) {
  FClient->Execute(command, args, timeouts);
}

template <class L>
void TCtrl::FetchList(TXMLCommand command, L& list) {
  // If the command throws, loading is never reached and the list keeps its former content.
  Execute(command);
  list.LoadFromXML(FClient->Reader(), "items");
}

void TCtrl::FetchRules() {
  FetchList(TXMLCommand::XmlGetRules, *FRules);
  // Loading leaves the streams in the order of the reply, so they are sorted again after every
  // fetch.
  FRules->SortStreams();
}

void TCtrl::FetchGroups() {
  // Cleared before the fetch, so even a failed one leaves no comments gathered from earlier
  // groups.
  FStreamComments.clear();
  FetchList(TXMLCommand::XmlGetGroups, *FGroups);
}

void TCtrl::FetchQuotas() { FetchList(TXMLCommand::XmlGetQuotas, *FQuotas); }
void TCtrl::FetchAdapters() { FetchList(TXMLCommand::XmlGetAdapters, *FAdapters); }
void TCtrl::FetchBridges() { FetchList(TXMLCommand::XmlGetBridges, *FBridges); }
void TCtrl::FetchSchedules() { FetchList(TXMLCommand::XmlGetSchedules, *FSchedules); }
void TCtrl::FetchMappings() { FetchList(TXMLCommand::XmlGetMappings, *FMappings); }
void TCtrl::FetchNotifications() { FetchList(TXMLCommand::XmlGetNotifications, *FNotifications); }
void TCtrl::FetchWebFiles() { FetchList(TXMLCommand::XmlGetWebFiles, *FWebFiles); }

void TCtrl::FetchSettings() {
  Execute(TXMLCommand::XmlGetSettings);
  Common::TCMDReader& reader = FClient->Reader();
  Common::TNodeGuard node(reader);
  // The settings come as a single "item" element rather than an "items" list, so FetchList does
  // not fit.
  reader.EnterElement("item");
  FSettings->LoadFromXML(reader);
}

// An exception from one fetch stops the rest: copies fetched before it are new, those after it are
// still old. Rules come last, when the group name lookup can already find the new groups.
void TCtrl::FetchAll() {
  FetchSettings();
  FetchAdapters();
  FetchGroups();
  FetchQuotas();
  FetchBridges();
  FetchSchedules();
  FetchMappings();
  FetchNotifications();
  FetchWebFiles();
  FetchRules();
}

void TCtrl::ClearCaches() {
  FStreamComments.clear();
  FRules->Clear();
  FGroups->Clear();
  FQuotas->Clear();
  FAdapters->Clear();
  FBridges->Clear();
  FSchedules->Clear();
  FMappings->Clear();
  FNotifications->Clear();
  FWebFiles->Clear();
  // The colours are the console's own, not the engine's: they stay.
  auto fresh = std::make_unique<TGUISettings>();
  fresh->RecvColor = FSettings->RecvColor;
  fresh->SendColor = FSettings->SendColor;
  fresh->OneWayColor = FSettings->OneWayColor;
  fresh->InactiveColor = FSettings->InactiveColor;
  // The quotas get the new object before the assignment below frees the old one; the other way
  // round they would be left for a moment with a pointer to freed memory.
  FQuotas->SetSettings(fresh.get());
  FSettings = std::move(fresh);
}

std::string TCtrl::EngineVersion() const { return FSettings->GetVersionString(); }

std::string TCtrl::ConsoleVersion() { return Common::GetFileVersionString(); }

void TCtrl::DoRefresh() {
  // Stops a debug build when no callback is set; with NDEBUG the call then does nothing.
  assert(OnRefresh && "the main window sets OnRefresh before any manager runs");
  if (OnRefresh) OnRefresh();
}

std::string TCtrl::AdapterName(uint32_t id) const {
  // Id 0 is answered before the search, so it needs no adapter in the list.
  if (id == 0) return "All interfaces";
  for (const auto& adapter : *FAdapters)
    if (adapter->ID() == id) return adapter->Name();
  return "Not available";
}

std::string TCtrl::GroupName(uint32_t id) const {
  for (const auto& group : *FGroups)
    if (group->ID() == id) return group->Name();
  return ObjectNotFound;
}

std::string TCtrl::QuotaName(uint32_t id) const {
  for (const auto& quota : *FQuotas)
    if (quota->ID() == id) return quota->Name();
  return ObjectNotFound;
}

// Builds a binary map key, not readable text. The leading type byte keeps an IP address and a MAC
// apart even if their bytes agree.
std::string TCtrl::StreamKey(const Common::TCommonRuleStreamItem& stream) {
  // The address itself, not its 32-bit hash: two addresses with one hash must not share comments.
  std::string key(1, static_cast<char>(stream.AddrType()));
  if (stream.AddrType() == Common::TCommonRuleStreamAddrType::atIPAddr) {
    const General::TIPAddr& address = stream.IPAddr();
    key.append(reinterpret_cast<const char*>(&address), sizeof address);
  } else {
    const General::THWAddr& address = stream.HWAddr();
    key.append(reinterpret_cast<const char*>(&address), sizeof address);
  }
  return key;
}

// Walks all group entries once per address and serves later calls from FStreamComments. An edit
// made directly in Groups() therefore shows only after the cache is emptied.
bool TCtrl::StreamEntryComments(const Common::TCommonRuleStreamItem& stream, std::string& text) {
  const std::string key = StreamKey(stream);
  auto it = FStreamComments.find(key);
  if (it == FStreamComments.end()) {
    std::vector<std::string> comments;
    for (const auto& group : *FGroups)
      for (const auto& entry : group->Items())
        if (!entry->Inverted() && !entry->Comment().empty() && EntryHolds(*entry, stream))
          comments.push_back(entry->Comment());
    // An address without comments is stored as an empty list, so it is not searched for again
    // either.
    it = FStreamComments.emplace(key, std::move(comments)).first;
  }
  // The caller's old text is dropped even when the result is false. Equal comments are not merged:
  // two entries commented "office" give "office, office".
  text.clear();
  for (const std::string& comment : it->second) {
    if (!text.empty()) text += ", ";
    text += comment;
  }
  return !it->second.empty();
}

std::vector<std::string> TCtrl::GetUsedRates() const {
  std::vector<std::string> rates;
  for (const auto& rule : *FRules) {
    // Rules with another rate type have no fixed rate to list.
    if (rule->RateType() != Common::TRuleRateType::rtValue) continue;
    const Common::TRuleRateValue& rate = rule->RateValue();
    if (rate.IsUnlimited() || rate.IsBlocked() || rate.IsSuspended()) continue;
    rates.push_back(rate.GetAsString());
  }
  // std::unique drops only adjacent duplicates, so the sort must come first. The order is that of
  // text: "1000" comes before "200".
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  return rates;
}

}  // namespace GUI
