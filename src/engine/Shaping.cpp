#include "engine/Shaping.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <string>

#include "core/Logger.h"
#include "core/Timer.h"
#include "engine/Context.h"
#include "engine/DPI.h"
#include "engine/Rules.h"
#include "engine/ThreadContext.h"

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

namespace {

// floor(Rate × Millis / 1000): the bytes due Millis into a second.
int64_t DueBy(int64_t rate, int64_t millis) { return rate * millis / 1000; }

// The tokens of N periods of Millis from Start in one second, none reaching past its roll: the
// per-period amounts telescope. A period of a second or more is a second of its own and saturates
// by itself, as TokenAmount does.
int64_t TokensInSecond(int64_t rate, int64_t start, int64_t millis, uint64_t n) {
  const int64_t sum = DueBy(rate, start + static_cast<int64_t>(n) * millis) - DueBy(rate, start);
  return n == 1 ? std::min(sum, Int32Max) : sum;
}

}  // namespace

int64_t TokensOverTicks(int32_t Rate, int32_t TickTime, int32_t Millis, uint64_t Ticks) {
  if (Rate <= 0 || Millis <= 0 || Ticks == 0) return 0;
  const int64_t rate = Rate;
  const int64_t millis = Millis;
  int64_t start = std::clamp<int64_t>(TickTime, 0, RollMillis - 1);
  // Periods up to the next roll, then whole seconds from 0, then what is left of the last one.
  const uint64_t toRoll = static_cast<uint64_t>((RollMillis - start + millis - 1) / millis);
  if (Ticks < toRoll) return TokensInSecond(rate, start, millis, Ticks);
  int64_t sum = TokensInSecond(rate, start, millis, toRoll);
  uint64_t left = Ticks - toRoll;
  const uint64_t perSecond = static_cast<uint64_t>((RollMillis + millis - 1) / millis);
  const uint64_t seconds = left / perSecond;
  if (seconds > 0) {
    const int64_t second = TokensInSecond(rate, 0, millis, perSecond);
    if (second > 0 && seconds > static_cast<uint64_t>(TokenSumLimit / second)) return TokenSumLimit;
    sum += static_cast<int64_t>(seconds) * second;
  }
  left -= seconds * perSecond;
  if (left > 0) sum += TokensInSecond(rate, 0, millis, left);
  return std::min(sum, TokenSumLimit);
}

uint64_t AdvanceTickTime(int32_t& TickTime, int32_t Millis, uint64_t Ticks) {
  if (Ticks == 0) return 0;
  if (Millis <= 0) {
    // The tick time stands still; only one already at a whole second rolls, once.
    if (TickTime < RollMillis) return 0;
    TickTime = 0;
    return 1;
  }
  const int64_t millis = Millis;
  const int64_t start = std::clamp<int64_t>(TickTime, 0, RollMillis - 1);
  const uint64_t toRoll = static_cast<uint64_t>((RollMillis - start + millis - 1) / millis);
  if (Ticks < toRoll) {
    TickTime = static_cast<int32_t>(start + static_cast<int64_t>(Ticks) * millis);
    return 0;
  }
  const uint64_t perSecond = static_cast<uint64_t>((RollMillis + millis - 1) / millis);
  const uint64_t left = Ticks - toRoll;
  TickTime = static_cast<int32_t>(static_cast<int64_t>(left % perSecond) * millis);
  return 1 + left / perSecond;
}

void AddBucketTokenSum(int32_t& Bucket, int32_t Rate, int64_t Tokens) {
  if (Rate <= 0) return;
  const int64_t cap = TokenCap(Rate);
  Bucket = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(Bucket) + std::max<int64_t>(Tokens, 0), cap));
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

bool QueueFrame(TCoreRuleQueue& Queue, const TCoreRuleQueueItem& Item, int32_t MaxQueueSize) noexcept {
  if (!QueueHasRoom(Queue.Count(), MaxQueueSize)) return false;
  try {
    Queue.Push(Item);
  } catch (const std::bad_alloc&) {
    return false;  // a queue that cannot grow is as full as one at its limit
  }
  return true;
}

TCoreRateProfile RateProfileOf(const Common::TRuleRateValue& Rate, bool Combined, bool Quota) {
  TCoreRateProfile profile;
  profile.In = Rate.In();
  profile.Out = Rate.Out();
  profile.Both = CombinedRate(Rate.In(), Rate.Out());
  profile.Limited = Rate.In() > 0;
  profile.Combined = Combined;
  profile.Quota = Quota;
  // A bucket whose rate is not positive is never full, so only tokens it holds let a frame pass.
  const auto full = [&](int32_t rate) { return profile.Limited && rate > 0 ? TokenCap(rate) : Int32Max; };
  profile.RecvFull = full(Combined ? profile.Both : profile.In);
  profile.SendFull = full(Combined ? profile.Both : profile.Out);
  return profile;
}

