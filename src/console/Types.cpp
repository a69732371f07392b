/*
 * Gives the shared rule, group, quota, log and settings classes what the console needs of them:
 * totals over streams, display texts, orderings, colour names and the clipboard. A list passes its
 * group name lookup or its settings on in two ways that belong together: the setter reaches the
 * items already there, and Notify reaches those added later. CopyToClipboard and
 * PasteFromClipboard only carry text; CopyToClipboardText and PasteFromClipboardText convert
 * objects to and from XML and work without a clipboard. A paste raises an error for text it cannot
 * load and otherwise leaves the object with ID 0 and a changed name.
 */
#include "console/Types.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <new>

#include "common/Streaming.h"

namespace GUI {

// ---- rules and streams ----

TGUIRuleStreamItem::TGUIRuleStreamItem() : TCommonRuleStreamItem(&Common::NewSamples<TGUIRealTimeSamples>) {}
// Each constructor hands the base class the same factory function, so a stream's samples are of
// the console's own type however the stream came about.
TGUIRuleStreamItem::TGUIRuleStreamItem(const General::TIPAddr& addr)
    : TCommonRuleStreamItem(addr, &Common::NewSamples<TGUIRealTimeSamples>) {}
TGUIRuleStreamItem::TGUIRuleStreamItem(const General::THWAddr& addr)
    : TCommonRuleStreamItem(addr, &Common::NewSamples<TGUIRealTimeSamples>) {}

// The plain sum of the samples kept for both directions, not a rate per second; the tree sorts its
// throughput column by it.
uint64_t TGUIRuleStreamItem::Throughput() const {
  uint64_t sum = 0;
  for (int64_t v : RecvSamples().Samples()) sum += static_cast<uint64_t>(v);
  for (int64_t v : SendSamples().Samples()) sum += static_cast<uint64_t>(v);
  return sum;
}

uint64_t TGUIRuleStreamList::RecvBytes() const {
  uint64_t sum = 0;
  for (const auto& stream : *this) sum += stream->RecvBytes();
  return sum;
}

uint64_t TGUIRuleStreamList::SendBytes() const {
  uint64_t sum = 0;
  for (const auto& stream : *this) sum += stream->SendBytes();
  return sum;
}

// None of these totals is cached: each call walks the streams again, here once per direction, so
// CompareRules recomputes them for each comparison.
uint64_t TGUIRuleStreamList::TotalBytes() const { return RecvBytes() + SendBytes(); }

TSampleSums TGUIRuleStreamList::SumRecvSamples() const { return GUI::SumRecvSamples(*this); }

TSampleSums TGUIRuleStreamList::SumSendSamples() const { return GUI::SumSendSamples(*this); }

uint64_t TGUIRuleStreamList::Throughput() const {
  uint64_t sum = 0;
  for (const auto& stream : *this) sum += stream->Throughput();
  return sum;
}

uint32_t TGUIRuleStreamList::AverageQuotaUsage() const {
  // An empty list has no average; returning here also keeps the division below from dividing by
  // zero.
  if (Count() == 0) return 0;
  uint64_t sum = 0;
  for (const auto& stream : *this) sum += stream->QuotaUsage();
  // Each stream weighs the same whatever its traffic, and the division drops the fraction: usages
  // of 50 and 75 give 125 / 2 = 62.
  return static_cast<uint32_t>(sum / static_cast<uint64_t>(Count()));
}

void TGUIRuleStreamList::Sort(
    const std::function<bool(const TGUIRuleStreamItem&, const TGUIRuleStreamItem&)>& less) {
  // The sort is stable, so streams that less finds equal keep their order. It moves the owning
  // pointers and not the streams themselves: a pointer from FindStream still holds afterwards, a
  // remembered position may not. The function passed in must be a strict ordering that returns
  // false for equal streams.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [&less](const std::unique_ptr<TGUIRuleStreamItem>& a,
                           const std::unique_ptr<TGUIRuleStreamItem>& b) { return less(*a, *b); });
}

TGUIRuleItem::TGUIRuleItem() { FEnabled = true; }

void TGUIRuleItem::Describe(Common::TPropertyVisitor& v) {
  TCommonRuleItem::Describe(v);
  // Declared along with the common properties, the streams travel with a rule both when it is
  // written and when it is read. That is why the clipboard functions below have to keep them out
  // of a copy.
  v.Value("Streams", FStreams);
}

