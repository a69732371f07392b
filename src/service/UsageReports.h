#pragma once
// The usage reports a console asks for: bytes per day, summed over the streams of a selection
// (grouped), or per stream and day (ungrouped), read from DAY_USAGE joined with STREAM after a usage
// flush, so that a report includes the bytes counted up to the moment it was asked for. Rows come
// ordered by day, and by stream within a day; every value of the request is a bound parameter.

#include <cstdint>
#include <string>

#include "common/Remoting.h"
#include "common/Usage.h"

namespace Core {

class TEngineContext;

class TCoreUsageGroupedItem : public Common::TCommonUsageGroupedItem {};
class TCoreUsageUngroupedItem : public Common::TCommonUsageUngroupedItem {};

// What a report selects: RuleID 0 all rules, StreamID 0 all streams of the selected rules, UseDay
// false every day.
struct TCoreUsageSelection {
  uint32_t RuleID = 0;
  uint32_t StreamID = 0;
  bool UseDay = false;
  General::TDate Day = 0;
};

// Rows of one report kind in their XML list form.
template <class T>
class TCoreUsageList : public Common::TRemotableList<T> {
public:
  // Flushes the usage counted so far, then appends the selected rows. A database error raises
  // (ESQLiteException) with the database lock released; the rows read before it stay.
  virtual void Query(TEngineContext& Engine, const TCoreUsageSelection& Selection) = 0;
};

class TCoreUsageGroupedList : public TCoreUsageList<TCoreUsageGroupedItem> {
public:
  void Query(TEngineContext& Engine, const TCoreUsageSelection& Selection) override;
};

class TCoreUsageUngroupedList : public TCoreUsageList<TCoreUsageUngroupedItem> {
public:
  void Query(TEngineContext& Engine, const TCoreUsageSelection& Selection) override;
};

// The statement of a report, with :RULE_ID, :STREAM_ID and :DAY as the selection asks for them.
std::string UsageReportSQL(bool Grouped, const TCoreUsageSelection& Selection);

}  // namespace Core