// ---- TCoreRuleStreamItem ----

const Common::TRuleRateValue& TCoreRuleStreamItem::RateInForce() const {
  if (FOwner == nullptr || FOwner->RateType() == Common::TRuleRateType::rtQuota) return FRateValue;
  return FOwner->RateValue();
}

void TCoreRuleStreamItem::DeriveProfile() {
  const bool quota = FOwner != nullptr && FOwner->RateType() == Common::TRuleRateType::rtQuota;
  FProfile = RateProfileOf(RateInForce(), FOwner != nullptr && FOwner->Combined(), quota);
}

void TCoreRuleStreamItem::RateChanged() {
  BringUpToDate();
  BringRingUpToDate();
  const bool quota = FProfile.Quota;
  DeriveProfile();
  // A ring that starts or stops stepping no longer stands where the flushes left it: the next flush
  // steps it from where it is.
  if (FClock != nullptr && FProfile.Quota != quota && !FClock->Flushing.Insert(*this)) FClock->FlushAll = true;
}

void TCoreRuleStreamItem::RefillTokens(int32_t Millis) {
  BringUpToDate();
  if (FProfile.Limited) {
    AddTokens(FRecvBucket, FProfile.In, Millis);
    AddTokens(FSendBucket, FProfile.Out, Millis);
    if (FProfile.Combined) AddTokens(FCombinedBucket, FProfile.Both, Millis);
  }
  FTickTime = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(FTickTime) + std::max(Millis, 0), RollMillis));
  if (FTickTime >= RollMillis) {
    RollSamples();
    FTickTime = 0;
  }
}

void TCoreRuleStreamItem::ReplayMissedTicks() {
  const uint64_t ticks = FClock->Tick - FLastTick;
  const int32_t millis = FClock->Millis;
  FLastTick = FClock->Tick;
  if (FProfile.Limited) {
    AddBucketTokenSum(FRecvBucket, FProfile.In, TokensOverTicks(FProfile.In, FTickTime, millis, ticks));
    AddBucketTokenSum(FSendBucket, FProfile.Out, TokensOverTicks(FProfile.Out, FTickTime, millis, ticks));
    if (FProfile.Combined)
      AddBucketTokenSum(FCombinedBucket, FProfile.Both, TokensOverTicks(FProfile.Both, FTickTime, millis, ticks));
  }
  const int32_t tickTime = FTickTime;
  const uint64_t rolls = AdvanceTickTime(FTickTime, millis, ticks);
  if (rolls == 0) return;
  TCoreRealTimeSamples& recv = static_cast<TCoreRealTimeSamples&>(*FRecvSamples);
  TCoreRealTimeSamples& send = static_cast<TCoreRealTimeSamples&>(*FSendSamples);
  // Only the first of the rolls can find bytes: it dates LastActive by the day it fell on.
  if (recv.ActiveSinceLastRoll() || send.ActiveSinceLastRoll()) {
    const uint64_t toRoll =
        millis > 0 ? static_cast<uint64_t>((RollMillis - std::clamp(tickTime, 0, RollMillis - 1) + millis - 1) / millis)
                   : 1;
    FLastActive = FClock->DayOfTick(FLastTick - ticks + toRoll);
  }
  recv.Roll(rolls);
  send.Roll(rolls);
}

void TCoreRuleStreamItem::ListCounted() noexcept {
  // Bytes that could not be listed are still taken: the flush then visits every stream.
  if (!FClock->Flushing.Insert(*this)) FClock->FlushAll = true;
}

void TCoreRuleStreamItem::AddTokens(int32_t& Bucket, int32_t Rate, int32_t Millis) {
  AddBucketTokens(Bucket, Rate, TokenAmount(Rate, FTickTime, Millis));
}

bool TCoreRuleStreamItem::HasRecvTokensFor(int32_t Size, double Ratio) {
  return TokensSuffice(GetRecvTokens(), FProfile.RecvFull, Size, Ratio);
}

bool TCoreRuleStreamItem::HasSendTokensFor(int32_t Size, double Ratio) {
  return TokensSuffice(GetSendTokens(), FProfile.SendFull, Size, Ratio);
}

void TCoreRuleStreamItem::ConsumeRecvTokens(int32_t N) {
  if (!FProfile.Limited) return;
  BringUpToDate();
  SpendTokens(FProfile.Combined ? FCombinedBucket : FRecvBucket, N);
}

void TCoreRuleStreamItem::ConsumeSendTokens(int32_t N) {
  if (!FProfile.Limited) return;
  BringUpToDate();
  SpendTokens(FProfile.Combined ? FCombinedBucket : FSendBucket, N);
}

bool TCoreRuleStreamItem::HasPenalties() const {
  return FOwner != nullptr &&
         (FOwner->TimePenalty().Enabled() || FOwner->SizePenalty().Enabled() || FOwner->ConnPenalty().Enabled());
}

