/*
 * Stamps new log entries with the clock and passes their fields to a visitor, with isCritical as
 * the severity's upper bound.
 */
#include "common/Log.h"

namespace Common {

TCommonLogItem::TCommonLogItem(const std::string& msg, TLogItemSeverity severity)
    : FMsg(msg), FTimeStamp(General::Now()), FSeverity(severity) {}

void TCommonLogItem::Describe(TPropertyVisitor& v) {
  TIdentifiedItem::Describe(v);
  v.Value("Msg", FMsg);
  v.DateTimeValue("TimeStamp", FTimeStamp);
  v.Enum("Severity", FSeverity, TLogItemSeverity::isCritical);
}

}  // namespace Common
