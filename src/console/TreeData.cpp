/*
 * Turns cached rules and streams into what the tree displays and sorts by. GetRuleCellText and
 * GetStreamCellText pick a cell's text by column, and the helpers above them compose the longer
 * ones. CompareRules and CompareStreams compare traffic and usage as numbers and fall back on
 * those same cell texts for other columns, so a change of wording there also changes the sort
 * order. The controller supplies the settings and the names of quotas, adapters and notifications.
 * RuleDropMove works on a plain list of IDs and moves nothing itself: it only describes the move.
 */
#include "console/TreeData.h"

#include <QString>

#include <algorithm>

#include "common/DPIGroups.h"
#include "console/Ctrl.h"
#include "console/Extensions.h"
#include "console/RuleColumns.h"
#include "general/SysUtils.h"

namespace GUI {

using Common::TRuleDirection;
using Common::TRulePortType;
using Common::TRuleRateType;
using Common::TRuleTracking;

namespace {

// The side's own text: the address, then its ports unless any port matches.
std::string AddressText(const Common::TRuleAddr& addr, const Common::TRulePort& port) {
  std::string text = addr.ToString();
  if (port.PortType() != TRulePortType::ptAny) text += " : " + port.ToString();
  return text;
}

// Items joined as comma text (an item holding a comma or a quote quoted), shown with a blank after
// each comma.
std::string ListText(const std::vector<std::string>& items) {
  return Common::TDelimiter::ToDisplay(Common::TDelimiter::Join(items));
}

std::string ExtraConditionsText(const Common::TCommonRuleItem& rule) {
  std::vector<std::string> items;
  // The strings inside the braces are constant, so each is copied into text and that copy is moved
  // into items. Empty conditions are dropped here, or the joined list would show stray commas.
  for (std::string text : {rule.HWAddrMatch().ToString(), rule.IPHeadMatch().ToString()})
    if (!text.empty()) items.push_back(std::move(text));
  return ListText(items);
}

std::string PenaltiesText(const Common::TCommonRuleItem& rule) {
  std::vector<std::string> items;
  // A reduction of 50 with a threshold of 10 reads "50% for 10 secs" for the time penalty; only
  // the unit tells the three kinds apart. A disabled penalty adds nothing.
  auto add = [&items](const Common::TRulePenalty& penalty, const char* unit) {
    if (penalty.Enabled())
      items.push_back(General::Format("%d%% for %d %s", static_cast<int>(penalty.Reduction()),
                                      static_cast<int>(penalty.Threshold()), unit));
  };
  add(rule.TimePenalty(), "secs");
  add(rule.SizePenalty(), "MB");
  add(rule.ConnPenalty(), "connections");
  // The DPI mask alone decides whether the wide throttle is listed: with a mask of 0 it is left
  // out, whatever its other values are.
  if (rule.WideThrottle().DPIMask() != 0) items.push_back(rule.WideThrottle().ToString());
  return ListText(items);
}

std::string UserInfoText(TCtrl& ctrl, const Common::TCommonRuleItem& rule) {
  std::string text;
  const auto& index = ctrl.Notifications().IDIndex();
  for (uint32_t id : rule.Notifications()) {
    const TGUINotificationItem* notification = index.GetItem(id);
    // An ID the controller's index does not hold is passed over before the comma is added, so it
    // leaves no gap in the list.
    if (notification == nullptr) continue;
    if (!text.empty()) text += ", ";
    text += notification->ToString();
  }
  // The colon parts the notification names from the e-mail text, so it is added only when both are
  // there. Either one alone is shown without it.
  if (!text.empty() && !rule.UserEmail().empty()) text += ": ";
  return text + Common::TDelimiter::ToDisplay(rule.UserEmail());
}

std::string RateLimitText(TCtrl& ctrl, const TGUIRuleItem& rule) {
  const Common::TCommonSettings& settings = ctrl.Settings();
  if (rule.RateType() == TRuleRateType::rtValue) return settings.FormatRate(rule.RateValue());
  // A rule without a fixed rate shows its quota's name. If it tracks no addresses, the current
  // rate of its null-address stream follows the name, as in "Daily: ... now". The text is rebuilt
  // from quota each time, so a second such stream would replace the rate and not add another. A
  // tracking rule shows the name alone, since each of its streams has its own rate.
  const std::string quota = ctrl.QuotaName(rule.QuotaID());
  std::string text = quota;
  if (rule.Tracking() == TRuleTracking::rtNone)
    for (const auto& stream : rule.Streams())
      if (stream->IsNullAddr())
        text = General::Format("%s: %s now", quota.c_str(), settings.FormatRate(stream->RateValue()).c_str());
  return text;
}

// True for either kind of address on the source side. A rule has a single tracking value, so this
// and TracksDestination are never both true.
bool TracksSource(TRuleTracking tracking) {
  return tracking == TRuleTracking::rtSrcIPAddr || tracking == TRuleTracking::rtSrcHWAddr;
}

bool TracksDestination(TRuleTracking tracking) {
  return tracking == TRuleTracking::rtDstIPAddr || tracking == TRuleTracking::rtDstHWAddr;
}

// A stream's address with the tracked side's ports, its host name when it is the destination,
// and the comments of the group entries that hold it.
std::string StreamAddressText(TCtrl& ctrl, const Common::TRulePort& port, const TGUIRuleStreamItem& stream,
                              bool withHostName) {
  std::string text = stream.AddrData();
  if (port.PortType() != TRulePortType::ptAny) text += " : " + port.ToString();
  if (withHostName && !stream.HostName().empty()) text += " [" + stream.HostName() + "]";
  std::string comments;
  if (ctrl.StreamEntryComments(stream, comments)) text += " [" + comments + "]";
  return text;
}

template <class T>
int Sign(T a, T b) {
  // Compares with < and does not subtract: the byte counts are unsigned, where 3 - 5 would wrap
  // round to a huge positive number.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareTexts(const std::string& a, const std::string& b) {
  // QString may return any negative or positive number, so the result is folded to -1, 0 or 1.
  // Texts that differ only in case count as equal.
  const int c = QString::compare(QString::fromStdString(a), QString::fromStdString(b), Qt::CaseInsensitive);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string GetRuleCellText(TCtrl& ctrl, const TGUIRuleItem& rule, int column) {
  const Common::TCommonSettings& settings = ctrl.Settings();
  switch (column) {
    case rcRuleName:
      return rule.Name();
    case rcDirection:
      return TGUIRuleItem::DirectionText(rule.Direction());
    case rcRateLimit:
      return RateLimitText(ctrl, rule);
    case rcProtocol:
      return TGUIRuleItem::ProtocolText(rule.Protocol());
    case rcSource:
      return AddressText(rule.SrcAddr(), rule.SrcPort());
    case rcDestination:
      return AddressText(rule.DstAddr(), rule.DstPort());
    case rcInterface:
      return ctrl.AdapterName(rule.AdapterID());
    case rcReceived:
      return settings.FormatSize(rule.Streams().RecvBytes());
    case rcSent:
      return settings.FormatSize(rule.Streams().SendBytes());
    case rcTotal:
      return settings.FormatSize(rule.Streams().TotalBytes());
    case rcQuotaUsage:
      // A quota rule's cell stays empty because a gauge is drawn there; the dashes mark a rule
      // that has none.
      return ShowsGauge(rule) ? std::string() : "---";
    case rcExtraConditions:
      return ExtraConditionsText(rule);
    case rcDPIMatching:
      return ListText(Common::DPIGroupNames(rule.DPIMask()));
    case rcPenalties:
      return PenaltiesText(rule);
    case rcLastActive:
      return FormatDaysAgo(RuleLastActive(rule));
    case rcUserInfo:
      return UserInfoText(ctrl, rule);
    // The throughput column ends here too: it has no text, although CompareRules and
    // CompareStreams order it by number.
    default:
      return {};
  }
}

std::string GetStreamCellText(TCtrl& ctrl, const TGUIRuleItem& rule, const TGUIRuleStreamItem& stream,
                              int32_t position, int column) {
  const Common::TCommonSettings& settings = ctrl.Settings();
  switch (column) {
    case rcRuleName:
      // The stream at position 3 of a rule named "Web" reads "Web: 3".
      return General::Format("%s: %u", rule.Name().c_str(), static_cast<unsigned>(position));
    case rcRateLimit:
      // This is the stream's own rate under the quota. Under a fixed rate the cell stays empty, as
      // the rule's row already shows that rate.
      return ShowsGauge(rule) ? settings.FormatRate(stream.RateValue()) : std::string();
    case rcSource:
      // A stream without an address of its own shows the rule's address, and so does the side the
      // rule does not track.
      if (TracksSource(rule.Tracking()) && !stream.IsNullAddr())
        return StreamAddressText(ctrl, rule.SrcPort(), stream, false);
      return AddressText(rule.SrcAddr(), rule.SrcPort());
    case rcDestination:
      if (TracksDestination(rule.Tracking()) && !stream.IsNullAddr())
        return StreamAddressText(ctrl, rule.DstPort(), stream, true);
      return AddressText(rule.DstAddr(), rule.DstPort());
    case rcReceived:
      return settings.FormatSize(stream.RecvBytes());
    case rcSent:
      return settings.FormatSize(stream.SendBytes());
    case rcTotal:
      return settings.FormatSize(stream.GetTotalBytes());
    case rcLastActive:
      return FormatDaysAgo(stream.LastActive());
    default:
      return {};
  }
}

int RuleIconIndex(const Common::TCommonRuleItem& rule) {
  // Both directions is the starting value, and the two tests below replace it for one-way rules. A
  // disabled outgoing rule gives 1 + 3 = 4, so the icons must stand in two runs of three in the
  // same order.
  int index = 2;
  if (rule.Direction() == TRuleDirection::rdIn) index = 0;
  if (rule.Direction() == TRuleDirection::rdOut) index = 1;
  return rule.Enabled() ? index : index + 3;
}

std::optional<TStoredColor> RuleTextColor(const TGUISettings& settings, const Common::TCommonRuleItem& rule) {
  // Tested before the direction, so a disabled one-way rule takes the inactive colour.
  if (!rule.Enabled()) return settings.InactiveColor;
  if (rule.Direction() == TRuleDirection::rdIn || rule.Direction() == TRuleDirection::rdOut)
    return settings.OneWayColor;
  return std::nullopt;
}

bool ShowsStreams(const Common::TCommonRuleItem& rule) { return rule.Tracking() != TRuleTracking::rtNone; }

bool ShowsGauge(const Common::TCommonRuleItem& rule) { return rule.RateType() == TRuleRateType::rtQuota; }

General::TDate RuleLastActive(const TGUIRuleItem& rule) {
  General::TDate latest = 0;
  const bool tracking = ShowsStreams(rule);
  for (const auto& stream : rule.Streams()) {
    // A tracking rule takes the latest day among all its streams. Otherwise only the null-address
    // stream counts, and a stream that carries an address is passed over.
    if (tracking)
      latest = std::max(latest, stream->LastActive());
    else if (stream->IsNullAddr())
      latest = stream->LastActive();
  }
  return latest;
}

int CompareRules(TCtrl& ctrl, const TGUIRuleItem& a, const TGUIRuleItem& b, int column) {
  switch (column) {
    case rcReceived:
      return Sign(a.Streams().RecvBytes(), b.Streams().RecvBytes());
    case rcSent:
      return Sign(a.Streams().SendBytes(), b.Streams().SendBytes());
    case rcTotal:
      return Sign(a.Streams().TotalBytes(), b.Streams().TotalBytes());
    case rcThroughput:
      return Sign(a.Streams().Throughput(), b.Streams().Throughput());
    case rcQuotaUsage:
      return Sign(a.Streams().AverageQuotaUsage(), b.Streams().AverageQuotaUsage());
    default:
      return CompareTexts(GetRuleCellText(ctrl, a, column), GetRuleCellText(ctrl, b, column));
  }
}

int CompareStreams(TCtrl& ctrl, const TGUIRuleItem& rule, const TGUIRuleStreamItem& a, int32_t positionA,
                   const TGUIRuleStreamItem& b, int32_t positionB, int column) {
  // Tested before the switch because cell texts would order addresses character by character,
  // putting one that ends in .10 before one that ends in .9. On the side the rule does not track,
  // the streams share the rule's text and compare as 0.
  if ((column == rcSource && TracksSource(rule.Tracking())) ||
      (column == rcDestination && TracksDestination(rule.Tracking())))
    return CompareStreamAddress(a, b);
  switch (column) {
    case rcReceived:
      return Sign(a.RecvBytes(), b.RecvBytes());
    case rcSent:
      return Sign(a.SendBytes(), b.SendBytes());
    case rcTotal:
      return Sign(a.GetTotalBytes(), b.GetTotalBytes());
    case rcThroughput:
      return Sign(a.Throughput(), b.Throughput());
    case rcQuotaUsage:
      return Sign(a.QuotaUsage(), b.QuotaUsage());
    default:
      return CompareTexts(GetStreamCellText(ctrl, rule, a, positionA, column),
                          GetStreamCellText(ctrl, rule, b, positionB, column));
  }
}

std::optional<TRuleMove> RuleDropMove(const std::vector<uint32_t>& order, uint32_t dragged, uint32_t target,
                                      TDropPosition position) {
  if (dragged == target) return std::nullopt;
  const auto from = std::find(order.begin(), order.end(), dragged);
  const auto onto = std::find(order.begin(), order.end(), target);
  if (from == order.end() || onto == order.end()) return std::nullopt;
  const auto s = static_cast<int32_t>(from - order.begin());
  const auto t = static_cast<int32_t>(onto - order.begin());
  // The place counted after the dragged rule has left its own: the rules between shift by one.
  int32_t to = t;
  // Take the order 11, 12, 13, 14. Dropping 11 above 13 gives s = 0, t = 2 and to = 1: the result
  // is 12, 11, 13, 14 and TargetID is 12. Dropping 14 below 12 gives s = 3, t = 1 and to = 2: the
  // result is 11, 12, 14, 13 and TargetID is 13.
  if (position == TDropPosition::dpAbove && s < t) to = t - 1;
  if (position == TDropPosition::dpBelow && s > t) to = t + 1;
  // Dropping 11 above its neighbour 12 gives to = 0, the place it already has.
  if (to == s) return std::nullopt;
  // The index stays inside the list: to is t - 1 only when s lies before t, and t + 1 only when s
  // lies after it.
  return TRuleMove{dragged, order[static_cast<size_t>(to)], s, to};
}

std::string RuleCountsText(const TGUIRuleList& rules) {
  int64_t streams = 0;
  for (const auto& rule : rules) streams += rule->Streams().Count();
  return Common::FormatCount(rules.Count(), "rule") + " " + Common::FormatCount(streams, "stream");
}

}  // namespace GUI