void TCoreRuleStreamItem::GetPenaltyRatio(uint32_t FrameSize, const TParsedFrame& Frame, uint32_t Now,
                                          double& Ratio) noexcept {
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
  const TCoreRuleConnTrackItem* entry = FConnTrack.Track(Frame, FrameSize, Now);
  const uint32_t timePct =
      time.Enabled() && entry != nullptr && entry->GetAge(Now) > time.Threshold() ? time.Reduction() : NoPenalty;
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

void TCoreRuleStreamItem::ApplyWideThrottle(TPacketThreadContext& Thread, const TParsedFrame& Frame,
                                            const Platform::INTERMEDIATE_BUFFER& Buffer,
                                            double& Ratio) {
  if (FOwner == nullptr) return;
  const Common::TWideThrottle& throttle = FOwner->WideThrottle();
  const uint32_t now = Thread.Engine().Tick();
  // 0 means "never", so a trigger in the engine's very first second is kept as second 1.
  TDPIEngine* dpi = Thread.Engine().DPI();
  if (dpi != nullptr && dpi->Match(*Thread.DPIModule(), Frame, Buffer, throttle.DPIMask())) FThrottleStart = now != 0 ? now : 1;
  if (ThrottleRunning(FThrottleStart, now, throttle.Duration())) Ratio = ThrottledRatio(Ratio, throttle.Reduction());
}

void TCoreRuleStreamItem::SpendRecvPassBudget(int32_t N) {
  BeginPass();
  SpendTokens(FRecvPassBudget, N);
}

void TCoreRuleStreamItem::SpendSendPassBudget(int32_t N) {
  BeginPass();
  SpendTokens(FSendPassBudget, N);
}

namespace {

bool QueueListed(TCoreRuleStreamItem& Stream, TCoreStreamClock* Clock, TCoreRuleQueue& Queue,
                 const TCoreRuleQueueItem& Item, int32_t MaxQueueSize) {
  // Listed first: a stream that cannot be listed (no memory) would wait for ever, so its frame is
  // dropped instead.
  if (Clock != nullptr && !Clock->Queued.Insert(Stream)) return false;
  return QueueFrame(Queue, Item, MaxQueueSize);
}

}  // namespace

bool TCoreRuleStreamItem::QueueRecvFrame(const TCoreRuleQueueItem& Item, int32_t MaxQueueSize) {
  return QueueListed(*this, FClock, FRecvQueue, Item, MaxQueueSize);
}

bool TCoreRuleStreamItem::QueueSendFrame(const TCoreRuleQueueItem& Item, int32_t MaxQueueSize) {
  return QueueListed(*this, FClock, FSendQueue, Item, MaxQueueSize);
}

// ---- TCoreRuleItem ----

General::TDate TCoreStreamClock::DayOfTick(uint64_t tick) const {
  if (Days.empty()) return General::Today();
  auto next = std::upper_bound(Days.begin(), Days.end(), tick,
                               [](uint64_t t, const TDayStart& day) { return t < day.Tick; });
  return next == Days.begin() ? Days.front().Day : std::prev(next)->Day;
}

void TCoreRuleItem::RefillTokens(int32_t Millis) { RefillTokens(Millis, General::Today()); }

void TCoreRuleItem::RefillTokens(int32_t Millis, General::TDate Today) {
  TCoreStreamClock& clock = FClock;
  if (Millis != clock.Millis) {
    // The ticks so far ran at the old length: every stream takes them before the length changes.
    if (clock.Tick != 0)
      for (int32_t i = 0; i < FStreams.Count(); ++i) FStreams.ValueAt(i)->BringUpToDate();
    clock.Millis = Millis;
  }
  ++clock.Tick;
  if (clock.Days.empty() || clock.Days.back().Day != Today) {
    if (clock.Days.size() == TCoreStreamClock::DayHistory) clock.Days.erase(clock.Days.begin());
    clock.Days.push_back({clock.Tick, Today});
  }
}

void TCoreRuleItem::PreparePass(int32_t Budget) {
  ++FClock.Pass;
  FClock.PassBudget = Budget;
}

void TCoreRuleItem::RateChanged() {
  for (int32_t i = 0; i < FStreams.Count(); ++i) FStreams.ValueAt(i)->RateChanged();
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
    FEngine.Log(std::string("Token refill failed: ") + e.what(), TLogItemSeverity::isError);
  } catch (...) {
    FEngine.Log("Token refill failed", TLogItemSeverity::isError);
  }
}

void TCoreRuleList::RefillTokens(int32_t Millis) {
  const General::TDate today = General::Today();
  {
    TLockGuard<TCoreRuleList> guard(*this);
    for (const auto& rule : *this) rule->RefillTokens(Millis, today);
  }
  // Set outside the lock: the dequeue thread it wakes takes that lock at once.
  FNewTokensAdded.Set();
}

}  // namespace Core
