#pragma once
// The command handlers that read and change the engine's state rather than its stored objects: the
// settings, the event log, the usage reports, live usage, the streams of a rule and their reset, the
// quota usage of a rule's streams, the neighbour lookup of a MAC address, and the transfer of the whole database to and from a console.

#include <cstdint>
#include <string>
#include <vector>

#include "common/Rule.h"
#include "service/CommandTable.h"

namespace Core {

// Adds XmlGetSettings, XmlSetSettings, XmlResetStream, XmlResetRule, XmlGetLog, XmlEraseLog,
// XmlGetUsageGrouped, XmlGetUsageUngrouped, XmlHWLookup, XmlEmailTest, XmlDBBackup, XmlDBRestore,
// XmlGetRealTimeUsage, XmlGetStreams and XmlGetQuotaUsage.
void AddStateCommands(TCommandTable& Table);

// What a limited-access login reads in place of the passwords of the settings.
constexpr const char* MaskedPassword = "Object for this action was not found";

// The largest database file a restore unpacks; a transfer that inflates beyond it is refused.
constexpr uint64_t MaxRestoredDatabaseSize = uint64_t{4} << 30;

// XmlGetRealTimeUsage in its two halves. TakeLiveUsage holds the rule-list lock: it reads every
// stream's averages and copies the Count busiest active streams' rows (in no order) and the totals
// over all active streams. WriteLiveUsage, under no lock, sorts the rows busiest first and writes
// them as "items", then "in" and "out".
struct TLiveUsage {
  struct TRow {
    uint32_t ID;
    uint32_t ConnCount;
    int64_t Rate;  // received plus sent bytes per second
    Common::TCommonRealTimeSamples::TSamples Recv;
    Common::TCommonRealTimeSamples::TSamples Send;
  };
  std::vector<TRow> Rows;
  int64_t TotalRecv = 0;
  int64_t TotalSend = 0;
};
TLiveUsage TakeLiveUsage(TEngineContext& Engine, int32_t Count);
void WriteLiveUsage(TLiveUsage& Usage, Common::TCMDWriter& Writer);

}  // namespace Core