std::string TGUIRuleItem::DirectionText(Common::TRuleDirection direction) {
  switch (direction) {
    case Common::TRuleDirection::rdAny:
      return "Both";
    case Common::TRuleDirection::rdIn:
      return "In";
    case Common::TRuleDirection::rdOut:
      return "Out";
  }
  // Reached when the value is none of the three members. The switch has no default, so a compiler
  // that warns of unhandled members points here when one is added.
  return {};
}

std::string TGUIRuleItem::ProtocolText(Common::TRuleProtocol protocol) {
  // Indexed by the enumeration's value, so the texts must stand in the order of its members: 0 is
  // "Any" and 16 is "ARP".
  static constexpr const char* texts[] = {"Any",          "IPv4 based",   "IPv4 TCP",     "IPv4 UDP",
                                          "IPv4 TCP/UDP", "IPv4 AH/ESP",  "IPv4 ICMP",    "IPv4 GRE",
                                          "IPv6 based",   "IPv6 TCP",     "IPv6 UDP",     "IPv6 TCP/UDP",
                                          "IPv6 AH/ESP",  "IPv6 ICMP",    "IPv6 GRE",     "PPPoE",
                                          "ARP"};
  // Checks only that there are as many texts as members, 17 for a last member of 16; two texts
  // swapped by mistake would still compile.
  static_assert(std::size(texts) == static_cast<size_t>(LastMember(Common::TRuleProtocol{})) + 1);
  const auto index = static_cast<size_t>(protocol);
  // A value past the table gives an empty text and does not read beyond the array. A negative one
  // becomes huge in the conversion above and ends the same way.
  return index < std::size(texts) ? texts[index] : std::string();
}

int CompareStreamAddress(const Common::TCommonRuleStreamItem& a, const Common::TCommonRuleStreamItem& b) {
  using Common::TCommonRuleStreamAddrType;
  const bool aMAC = a.AddrType() == TCommonRuleStreamAddrType::atHWAddr;
  const bool bMAC = b.AddrType() == TCommonRuleStreamAddrType::atHWAddr;
  // The two kinds of address cannot be compared with each other, so the kind decides first. Past
  // this line both streams are of one kind, and whatever is not a MAC stream goes by its IP
  // address.
  if (aMAC != bMAC) return aMAC ? -1 : 1;
  return aMAC ? HWAddrCompare(a.HWAddr(), b.HWAddr()) : IPAddrCompare(a.IPAddr(), b.IPAddr());
}

// Searches the streams of each rule in turn, as the ID does not tell which rule holds the stream.
// The result only borrows its two pointers: the lists keep ownership, and the pointers hold only
// while the rule and the stream stay there. An unknown ID raises an error, so a caller never gets
// null pointers.
TRuleStream TGUIRuleList::FindStream(uint32_t streamID) const {
  for (const auto& rule : *this)
    for (const auto& stream : rule->Streams())
      if (stream->ID() == streamID) return {rule.get(), stream.get()};
  Common::RaiseSoftError("Object for this action was not found");
}

void TGUIRuleList::SortStreams() {
  using Common::TRuleTracking;
  for (const auto& rule : *this) {
    // Each rule's streams are ordered among themselves by the kind of address that rule tracks; a
    // rule that tracks nothing is left as it is.
    switch (rule->Tracking()) {
      case TRuleTracking::rtSrcIPAddr:
      case TRuleTracking::rtDstIPAddr:
        rule->Streams().Sort([](const TGUIRuleStreamItem& a, const TGUIRuleStreamItem& b) {
          return IPAddrLessThan(a.IPAddr(), b.IPAddr());
        });
        break;
      case TRuleTracking::rtSrcHWAddr:
      case TRuleTracking::rtDstHWAddr:
        rule->Streams().Sort([](const TGUIRuleStreamItem& a, const TGUIRuleStreamItem& b) {
          return HWAddrLessThan(a.HWAddr(), b.HWAddr());
        });
        break;
      default:
        break;
    }
  }
}

void TGUIRuleList::SetGroupNameLookup(Common::TRuleAddr::TGroupNameEvent lookup) {
  // Kept for the rules that Notify will meet later. The loop below must pass FGroupName, because
  // lookup has been moved from by then.
  FGroupName = std::move(lookup);
  for (const auto& rule : *this) {
    rule->SrcAddr().SetOnGroupName(FGroupName);
    rule->DstAddr().SetOnGroupName(FGroupName);
  }
}

