#pragma once
// The quota editor's and the quota-boost dialog's checks on the texts typed, apart from the
// widgets: each failure names the field at fault, so the dialog focuses it.

#include <optional>
#include <string>

#include "common/Quota.h"

namespace GUI {

enum class TQuotaField { qfInitialRate, qfReducedRate, qfThreshold, qfSmoothDrop, qfCountMethod };

struct TQuotaInput {
  std::string InitialRate;
  std::string ReducedRate;
  bool Bits = false;  // the rates are typed in bits per second
  std::string Threshold;
  bool SmoothDrop = false;
  Common::TQuotaCountMethod CountMethod = Common::TQuotaCountMethod::qcEither;
};

struct TQuotaProblem {
  TQuotaField Field;
  std::string Message;
};

// The smallest rate a quota may give, in bytes per second.
constexpr int32_t MinimumQuotaRate = 300;

// Reads a rate typed in bytes or bits per second; the reason it was refused otherwise.
std::optional<std::string> ParseQuotaRate(const std::string& text, bool bits, Common::TRuleRateValue& rate);
// Reads a volume in MB ("100" or "100:50"); each direction above 0, as the engine takes it.
std::optional<std::string> ParseVolume(const std::string& text, Common::TVolumeThreshold& volume);

// The first problem of the input, in the order the editor reports them; none when it is good.
// On success the rates and threshold are written into quota (when given).
std::optional<TQuotaProblem> CheckQuotaInput(const TQuotaInput& input, Common::TCommonQuotaItem* quota = nullptr);

}  // namespace GUI
