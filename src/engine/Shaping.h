#pragma once
// Token-bucket shaping. Every stream holds buckets of tokens (bytes) that fill every timer period
// from the rate in force (a stream takes the periods it missed when it is next touched: the token
// timer only counts them); a frame passes when its stream has tokens for it and spends
// them, or waits in its stream's queue (a TCoreRuleQueueItem each) until the dequeue thread finds
// tokens for it. Penalties and the wide throttle never touch the buckets: they give a frame a ratio
// that makes it cheaper or dearer in tokens.
//
// The operations themselves are members of TCoreRuleStreamItem, TCoreRuleItem and TCoreRuleList
// (declared with those classes, defined in Shaping.cpp). This header holds the arithmetic they are
// built on, as plain functions of numbers so that they can be checked on their own, and the queue
// limit. None of it allocates (beyond a queue's growth to its working size) or throws on any input:
// it runs for every frame, and for a stream touched after it missed periods.
//
// Buckets are signed 32-bit (a bucket may be in debt after a frame that cost more than it held).
// Every sum is formed in 64 bits and saturated back, so rates near the top of the 32-bit range
// neither wrap a bucket to the other sign nor overflow in the refill.

#include <cstdint>

#include "engine/Streams.h"

namespace Core {

// A whole Ethernet frame without its checksum: a bucket can always hold at least one.
constexpr int32_t MinTokenCap = 1514;
// Bytes each stream may release per direction in one pass of the dequeue thread.
constexpr int32_t DequeuePassBudget = 1514;
// Ratios at or below this (in absolute value) make a frame unaffordable; the packet thread drops it.
constexpr double ZeroRatio = 1e-12;

// The tokens a bucket of Rate bytes per second gains in a period of Millis milliseconds that starts
// TickTime milliseconds into the stream's current second. The amounts of the periods of one second
// add up to Rate exactly (the fractions of a byte are carried from period to period within the
// second instead of being cut off each time), so any rate, also one below 100 bytes per second,
// holds; with 10 ms periods and a rate that is a multiple of 100 each period gains Rate / 100.
// Any period length works, also one longer than a second. 0 for a rate that is not positive.
int32_t TokenAmount(int32_t Rate, int32_t TickTime, int32_t Millis);

// The tokens a bucket of Rate gains over Ticks periods of Millis that start TickTime milliseconds
// (0..999) into the stream's second, the tick time running on as the refill runs it (up to 1000,
// then from 0): the sum of TokenAmount over those periods, formed in a few steps however many they
// are, and saturated at TokenSumLimit (more than any bucket can take in).
constexpr int64_t TokenSumLimit = int64_t{1} << 40;
int64_t TokensOverTicks(int32_t Rate, int32_t TickTime, int32_t Millis, uint64_t Ticks);

// Runs TickTime (0..999) on by Ticks periods of Millis as the refill does (up to 1000, then back
// to 0) and returns how many times it reached 1000: the per-second rolls in those periods.
uint64_t AdvanceTickTime(int32_t& TickTime, int32_t Millis, uint64_t Ticks);

// Adds Tokens (the sum over at least one period) to a bucket of the rate, up to the rate's cap:
// what adding each period's share in turn gives, since no share is negative.
void AddBucketTokenSum(int32_t& Bucket, int32_t Rate, int64_t Tokens);

// The most a bucket of the rate holds: the rate, but never less than one whole frame.
inline int32_t TokenCap(int32_t Rate) { return Rate >= MinTokenCap ? Rate : MinTokenCap; }

// Adds Amount tokens to a bucket of the rate, up to the rate's cap; a bucket above the cap (the
// rate was lowered) drops to it. A rate that is not positive leaves the bucket as it is.
void AddBucketTokens(int32_t& Bucket, int32_t Rate, int32_t Amount);

// The rate of a combined bucket: the mean of both directions, truncated towards zero, formed
// without overflow.
int32_t CombinedRate(int32_t In, int32_t Out);

// The tokens a frame of Size bytes costs at Ratio: Size / Ratio truncated, at most INT32_MAX. A
// ratio that is not positive (or not a number) makes the frame cost INT32_MAX.
int32_t TokenCost(int32_t Size, double Ratio);

// Takes N tokens out of a bucket; the bucket may go into debt but stays at INT32_MIN or above.
void SpendTokens(int32_t& Bucket, int32_t N);

// Whether a frame of Size bytes at Ratio may pass on a bucket holding Tokens whose cap is Cap:
// when Tokens × Ratio covers Size, or when the bucket is full. The second case lets a frame through
// that costs more than the bucket can ever hold (a low rate with a strong penalty); it leaves the
// bucket in debt, so the long-run rate still holds, but no stream waits for ever. A ratio that is
// not positive never passes.
bool TokensSuffice(int32_t Tokens, int32_t Cap, int32_t Size, double Ratio);

// The penalty ratio of a connection from the three percentages (100 where a penalty does not
// apply): the largest over 100 when any of them is a bonus above 100, else the smallest over 100,
// so the most severe slowdown wins unless a bonus applies.
double PenaltyRatio(uint32_t TimePct, uint32_t SizePct, uint32_t ConnPct);

// Whether a wide throttle that triggered at tick Start (0 = never) still runs at tick Now. Tick
// arithmetic wraps like the tick does.
bool ThrottleRunning(uint32_t Start, uint32_t Now, uint32_t Duration);

// A frame's ratio under a running wide throttle of Reduction percent: a throttle of at most 100 %
// slows a frame that is not on a bonus down to the throttle's level at most; in every other case
// the larger of the two applies.
double ThrottledRatio(double Ratio, uint32_t Reduction);

// What a stream shaped at the rate needs of it: the buckets' rates and when a spending bucket is
// full. Combined: both directions spend from the combined bucket; Quota: the stream keeps minute
// rings.
TCoreRateProfile RateProfileOf(const Common::TRuleRateValue& Rate, bool Combined, bool Quota);

// Whether a queue holding Count frames may take one more under the MaxQueueSize setting: while it
// holds no more than MaxQueueSize frames, so a full queue holds MaxQueueSize + 1 and a limited
// stream can always queue one frame (a negative setting counts as 0).
inline bool QueueHasRoom(int32_t Count, int32_t MaxQueueSize) {
  return Count <= (MaxQueueSize > 0 ? MaxQueueSize : 0);
}

// Appends a copy of the frame to a stream's queue when the queue has room under the settings'
// MaxQueueSize (which the caller reads without the settings lock); false when the frame is to be
// dropped instead, also when the queue cannot grow for want of memory. The caller holds the
// rule-list lock.
bool QueueFrame(TCoreRuleQueue& Queue, const TCoreRuleQueueItem& Item, int32_t MaxQueueSize) noexcept;

}  // namespace Core