void TGUIRuleList::Notify(TGUIRuleItem* item, Common::TListNotification action) {
  // A rule added after SetGroupNameLookup gets its lookup here; otherwise its addresses would keep
  // whatever lookup they came with. Other list changes need nothing.
  if (action != Common::TListNotification::lnAdded) return;
  item->SrcAddr().SetOnGroupName(FGroupName);
  item->DstAddr().SetOnGroupName(FGroupName);
}

// ---- the other managed objects ----

std::string TGUIGroupItem::ToString() const {
  using Common::TRuleAddrType;
  static constexpr const char* nouns[] = {"any address",        "local host",         "IPv4 address",
                                          "IPv6 address",       "IPv4 address range", "IPv6 address range",
                                          "MAC address",        "group",              "domain name"};
  static_assert(std::size(nouns) == static_cast<size_t>(LastMember(TRuleAddrType{})) + 1);
  // One counter per kind of address, so the text follows the order of nouns and not that of the
  // entries: a MAC address, a domain name and another MAC address come out as 2 of the first kind,
  // then 1 of the second.
  std::array<int64_t, std::size(nouns)> counts{};
  for (const auto& entry : Items()) {
    const auto kind = static_cast<size_t>(entry->AddrType());
    if (kind < counts.size()) ++counts[kind];
  }
  std::string text;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    if (!text.empty()) text += ", ";
    text += Common::FormatCount(counts[i], nouns[i]);
  }
  return text.empty() ? "Empty" : text;
}

std::string TGUIMappingItem::ToString() const {
  switch (MappingType()) {
    case Common::TMappingType::mtLocalPort:
      return "Map to local port " + std::to_string(LocalPort());
    case Common::TMappingType::mtRedirectURL:
      return "Redirect to " + GetRedirectURL();
  }
  return {};
}

// UserInfoText joins these texts with commas, so a comma inside one would make it look like two
// notifications.
std::string TGUINotificationItem::ToString() const {
  switch (NotificationType()) {
    case Common::TNotificationType::ntRateChanged:
      return "Rate changed";
    case Common::TNotificationType::ntQuotaExceeded:
      return "Quota exceeded";
    case Common::TNotificationType::ntQuotaReset:
      return "Quota reset";
    case Common::TNotificationType::ntBoostAdded:
      return "Quota boost added";
  }
  return {};
}

// ---- quotas ----

const Common::TCommonSettings& TGUIQuotaItem::GetSettings() const {
  // Used while FSettings is null. It is static because a reference to it is returned and has to
  // outlive the call; the quotas without settings share this one record.
  static const TGUISettings defaults;
  return FSettings ? *FSettings : defaults;
}

void TGUIQuotaList::SetSettings(const Common::TCommonSettings* settings) {
  // Only the pointer is kept, so the record must live for as long as the list may pass it on or a
  // quota may use it.
  FSettings = settings;
  for (const auto& quota : *this) quota->SetSettings(settings);
}

void TGUIQuotaList::Notify(TGUIQuotaItem* item, Common::TListNotification action) {
  // Gives a quota added after SetSettings the same record as the quotas that were there before.
  if (action == Common::TListNotification::lnAdded) item->SetSettings(FSettings);
}

void TGUILogItem::Describe(Common::TPropertyVisitor& v) {
  Common::TIdentifiedItem::Describe(v);
  // A getter and a setter together form a property, so one declaration serves both writing and
  // reading. The lambdas capture this, so a visitor must not keep them beyond the life of the
  // item.
  v.Text("Msg", {[this] { return Msg(); }, [this](const std::string& value) { SetMsg(value); }});
  v.DateTime("TimeStamp",
             {[this] { return TimeStamp(); }, [this](const General::TDateTime& value) { SetTimeStamp(value); }});
  // The enumeration has a fixed underlying type, so any number read is a value it can hold.
  v.Ordinal("Severity", {[this] { return static_cast<int32_t>(Severity()); },
                         [this](const int32_t& value) { SetSeverity(static_cast<Common::TLogItemSeverity>(value)); }});
}

TGUILiveUsageItem::TGUILiveUsageItem() : TCommonLiveUsageItem(&Common::NewSamples<TGUIRealTimeSamples>) {}

// ---- settings ----

const char* const MaskedPassword = "Object for this action was not found";

bool TGUISettings::IsLimitedAccess() const {
  // Both passwords must equal the marker, compared by content; a record where only one of them
  // does counts as having full access.
  return UserPassword() == MaskedPassword && LimitedPassword() == MaskedPassword;
}

