#include "engine/Shaping.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "engine/DPI.h"
#include "core/Logger.h"
#include "engine/Rules.h"
#include "core/Settings.h"
#include "core/Timer.h"

namespace Core {

namespace {

constexpr int64_t Int32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t Int32Min = std::numeric_limits<int32_t>::min();

int32_t Saturate(int64_t value) { return static_cast<int32_t>(std::clamp(value, Int32Min, Int32Max)); }

// Milliseconds of one second: the tick time at which the samples roll.
constexpr int32_t RollMillis = 1000;
// Bytes in one MiB of a size penalty's threshold.
constexpr uint64_t MiB = 1048576;
constexpr uint32_t NoPenalty = 100;

}  // namespace

int32_t TokenAmount(int32_t Rate, int32_t TickTime, int32_t Millis) {
  if (Rate <= 0 || Millis <= 0) return 0;
  const int64_t start = std::max(TickTime, 0);
  const int64_t rate = Rate;
  // The bytes due by the end of the period less those due by its start, both counted from the
  // start of the second: the fractions cut off at one period are paid at a later one.
  return Saturate(rate * (start + Millis) / 1000 - rate * start / 1000);
}

void AddBucketTokens(int32_t& Bucket, int32_t Rate, int32_t Amount) {
  if (Rate <= 0) return;
  const int64_t cap = TokenCap(Rate);
  Bucket = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(Bucket) + std::max(Amount, 0), cap));
}

int32_t CombinedRate(int32_t In, int32_t Out) { return static_cast<int32_t>((static_cast<int64_t>(In) + Out) / 2); }

int32_t TokenCost(int32_t Size, double Ratio) {
  if (!(Ratio > 0)) return std::numeric_limits<int32_t>::max();
  const double cost = std::trunc(static_cast<double>(Size) / Ratio);
  if (!(cost < static_cast<double>(Int32Max))) return std::numeric_limits<int32_t>::max();
  if (cost < static_cast<double>(Int32Min)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(cost);
}

void SpendTokens(int32_t& Bucket, int32_t N) { Bucket = Saturate(static_cast<int64_t>(Bucket) - N); }

bool TokensSuffice(int32_t Tokens, int32_t Cap, int32_t Size, double Ratio) {
  if (!(Ratio > ZeroRatio)) return false;
  return static_cast<double>(Tokens) * Ratio >= static_cast<double>(Size) || Tokens >= Cap;
}

double PenaltyRatio(uint32_t TimePct, uint32_t SizePct, uint32_t ConnPct) {
  const uint32_t largest = std::max({TimePct, SizePct, ConnPct});
  const uint32_t pct = largest > 100 ? largest : std::min({TimePct, SizePct, ConnPct});
  return pct / 100.0;
}

bool ThrottleRunning(uint32_t Start, uint32_t Now, uint32_t Duration) {
  if (Start == 0) return false;
  // A start just ahead of Now is one moved off tick 0 (which means "never"): it began just now.
  const int64_t elapsed = std::max<int64_t>(static_cast<int32_t>(Now - Start), 0);
  return elapsed < static_cast<int64_t>(Duration);
}

double ThrottledRatio(double Ratio, uint32_t Reduction) {
  const double p = Reduction / 100.0;
  if (Ratio <= 1 && Reduction <= 100) return std::min(Ratio, p);
  return std::max(Ratio, p);
}

bool QueueFrame(TCoreRuleQueue& Queue, const TCoreRuleQueueItem& Item) {
  if (!QueueHasRoom(Queue.Count(), CoreSettings().MaxQueueSize())) return false;
  Queue.Push(Item);
  return true;
}

// ---- TCoreRuleStreamItem ----

const Common::TRuleRateValue& TCoreRuleStreamItem::RateInForce() const {
  if (FOwner == nullptr || FOwner->RateType() == Common::TRuleRateType::rtQuota) return FRateValue;
  return FOwner->RateValue();
}

void TCoreRuleStreamItem::RefillTokens(int32_t Millis) {
  const Common::TRuleRateValue& rate = RateInForce();
  if (rate.In() > 0) {
    AddTokens(FRecvBucket, rate.In(), Millis);
    AddTokens(FSendBucket, rate.Out(), Millis);
    if (SpendsCombined()) AddTokens(FCombinedBucket, CombinedRate(rate.In(), rate.Out()), Millis);
  }
  FTickTime = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(FTickTime) + std::max(Millis, 0), RollMillis));
  if (FTickTime >= RollMillis) {
    RollSamples();
    FTickTime = 0;
  }
}

void TCoreRuleStreamItem::AddTokens(int32_t& Bucket, int32_t Rate, int32_t Millis) {
  AddBucketTokens(Bucket, Rate, TokenAmount(Rate, FTickTime, Millis));
}

bool TCoreRuleStreamItem::SpendsCombined() const { return FOwner != nullptr && FOwner->Combined(); }

int32_t TCoreRuleStreamItem::GetRecvTokens() const { return SpendsCombined() ? FCombinedBucket : FRecvBucket; }

int32_t TCoreRuleStreamItem::GetSendTokens() const { return SpendsCombined() ? FCombinedBucket : FSendBucket; }

namespace {

// The cap of the bucket a direction spends from; a bucket whose rate is not positive is never
// full, so only tokens it holds let a frame pass.
int32_t SpendingCap(const TCoreRuleStreamItem& Stream, bool Received) {
  const Common::TRuleRateValue& rate = Stream.RateInForce();
  if (rate.In() <= 0) return Int32Max;
  const int32_t value =
      Stream.SpendsCombined() ? CombinedRate(rate.In(), rate.Out()) : Received ? rate.In() : rate.Out();
  return value > 0 ? TokenCap(value) : Int32Max;
}

}  // namespace

