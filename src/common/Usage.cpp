/*
 * Names the usage fields for the property visitor. Each level calls its base first, so the byte
 * counts come before the stream ID, and both before the day.
 */
#include "common/Usage.h"

namespace Common {

void TCommonUsageBytes::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Value("RecvBytes", FRecvBytes);
  v.Value("SendBytes", FSendBytes);
}

void TCommonStreamUsageBytes::Describe(TPropertyVisitor& v) {
  TCommonUsageBytes::Describe(v);
  v.Value("StreamID", FStreamID);
}

void TCommonUsageGroupedItem::Describe(TPropertyVisitor& v) {
  TCommonUsageBytes::Describe(v);
  v.DateValue("Day", FDay);
}

void TCommonUsageUngroupedItem::Describe(TPropertyVisitor& v) {
  TCommonStreamUsageBytes::Describe(v);
  v.DateValue("Day", FDay);
}

}  // namespace Common
