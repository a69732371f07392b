#pragma once
// The console's own classes of the shared records and lists: the rule with its streams and their
// aggregates, the managed lists with their clipboard and name helpers, the settings with the
// console's colours and the tests of a limited-access login, the text forms the windows show,
// the drop-down fillers and the clipboard form of an object.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Adapter.h"
#include "common/Group.h"
#include "common/Log.h"
#include "common/Mapping.h"
#include "common/Notification.h"
#include "common/Quota.h"
#include "common/Remoting.h"
#include "common/Rule.h"
#include "common/Schedule.h"
#include "common/Settings.h"
#include "common/Types.h"
#include "common/Usage.h"
#include "common/WebFile.h"
#include "console/Extensions.h"

namespace GUI {

// ---- clipboard ----

// Whether a text is what Copy put on the clipboard: it begins with "<root>" exactly (no blanks).
bool CanPasteText(const std::string& text);
// The clipboard's text; false when there is no application object or the clipboard holds no text.
bool ReadClipboardText(std::string& text);
// Replaces the clipboard's content with the text (nothing without an application object).
void WriteClipboardText(const std::string& text);

// The object as an indented XML document inside "root". A rule is written without its end-user
// password and with no streams: a copy travels through a place every program can read.
std::string CopyToClipboardText(const Common::TRemotable& object);
// Reads the document into the item, then makes it a new object: ID 0, name "Copy of " + name.
// A text that is no document of the item's kind raises Common::ESoftException "The clipboard does
// not hold a valid object: ..." with the reader's reason; the item may then be partly filled and
// is meant to be thrown away. Documents with a DOCTYPE or entity declarations are refused unread.
void PasteFromClipboardText(const std::string& text, Common::TManagedItem& item);
// The same through the system clipboard.
void CopyToClipboard(const Common::TRemotable& object);
void PasteFromClipboard(Common::TManagedItem& item);

// One line of a chooser: an item's name and its ID.
struct TItemName {
  std::string Name;
  uint32_t ID = 0;
  bool operator==(const TItemName&) const = default;
};
using TItemNames = std::vector<TItemName>;

// The console's list of one kind of the engine's objects.
template <class T>
class TGUIManagedList : public Common::TManagedList<T> {
public:
  // Whether the clipboard holds an object that Paste may read.
  static bool CanPaste() {
    std::string text;
    return ReadClipboardText(text) && CanPasteText(text);
  }
  static bool CanPaste(const std::string& text) { return CanPasteText(text); }

  // The items' names with their IDs, in list order.
  TItemNames GetItemNames() const {
    TItemNames names;
    names.reserve(static_cast<size_t>(this->Count()));
    for (const auto& item : *this) names.push_back({item->Name(), item->ID()});
    return names;
  }
};

// ---- rules and streams ----

class TGUIRealTimeSamples : public Common::TCommonRealTimeSamples {};

class TGUIRuleStreamItem : public Common::TCommonRuleStreamItem {
public:
  TGUIRuleStreamItem();
  explicit TGUIRuleStreamItem(const General::TIPAddr& addr);
  explicit TGUIRuleStreamItem(const General::THWAddr& addr);

  // The sum of its 30 received and 30 sent samples.
  uint64_t Throughput() const;
};

class TGUIRuleStreamList : public Common::TIdentifiedList<TGUIRuleStreamItem> {
public:
  uint64_t RecvBytes() const;
  uint64_t SendBytes() const;
  uint64_t TotalBytes() const;
  // Sample i is the sum of every stream's sample i.
  TSampleSums SumRecvSamples() const;
  TSampleSums SumSendSamples() const;
  uint64_t Throughput() const;
  // The streams' quota usage summed and divided by their number (integer division); 0 for none.
  uint32_t AverageQuotaUsage() const;

  // Reorders the streams by less(a, b).
  void Sort(const std::function<bool(const TGUIRuleStreamItem&, const TGUIRuleStreamItem&)>& less);
};

class TGUIRuleItem : public Common::TCommonRuleItem {
public:
  // Enabled.
  TGUIRuleItem();

  // The common properties, then Streams.
  void Describe(Common::TPropertyVisitor& v) override;

  TGUIRuleStreamList& Streams() { return FStreams; }
  const TGUIRuleStreamList& Streams() const { return FStreams; }

  // "Both", "In", "Out"; empty for a value outside the type.
  static std::string DirectionText(Common::TRuleDirection direction);
  // "Any", "IPv4 based", ... "ARP"; empty for a value outside the type.
  static std::string ProtocolText(Common::TRuleProtocol protocol);

protected:
  TGUIRuleStreamList FStreams;
};

// A rule and one of its streams.
struct TRuleStream {
  TGUIRuleItem* Rule = nullptr;
  TGUIRuleStreamItem* Stream = nullptr;
};

class TGUIRuleList : public TGUIManagedList<TGUIRuleItem> {
public:
  // The lookup every rule's SrcAddr and DstAddr get, so that a group address shows its group's
  // name; handed to the rules already in the list and to every rule added later.
  void SetGroupNameLookup(Common::TRuleAddr::TGroupNameEvent lookup);
  const Common::TRuleAddr::TGroupNameEvent& GroupNameLookup() const { return FGroupName; }

