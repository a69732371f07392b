#pragma once
// The event-log entry shared by engine and console: one line of the engine's event log as it is
// stored, sent to the console and shown there.

#include <cstdint>
#include <string>

#include "common/Remoting.h"

namespace Common {

// Stored and sent as the member's position; a critical entry is stored as an error.
enum class TLogItemSeverity : int32_t { isError, isWarning, isInfo, isCritical };
constexpr TLogItemSeverity LastMember(TLogItemSeverity) { return TLogItemSeverity::isCritical; }

class TCommonLogItem : public TIdentifiedItem {
public:
  TCommonLogItem() = default;
  // A new entry stamped with the current local time.
  TCommonLogItem(const std::string& msg, TLogItemSeverity severity);

  void Describe(TPropertyVisitor& v) override;

  const std::string& Msg() const { return FMsg; }
  void SetMsg(const std::string& value) { FMsg = value; }
  TDateTime TimeStamp() const { return FTimeStamp; }
  void SetTimeStamp(TDateTime value) { FTimeStamp = value; }
  TLogItemSeverity Severity() const { return FSeverity; }
  void SetSeverity(TLogItemSeverity value) { FSeverity = value; }

private:
  std::string FMsg;
  TDateTime FTimeStamp = 0;
  TLogItemSeverity FSeverity = TLogItemSeverity::isError;
};

}  // namespace Common
