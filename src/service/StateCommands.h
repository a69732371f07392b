#pragma once
// The command handlers that read and change the engine's state rather than its stored objects: the
// settings, the event log, the usage reports, live usage, the streams of a rule and their reset, the
// quota usage of a rule's streams, the neighbour lookup of a MAC address, and the transfer of the whole database to and from a console.

#include <cstdint>
#include <string>

#include "service/CommandTable.h"

namespace Core {

// Adds XmlGetSettings, XmlSetSettings, XmlResetStream, XmlResetRule, XmlGetLog, XmlEraseLog,
// XmlGetUsageGrouped, XmlGetUsageUngrouped, XmlHWLookup, XmlDBBackup, XmlDBRestore,
// XmlGetRealTimeUsage, XmlGetStreams and XmlGetQuotaUsage.
void AddStateCommands(TCommandTable& Table);

// What a limited-access login reads in place of the passwords of the settings.
constexpr const char* MaskedPassword = "Object for this action was not found";

// The largest database file a restore unpacks; a transfer that inflates beyond it is refused.
constexpr uint64_t MaxRestoredDatabaseSize = uint64_t{4} << 30;

// XmlGetRealTimeUsage's reading of the streams, for a console asking for the Count busiest: writes
// the rows and the totals into the writer. Holds the rule-list lock only while it copies what the
// rows need.
void WriteLiveUsage(TEngineContext& Engine, int32_t Count, Common::TCMDWriter& Writer);

}  // namespace Core