  // The first rule in list order holding a stream with that ID;
  // ESoftException "Object for this action was not found" when none does.
  TRuleStream FindStream(uint32_t streamID) const;
  // Sorts the streams of every rule tracking IP or MAC addresses by address.
  void SortStreams();

protected:
  void Notify(TGUIRuleItem* item, Common::TListNotification action) override;

private:
  Common::TRuleAddr::TGroupNameEvent FGroupName;
};

// -1, 0 or 1: MAC streams before IP streams, then by address.
int CompareStreamAddress(const Common::TCommonRuleStreamItem& a, const Common::TCommonRuleStreamItem& b);

// ---- the other managed objects ----

class TGUIGroupItem : public Common::TCommonGroupItem {
public:
  // The entries counted by kind ("2 IPv4 addresses, 1 MAC address"); "Empty" without entries.
  std::string ToString() const;
};
class TGUIGroupList : public TGUIManagedList<TGUIGroupItem> {};

class TGUISettings;

class TGUIQuotaItem : public Common::TCommonQuotaItem {
public:
  // The settings the quota's texts follow: the list's, or defaults while there are none.
  const Common::TCommonSettings& GetSettings() const override;
  void SetSettings(const Common::TCommonSettings* settings) { FSettings = settings; }

private:
  const Common::TCommonSettings* FSettings = nullptr;
};
class TGUIQuotaList : public TGUIManagedList<TGUIQuotaItem> {
public:
  // Handed to the quotas in the list and to every quota added later.
  void SetSettings(const Common::TCommonSettings* settings);

protected:
  void Notify(TGUIQuotaItem* item, Common::TListNotification action) override;

private:
  const Common::TCommonSettings* FSettings = nullptr;
};

class TGUIMappingItem : public Common::TCommonMappingItem {
public:
  // "Map to local port 8080" or "Redirect to http://..."; empty for an unknown type.
  std::string ToString() const;
};
class TGUIMappingList : public TGUIManagedList<TGUIMappingItem> {};

class TGUINotificationItem : public Common::TCommonNotificationItem {
public:
  // "Rate changed", "Quota exceeded", "Quota reset", "Quota boost added"; empty for an unknown type.
  std::string ToString() const;
};
class TGUINotificationList : public TGUIManagedList<TGUINotificationItem> {};

class TGUIScheduleItem : public Common::TCommonScheduleItem {};
class TGUIScheduleList : public TGUIManagedList<TGUIScheduleItem> {};
class TGUIAdapterItem : public Common::TCommonAdapterItem {};
class TGUIAdapterList : public TGUIManagedList<TGUIAdapterItem> {};
class TGUIBridgeItem : public Common::TCommonBridgeItem {};
class TGUIBridgeList : public TGUIManagedList<TGUIBridgeItem> {};
class TGUIWebFileItem : public Common::TCommonWebFileItem {};
class TGUIWebFileList : public TGUIManagedList<TGUIWebFileItem> {};

// ---- log and usage rows ----

// A log entry whose severity may be one this console does not know (a newer engine's): it is
// read as the number it is instead of refusing the whole log.
class TGUILogItem : public Common::TCommonLogItem {
public:
  void Describe(Common::TPropertyVisitor& v) override;
};
class TGUILogList : public Common::TRemotableList<TGUILogItem> {};
class TGUIStreamUsageBytesItem : public Common::TCommonStreamUsageBytes {};
class TGUIStreamUsageBytesList : public Common::TRemotableList<TGUIStreamUsageBytesItem> {};
class TGUIUsageGroupedItem : public Common::TCommonUsageGroupedItem {};
class TGUIUsageGroupedList : public Common::TRemotableList<TGUIUsageGroupedItem> {};
class TGUIUsageUngroupedItem : public Common::TCommonUsageUngroupedItem {};
class TGUIUsageUngroupedList : public Common::TRemotableList<TGUIUsageUngroupedItem> {};
class TGUIQuotaStreamUsageItem : public Common::TCommonQuotaStreamUsageItem {};
class TGUIQuotaStreamUsageList : public Common::TCommonQuotaStreamUsageList<TGUIQuotaStreamUsageItem> {};
class TGUILiveUsageItem : public Common::TCommonLiveUsageItem {
public:
  TGUILiveUsageItem();
};
class TGUILiveUsageList : public Common::TCommonLiveUsageList<TGUILiveUsageItem> {};

// ---- settings ----

// The text the engine puts into both access passwords of a limited-access login.
extern const char* const MaskedPassword;

class TGUISettings : public Common::TCommonSettings {
public:
  // The console's colours (0x00BBGGRR, or 0xFF000000 plus a system colour index); kept in the
  // console's saved state, never sent to the engine.
  uint32_t RecvColor = 0;
  uint32_t SendColor = 0;
  uint32_t OneWayColor = 0;
  uint32_t InactiveColor = 0;

  // Both access passwords came masked: the login has limited access.
  bool IsLimitedAccess() const;
  // A full login may do everything; a limited one what its bit in LimitedEnabledSet allows.
  bool IsPermitted(Common::TLimitedEnabled right) const;
};

// ---- fillers of drop-down lists ----

// "Monday" .. "Sunday".
void AddWeekdayNames(std::vector<std::string>& list);
// "1st" .. "31st".
void AddDayOrdinals(std::vector<std::string>& list);

struct TNamedColour {
  std::string Name;
  uint32_t Color = 0;  // 0x00BBGGRR
};
// The 141 named colours of the colour boxes, in their display order.
void AddNamedColours(std::vector<TNamedColour>& list);

// Opens a file or web address with the desktop's handler; false when none took it.
bool ShellOpen(const std::string& target);

}  // namespace GUI
