/*
 * Turns the texts typed for a quota into rates and a volume and checks that they fit together.
 * CheckQuotaInput parses each field with the helpers, stops at the first problem and names the
 * field it belongs to. Parsed values stay in locals until every check has passed, so a refused
 * input never leaves the quota partly changed.
 */
#include "console/QuotaInput.h"

#include <algorithm>

#include "console/Extensions.h"
#include "general/SysUtils.h"

namespace GUI {
namespace {

using Common::TRuleRateValue;

std::string MinimumRateMessage() {
  return General::Format("Minimum rate limit is %d bytes/s (%d bits/s)", MinimumQuotaRate, MinimumQuotaRate * 8);
}

// The numbers of a text of one or two positive integers ("In" or "In:Out").
bool ReadNumbers(const std::string& text, int64_t& in, int64_t& out) {
  // Without a colon the one number serves both directions: "100" gives 100 and 100, "100:200"
  // gives 100 and 200. On failure the outputs may already be partly set.
  const size_t colon = text.find(':');
  const std::string inText = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string outText = colon == std::string::npos ? text : text.substr(colon + 1);
  return General::TryStrToInt64(inText, in) && General::TryStrToInt64(outText, out);
}

// Words such as unlimited or blocked are no numbers and must not be measured against the minimum.
bool BelowMinimum(const TRuleRateValue& rate) {
  return HasValue(rate) && (rate.In() < MinimumQuotaRate || rate.Out() < MinimumQuotaRate);
}

}  // namespace

std::optional<std::string> ParseQuotaRate(const std::string& text, bool bits, TRuleRateValue& rate) {
  const std::string trimmed = General::Trim(text);
  if (bits) {
    // A bit rate that comes to less than a byte per second is a rate too small, not "unlimited".
    int64_t in = 0;
    int64_t out = 0;
    // Only two positive numbers are judged here. Words, zero and negative numbers go on to
    // ParseBitsString, which returns an empty reason on success.
    if (ReadNumbers(trimmed, in, out) && in > 0 && out > 0 &&
        (in < MinimumQuotaRate * 8 || out < MinimumQuotaRate * 8))
      return MinimumRateMessage();
    const std::string reason = ParseBitsString(trimmed, rate);
    if (!reason.empty()) return reason;
    return std::nullopt;
  }
  try {
    // Parsed into a local first, so that a text that throws leaves the caller's rate untouched.
    TRuleRateValue value;
    value.SetAsString(trimmed);
    rate.Assign(value);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> ParseVolume(const std::string& text, Common::TVolumeThreshold& volume) {
  try {
    Common::TVolumeThreshold value;
    value.SetAsString(General::Trim(text));
    volume.Assign(value);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Returns nothing when the input is good. The order of checks decides which problem is reported
// first, and comparisons between fields come after both rates have parsed.
std::optional<TQuotaProblem> CheckQuotaInput(const TQuotaInput& input, Common::TCommonQuotaItem* quota) {
  TRuleRateValue initial;
  TRuleRateValue reduced;
  Common::TVolumeThreshold threshold;
  if (auto reason = ParseQuotaRate(input.InitialRate, input.Bits, initial))
    return TQuotaProblem{TQuotaField::qfInitialRate, *reason};
  if (BelowMinimum(initial)) return TQuotaProblem{TQuotaField::qfInitialRate, MinimumRateMessage()};
  if (!HasValue(initial) && !initial.IsUnlimited())
    return TQuotaProblem{TQuotaField::qfInitialRate, "Initial rate must be either numeric or unlimited"};
  if (auto reason = ParseQuotaRate(input.ReducedRate, input.Bits, reduced))
    return TQuotaProblem{TQuotaField::qfReducedRate, *reason};
  if (BelowMinimum(reduced)) return TQuotaProblem{TQuotaField::qfReducedRate, MinimumRateMessage()};
  if (!HasValue(reduced) && !reduced.IsBlocked() && !reduced.IsSuspended())
    return TQuotaProblem{TQuotaField::qfReducedRate, "Reduced rate must be either numeric, blocked or suspended"};
  // Each direction is compared by itself: initial 1000:500 with reduced 800:600 is refused because
  // 500 is below 600, though the incoming side fits.
  if (HasValue(initial) && HasValue(reduced) && (initial.In() < reduced.In() || initial.Out() < reduced.Out()))
    return TQuotaProblem{TQuotaField::qfReducedRate, "Reduced rate must be less than initial rate"};
  if (auto reason = ParseVolume(input.Threshold, threshold)) return TQuotaProblem{TQuotaField::qfThreshold, *reason};
  // A gradual decrease needs a number at both ends, so an unlimited initial rate or a blocked
  // reduced one is refused.
  if (input.SmoothDrop && (!HasValue(initial) || !HasValue(reduced)))
    return TQuotaProblem{TQuotaField::qfSmoothDrop,
                         "For smooth rate decrease both initial and reduced rates must be numeric"};
  if (input.CountMethod == Common::TQuotaCountMethod::qcSum && threshold.IsAsymmetric())
    return TQuotaProblem{TQuotaField::qfCountMethod,
                         "Sum of incoming and outgoing volumes is not compatible with a dual quota condition"};
  // A null quota means check only.
  if (quota != nullptr) {
    quota->InitialRate().Assign(initial);
    quota->ReducedRate().Assign(reduced);
    quota->Threshold().Assign(threshold);
  }
  return std::nullopt;
}

}  // namespace GUI