bool TCoreRuleStreamItem::HasRecvTokensFor(int32_t Size, double Ratio) const {
  return TokensSuffice(GetRecvTokens(), SpendingCap(*this, true), Size, Ratio);
}

bool TCoreRuleStreamItem::HasSendTokensFor(int32_t Size, double Ratio) const {
  return TokensSuffice(GetSendTokens(), SpendingCap(*this, false), Size, Ratio);
}

void TCoreRuleStreamItem::ConsumeRecvTokens(int32_t N) {
  if (RateInForce().In() <= 0) return;
  SpendTokens(SpendsCombined() ? FCombinedBucket : FRecvBucket, N);
}

void TCoreRuleStreamItem::ConsumeSendTokens(int32_t N) {
  if (RateInForce().In() <= 0) return;
  SpendTokens(SpendsCombined() ? FCombinedBucket : FSendBucket, N);
}

bool TCoreRuleStreamItem::HasPenalties() const {
  return FOwner != nullptr &&
         (FOwner->TimePenalty().Enabled() || FOwner->SizePenalty().Enabled() || FOwner->ConnPenalty().Enabled());
}

void TCoreRuleStreamItem::GetPenaltyRatio(uint32_t FrameSize, const TParsedFrame& Frame, double& Ratio) {
  Ratio = 1.0;
  if (FOwner == nullptr) return;
  const Common::TRulePenalty& time = FOwner->TimePenalty();
  const Common::TRulePenalty& size = FOwner->SizePenalty();
  const Common::TRulePenalty& conn = FOwner->ConnPenalty();

  TLockGuard<TCoreRuleConnTrackCache> guard(FConnTrack);
  // Found by its whole flow, not the key alone: connections whose keys collide keep their own age
  // and bytes, and each counts as one.
  // Without an entry (the stream tracks as many connections as it can) the connection has no age or
  // bytes of its own to be penalised for; the count still holds.
  const TCoreRuleConnTrackItem* entry = FConnTrack.Track(Frame, FrameSize);
  const uint32_t timePct =
      time.Enabled() && entry != nullptr && entry->GetAge() > time.Threshold() ? time.Reduction() : NoPenalty;
  const uint32_t sizePct =
      size.Enabled() && entry != nullptr && entry->Bytes() > static_cast<uint64_t>(size.Threshold()) * MiB
          ? size.Reduction()
          : NoPenalty;
  const uint32_t connPct = conn.Enabled() && static_cast<uint32_t>(FConnTrack.Count()) > conn.Threshold()
                               ? conn.Reduction()
                               : NoPenalty;
  Ratio = PenaltyRatio(timePct, sizePct, connPct);
}

bool TCoreRuleStreamItem::HasWideThrottle() const { return FOwner != nullptr && FOwner->WideThrottle().IsEnabled(); }

void TCoreRuleStreamItem::ApplyWideThrottle(const TParsedFrame& Frame, const Platform::INTERMEDIATE_BUFFER& Buffer,
                                            double& Ratio) {
  if (FOwner == nullptr) return;
  const Common::TWideThrottle& throttle = FOwner->WideThrottle();
  const uint32_t now = CurrentTick();
  // 0 means "never", so a trigger in the engine's very first second is kept as second 1.
  if (DPIEngine().Match(Frame, Buffer, throttle.DPIMask())) FThrottleStart = now != 0 ? now : 1;
  if (ThrottleRunning(FThrottleStart, now, throttle.Duration())) Ratio = ThrottledRatio(Ratio, throttle.Reduction());
}

void TCoreRuleStreamItem::SpendRecvPassBudget(int32_t N) { SpendTokens(FRecvPassBudget, N); }

void TCoreRuleStreamItem::SpendSendPassBudget(int32_t N) { SpendTokens(FSendPassBudget, N); }

// ---- TCoreRuleItem ----

void TCoreRuleItem::RefillTokens(int32_t Millis) {
  for (int32_t i = 0; i < FStreams.Count(); ++i) FStreams.ValueAt(i)->RefillTokens(Millis);
}

void TCoreRuleItem::PreparePass(int32_t Budget) {
  for (int32_t i = 0; i < FStreams.Count(); ++i) {
    TCoreRuleStreamItem* stream = FStreams.ValueAt(i);
    stream->RecvPassBudget() = Budget;
    stream->SendPassBudget() = Budget;
  }
}

// ---- TCoreRuleList ----

void TCoreRuleList::StartTokenTimer() {
  if (FTokenTimer) return;
  FTokenTimer = std::make_unique<Platform::THighPerfTimer>([this](Platform::THighPerfTimer& t) { OnTokenTimer(t); });
}

void TCoreRuleList::OnTokenTimer(Platform::THighPerfTimer& Timer) {
  try {
    RefillTokens(static_cast<int32_t>(Timer.Period()));
  } catch (const std::exception& e) {
    LogEvent(std::string("Token refill failed: ") + e.what(), TLogItemSeverity::isError);
  } catch (...) {
    LogEvent("Token refill failed", TLogItemSeverity::isError);
  }
}

void TCoreRuleList::RefillTokens(int32_t Millis) {
  {
    TLockGuard<TCoreRuleList> guard(*this);
    for (const auto& rule : *this) rule->RefillTokens(Millis);
  }
  // Set outside the lock: the dequeue thread it wakes takes that lock at once.
  FNewTokensAdded.Set();
}

}  // namespace Core
