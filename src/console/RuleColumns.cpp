/*
 * Holds the declared columns of the rule tree in one table, built on the first call and shared by
 * reference afterwards. Its entries stand in the order of TRuleColumn, so an enum value is also an
 * index: rcThroughput is 10 and finds "Throughput".
 */
#include "console/RuleColumns.h"

namespace GUI {

// A column added, removed or moved here needs the same change in the enum, or the later indexes
// name the wrong column.
const std::vector<TDeclaredColumn>& RuleTreeColumns() {
  // The last five take the default width of a header section.
  static const std::vector<TDeclaredColumn> columns = {
      {QStringLiteral("Rule Name"), 150, true},    {QStringLiteral("Direction"), 70, true},
      {QStringLiteral("Rate Limit"), 100, true},   {QStringLiteral("Protocol"), 80, true},
      {QStringLiteral("Source"), 120, true},       {QStringLiteral("Destination"), 120, true},
      {QStringLiteral("Interface"), 80, true},     {QStringLiteral("Received"), 80, true},
      {QStringLiteral("Sent"), 80, true},          {QStringLiteral("Total"), 80, true},
      {QStringLiteral("Throughput"), 100, true},   {QStringLiteral("Quota Usage"), 100, true},
      {QStringLiteral("Extra Conditions"), 100, false}, {QStringLiteral("DPI Matching"), 100, false},
      {QStringLiteral("Penalties"), 100, false},   {QStringLiteral("Last Active"), 100, false},
      {QStringLiteral("User Info"), 100, false},
  };
  return columns;
}

}  // namespace GUI
