#pragma once
// What the rule tree shows of the controller's cached rules, apart from any model or view: the
// texts of rule and stream cells, the values that sort them, the icon and text colour of a rule's
// rows, where a dragged rule lands, and the counts of the status bar.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/SavedState.h"
#include "console/Types.h"

namespace GUI {

class TCtrl;

// ---- cells ----

// The text of a rule row's cell; empty for a column outside the tree.
std::string GetRuleCellText(TCtrl& ctrl, const TGUIRuleItem& rule, int column);
// The text of a stream row's cell; position is the stream's place among the rule's streams.
std::string GetStreamCellText(TCtrl& ctrl, const TGUIRuleItem& rule, const TGUIRuleStreamItem& stream,
                              int32_t position, int column);

// The icon of a rule row: 0 in, 1 out, 2 both directions; 3, 4, 5 the same for a disabled rule.
int RuleIconIndex(const Common::TCommonRuleItem& rule);
// The colour of a rule's row and of its streams' rows as the settings store it; none for the
// view's own text colour.
std::optional<TStoredColor> RuleTextColor(const TGUISettings& settings, const Common::TCommonRuleItem& rule);

// Rules that track nothing still hold the one stream the engine counts them in; only a tracking
// rule shows its streams as rows.
bool ShowsStreams(const Common::TCommonRuleItem& rule);
// The quota column draws a gauge for a quota rule and for each of its streams.
bool ShowsGauge(const Common::TCommonRuleItem& rule);
// The rule's last active day: the latest of its streams' when it tracks addresses, else its shared
// stream's; 0 when there is none.
General::TDate RuleLastActive(const TGUIRuleItem& rule);

// ---- sorting ----

// -1, 0 or 1 for two rules by a column: received, sent and total bytes, the throughput samples'
// sum and the average quota usage as numbers; every other column by its text, ignoring case.
int CompareRules(TCtrl& ctrl, const TGUIRuleItem& a, const TGUIRuleItem& b, int column);
// The same for two streams of one rule. The column of the address the rule tracks orders MAC
// streams before IP streams, then by address.
int CompareStreams(TCtrl& ctrl, const TGUIRuleItem& rule, const TGUIRuleStreamItem& a, int32_t positionA,
                   const TGUIRuleStreamItem& b, int32_t positionB, int column);

// ---- drag and drop ----

// Where a rule is dropped, relative to the rule under the pointer.
enum class TDropPosition { dpAbove, dpOn, dpBelow };

// The move a drop asks for. The engine moves rule SourceID to the place rule TargetID has (every
// rule between shifting by one), so TargetID is the rule at the place the dragged rule ends at:
// From and To are the dragged rule's place before and after.
struct TRuleMove {
  uint32_t SourceID = 0;
  uint32_t TargetID = 0;
  int32_t From = 0;
  int32_t To = 0;
  bool operator==(const TRuleMove&) const = default;
};

// The move for a rule dragged onto another in a list of rule IDs in engine order: dropped above
// the target it lands before it, below the target after it, on the target where the target was
// (after it when dragged down, before it when dragged up). None when either ID is not in the
// list, the rule is dropped on itself, or it would land where it is.
std::optional<TRuleMove> RuleDropMove(const std::vector<uint32_t>& order, uint32_t dragged, uint32_t target,
                                      TDropPosition position);

// ---- status bar ----

// "3 rules 12 streams": every rule's streams count, the shared stream of a rule that tracks
// nothing too.
std::string RuleCountsText(const TGUIRuleList& rules);

}  // namespace GUI