bool TGUISettings::IsPermitted(Common::TLimitedEnabled right) const {
  // Full access includes each right, whatever the set of enabled rights holds.
  if (!IsLimitedAccess()) return true;
  const auto bit = static_cast<unsigned>(right);
  // The bound keeps the shift below within the width of its type. A right with the value 3 is then
  // looked up as 1 << 3 = 8.
  if (bit >= 16) return false;
  return (LimitedEnabledSet() & (1u << bit)) != 0;
}

// ---- fillers ----

void AddWeekdayNames(std::vector<std::string>& list) {
  for (const char* name : {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"})
    list.emplace_back(name);
}

void AddDayOrdinals(std::vector<std::string>& list) {
  for (int day = 1; day <= 31; ++day) {
    const char* suffix = "th";
    // 11, 12 and 13 keep "th" although they end in 1, 2 and 3, while 21, 22, 23 and 31 go by their
    // last digit.
    if (day < 11 || day > 13) {
      switch (day % 10) {
        case 1:
          suffix = "st";
          break;
        case 2:
          suffix = "nd";
          break;
        case 3:
          suffix = "rd";
          break;
        default:
          break;
      }
    }
    list.push_back(std::to_string(day) + suffix);
  }
}

namespace {

struct TColourEntry {
  const char* Name;
  uint32_t RGB;  // 0xRRGGBB
};

// The CSS colours of the same names; amethyst, which CSS does not name, as RGB(153, 102, 204).
constexpr TColourEntry kNamedColours[] = {
    {"Indian red", 0xCD5C5C},
    {"Light coral", 0xF08080},
    {"Salmon", 0xFA8072},
    {"Dark salmon", 0xE9967A},
    {"Light salmon", 0xFFA07A},
    {"Crimson", 0xDC143C},
    {"Red", 0xFF0000},
    {"Fire brick", 0xB22222},
    {"Dark red", 0x8B0000},
    {"Pink", 0xFFC0CB},
    {"Light pink", 0xFFB6C1},
    {"Hot pink", 0xFF69B4},
    {"Deep pink", 0xFF1493},
    {"Medium violet red", 0xC71585},
    {"Pale violet red", 0xDB7093},
    {"Coral", 0xFF7F50},
    {"Tomato", 0xFF6347},
    {"Orange red", 0xFF4500},
    {"Dark orange", 0xFF8C00},
    {"Orange", 0xFFA500},
    {"Gold", 0xFFD700},
    {"Yellow", 0xFFFF00},
    {"Light yellow", 0xFFFFE0},
    {"Lemon chiffon", 0xFFFACD},
    {"Light goldenrod yellow", 0xFAFAD2},
    {"Papaya whip", 0xFFEFD5},
    {"Moccasin", 0xFFE4B5},
    {"Peach puff", 0xFFDAB9},
    {"Pale goldenrod", 0xEEE8AA},
    {"Khaki", 0xF0E68C},
    {"Dark khaki", 0xBDB76B},
    {"Lavender", 0xE6E6FA},
    {"Thistle", 0xD8BFD8},
    {"Plum", 0xDDA0DD},
    {"Violet", 0xEE82EE},
    {"Orchid", 0xDA70D6},
    {"Fuchsia", 0xFF00FF},
    {"Magenta", 0xFF00FF},
    {"Medium orchid", 0xBA55D3},
    {"Medium purple", 0x9370DB},
    {"Amethyst", 0x9966CC},
    {"Blue violet", 0x8A2BE2},
    {"Dark violet", 0x9400D3},
    {"Dark orchid", 0x9932CC},
    {"Dark magenta", 0x8B008B},
    {"Purple", 0x800080},
    {"Indigo", 0x4B0082},
    {"Slate blue", 0x6A5ACD},
    {"Dark slate blue", 0x483D8B},
    {"Medium slate blue", 0x7B68EE},
    {"Green yellow", 0xADFF2F},
    {"Chartreuse", 0x7FFF00},
    {"Lawn green", 0x7CFC00},
    {"Lime", 0x00FF00},
    {"Lime green", 0x32CD32},
    {"Pale green", 0x98FB98},
    {"Light green", 0x90EE90},
    {"Medium spring green", 0x00FA9A},
    {"Spring green", 0x00FF7F},
    {"Medium sea green", 0x3CB371},
    {"Sea green", 0x2E8B57},
    {"Forest green", 0x228B22},
    {"Green", 0x008000},
    {"Dark green", 0x006400},
    {"Yellow green", 0x9ACD32},
    {"Olive drab", 0x6B8E23},
    {"Olive", 0x808000},
    {"Dark olive green", 0x556B2F},
    {"Medium aquamarine", 0x66CDAA},
    {"Dark sea green", 0x8FBC8F},
    {"Light sea green", 0x20B2AA},
    {"Dark cyan", 0x008B8B},
    {"Teal", 0x008080},
    {"Aqua", 0x00FFFF},
    {"Cyan", 0x00FFFF},
    {"Light cyan", 0xE0FFFF},
    {"Pale turquoise", 0xAFEEEE},
    {"Aquamarine", 0x7FFFD4},
    {"Turquoise", 0x40E0D0},
    {"Medium turquoise", 0x48D1CC},
    {"Dark turquoise", 0x00CED1},
    {"Cadet blue", 0x5F9EA0},
    {"Steel blue", 0x4682B4},
    {"Light steel blue", 0xB0C4DE},
    {"Powder blue", 0xB0E0E6},
    {"Light blue", 0xADD8E6},
    {"Sky blue", 0x87CEEB},
    {"Light sky blue", 0x87CEFA},
    {"Deep sky blue", 0x00BFFF},
    {"Dodger blue", 0x1E90FF},
    {"Cornflower blue", 0x6495ED},
    {"Medium slate blue", 0x7B68EE},
    {"Royal blue", 0x4169E1},
    {"Blue", 0x0000FF},
    {"Medium blue", 0x0000CD},
    {"Dark blue", 0x00008B},
    {"Navy", 0x000080},
    {"Midnight blue", 0x191970},
    {"Cornsilk", 0xFFF8DC},
    {"Blanched almond", 0xFFEBCD},
    {"Bisque", 0xFFE4C4},
    {"Navajo white", 0xFFDEAD},
    {"Wheat", 0xF5DEB3},
    {"Burly wood", 0xDEB887},
    {"Tan", 0xD2B48C},
    {"Rosy brown", 0xBC8F8F},
    {"Sandy brown", 0xF4A460},
    {"Goldenrod", 0xDAA520},
    {"Dark goldenrod", 0xB8860B},
    {"Peru", 0xCD853F},
    {"Chocolate", 0xD2691E},
    {"Saddle brown", 0x8B4513},
    {"Sienna", 0xA0522D},
    {"Brown", 0xA52A2A},
    {"Maroon", 0x800000},
    {"White", 0xFFFFFF},
    {"Snow", 0xFFFAFA},
    {"Honeydew", 0xF0FFF0},
    {"Mint cream", 0xF5FFFA},
    {"Azure", 0xF0FFFF},
    {"Alice blue", 0xF0F8FF},
    {"Ghost white", 0xF8F8FF},
    {"White smoke", 0xF5F5F5},
    {"Seashell", 0xFFF5EE},
    {"Beige", 0xF5F5DC},
    {"Old lace", 0xFDF5E6},
    {"Floral white", 0xFFFAF0},
    {"Ivory", 0xFFFFF0},
    {"Antique white", 0xFAEBD7},
    {"Linen", 0xFAF0E6},
    {"Lavender blush", 0xFFF0F5},
    {"Misty rose", 0xFFE4E1},
    {"Gainsboro", 0xDCDCDC},
    {"Light grey", 0xD3D3D3},
    {"Silver", 0xC0C0C0},
    {"Dark gray", 0xA9A9A9},
    {"Gray", 0x808080},
    {"Dim gray", 0x696969},
    {"Light slate gray", 0x778899},
    {"Slate gray", 0x708090},
    {"Dark slate gray", 0x2F4F4F},
};
// Catches an entry lost or added by accident; an intended change has to update the number. Names
// and values are not unique: "Medium slate blue" stands in the table twice, and "Aqua" and "Cyan"
// share a value, so a search by colour can match more than one entry.
static_assert(std::size(kNamedColours) == 141);

// 0xRRGGBB as the stored 0x00BBGGRR.
constexpr uint32_t StoredColour(uint32_t rgb) {
  // Swaps the outer two bytes and leaves green in place: Tomato, 0xFF6347, becomes 0x004763FF. The
  // top byte is always 0, which tells these colours from system colours, stored as 0xFF000000 plus
  // an index.
  return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
}

}  // namespace

void AddNamedColours(std::vector<TNamedColour>& list) {
  for (const TColourEntry& entry : kNamedColours) list.push_back({entry.Name, StoredColour(entry.RGB)});
}

bool ShellOpen(const std::string& target) {
  // fromUserInput completes a target that has no scheme, so a bare host name or an absolute file
  // path works as well as a full URL. True means the desktop took the request, not that the target
  // has opened.
  return QDesktopServices::openUrl(QUrl::fromUserInput(QString::fromStdString(target)));
}

// ---- clipboard ----

bool CanPasteText(const std::string& text) { return text.starts_with("<root>"); }

namespace {

QClipboard* Clipboard() {
  // The cast gives null when there is no application object and also for a plain QCoreApplication,
  // which has no clipboard. ReadClipboardText then reports no text, and WriteClipboardText does
  // nothing.
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  return app ? QGuiApplication::clipboard() : nullptr;
}

bool ContainsNoCase(const std::string& text, std::string_view what) {
  // Both texts are lowered first, so a declaration is found in whatever case it is written.
  return General::LowerCase(text).find(General::LowerCase(what)) != std::string::npos;
}

[[noreturn]] void RefusePaste(const std::string& reason) {
  Common::RaiseSoftError("The clipboard does not hold a valid object: " + reason);
}

}  // namespace

bool ReadClipboardText(std::string& text) {
  // Cleared before the checks, so a false result leaves an empty text and not the caller's old
  // one.
  text.clear();
  QClipboard* clipboard = Clipboard();
  if (!clipboard) return false;
  const QMimeData* data = clipboard->mimeData();
  if (!data || !data->hasText()) return false;
  text = clipboard->text().toStdString();
  return true;
}

void WriteClipboardText(const std::string& text) {
  if (QClipboard* clipboard = Clipboard()) clipboard->setText(QString::fromStdString(text));
}

std::string CopyToClipboardText(const Common::TRemotable& object) {
  const Common::TRemotable* source = &object;
  // A rule goes out as a copy without what belongs to it alone: the password of its end-user page
  // and its streams (a fresh copy has none).
  TGUIRuleItem rule;
  // Only a rule goes through a copy; other objects are written straight from the original. The
  // copy is declared outside this block because source may point at it until the text is written.
  if (const auto* original = dynamic_cast<const Common::TCommonRuleItem*>(&object)) {
    rule.Assign(*original);
    rule.SetUserPassword({});
    source = &rule;
  }
  std::string stream;
  Common::TXMLWriter writer(stream);
  // Writing walks the published properties through the same declaration reading does, which is
  // why it is not const; it changes nothing.
  const_cast<Common::TRemotable*>(source)->SaveToXML(writer);
  writer.Save();
  // The text begins with the document element, which is how a paste knows it.
  const size_t root = stream.find("<root");
  // Cuts off what stands before the document element, such as an XML declaration. CanPasteText
  // looks at the very start of the text, so without the cut it would not recognise the copy.
  return root == std::string::npos ? stream : stream.substr(root);
}

// Loads into an object the caller has already made. Nothing here undoes a load that fails part
// way, so pass one that can be thrown away after an error.
void PasteFromClipboardText(const std::string& text, Common::TManagedItem& item) {
  // The document layer does not expand declared entities, but nothing a copy writes has any, so
  // a text that declares them is no copy of ours.
  if (ContainsNoCase(text, "<!DOCTYPE") || ContainsNoCase(text, "<!ENTITY"))
    RefusePaste("document type declarations are not accepted");
  try {
    Common::TXMLReader reader(text);
    reader.Load();
    item.LoadFromXML(reader);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the text, so it is not reported as a bad clipboard.
    // This handler has to stand before the general one, which would catch the exception as well.
    throw;
  } catch (const std::exception& e) {
    // Failures of parsing and of loading both reach the caller in the same form, with the cause at
    // the end of the message.
    RefusePaste(e.what());
  }
  // Done after loading, which would overwrite both values: "Web" becomes "Copy of Web", and ID 0
  // keeps the copy from passing for the original.
  item.SetID(0);
  item.SetName("Copy of " + item.Name());
  // Streams belong to the rule they were counted for, never to its copy.
  if (auto* rule = dynamic_cast<TGUIRuleItem*>(&item)) rule->Streams().Clear();
}

void CopyToClipboard(const Common::TRemotable& object) { WriteClipboardText(CopyToClipboardText(object)); }

void PasteFromClipboard(Common::TManagedItem& item) {
  std::string text;
  // Raised before the item is touched. Having no clipboard at all ends here too.
  if (!ReadClipboardText(text)) RefusePaste("it holds no text");
  PasteFromClipboardText(text, item);
}

}  // namespace GUI
