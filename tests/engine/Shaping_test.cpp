/*
 * Checks the traffic shaper from its arithmetic up to a running timer, with expected values worked
 * out by hand or by a slower reference model. The first tests call the free functions for token
 * amounts, caps, costs, ratios and queue room. The stream tests then put one stream under a rule,
 * run 10 ms token periods by hand and move the engine's tick in explicit steps, so refill and
 * connection age advance independently. A stream brought up to date late is compared with a twin
 * refilled at each period. The last tests drive a whole rule list, first by direct refill calls
 * and then by its own timer, where waiting on the signal stands in for stepping.
 */
#include "engine/Shaping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/DPIGroups.h"
#include "engine/DPI.h"
#include "engine/Rules.h"
#include "core/Settings.h"
#include "core/Timer.h"
#include "support/FixedClock.h"
#include "support/FrameBuilder.h"
#include "support/NoMemory.h"
#include "support/Payloads.h"
#include "support/SteppedTimer.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TRuleRateType;
using TestSupport::Bytes;
using TestSupport::CategoryMask;
using TestSupport::DnsQuery;
using TestSupport::FrameBuilder;

namespace {

constexpr int32_t Int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t Int32Min = std::numeric_limits<int32_t>::min();

// Ticks of Millis over one second of the stream's clock, as the refill runs them.
int64_t SecondOfTicks(int32_t rate, int32_t millis) {
  int64_t total = 0;
  // The tick time passed in is the start of the period. The loop covers exactly one second when
  // millis divides 1000: 100 calls at 10 ms, 50 calls at 20 ms.
  for (int32_t t = 0; t < 1000; t += millis) total += TokenAmount(rate, t, millis);
  return total;
}

}  // namespace

// ---- bucket arithmetic ----

TEST(TokenArithmetic, AmountPerTick) {
  struct Case {
    int32_t rate, tickTime, millis, amount;
  };
  // An amount depends on where in the second the period starts, because whole bytes are paid out
  // of a running total. At 150 B/s the first 10 ms earn 1.5 bytes and pay 1; after 20 ms the total
  // is 3, so the second period pays 2. Zero and negative rates pay nothing.
  const Case cases[] = {
      {10000, 0, 10, 100},    {10000, 990, 10, 100}, {1000, 500, 10, 10},   {20000, 0, 10, 200},
      {0, 0, 10, 0},          {-1, 0, 10, 0},        {-2, 0, 10, 0},        {10000, 0, 0, 0},
      {150, 0, 10, 1},        {150, 10, 10, 2},  // the half byte of the first tick is paid by the second
      {50, 0, 10, 0},         {50, 10, 10, 1},       {10000, 0, 2000, 20000},  // a period longer than a second
      {Int32Max, 0, 10, Int32Max / 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TokenAmount(c.rate, c.tickTime, c.millis), c.amount)
        << c.rate << " B/s at " << c.tickTime << " ms for " << c.millis << " ms";
}

TEST(TokenArithmetic, EveryRateAddsUpToItselfOverOneSecond) {
  // Cutting every tick's fraction off would lose up to 100 bytes a second, and every byte of a
  // rate below 100 bytes a second.
  for (int32_t rate : {1, 50, 99, 150, 350, 1000, 12345, 125000, 1250000, 12500000, Int32Max}) {
    EXPECT_EQ(SecondOfTicks(rate, 10), rate) << rate;
    EXPECT_EQ(SecondOfTicks(rate, 20), rate) << rate;
  }
}

TEST(TokenArithmetic, TheSumOverManyPeriodsIsTheSumOfEachPeriod) {
  // What the refill of each period gives, added up one period at a time.
  const auto byPeriods = [](int32_t rate, int32_t tickTime, int32_t millis, uint64_t ticks, uint64_t& rolls) {
    // Reference model for the closed forms tested below: it pays a period at its starting tick
    // time, moves the clock, and counts a roll when the second is complete.
    int64_t sum = 0;
    rolls = 0;
    for (uint64_t i = 0; i < ticks; ++i) {
      sum += TokenAmount(rate, tickTime, millis);
      // Time beyond the full second is dropped, not carried over. At 15 ms, 66 periods reach 990
      // and the 67th would reach 1005, so it is cut to 1000 and the next second starts at 0. A
      // 2000 ms period therefore makes one roll, not two.
      tickTime = std::min(tickTime + std::max(millis, 0), 1000);
      if (tickTime >= 1000) {
        ++rolls;
        tickTime = 0;
      }
    }
    return std::pair{sum, tickTime};
  };
  for (int32_t rate : {1, 99, 150, 1000, 12345, 125000, Int32Max / 3, Int32Max, 0, -1})
    for (int32_t millis : {10, 15, 7, 333, 999, 1000, 2000, 0})
      for (int32_t tickTime : {0, 10, 990, 999})
        for (uint64_t ticks : {0, 1, 2, 66, 67, 100, 101, 1234}) {
          // Keeps start times that are multiples of the period, plus 999 as an odd one just before
          // the roll. For example, 990 with 10 ms stays and 10 with 15 ms is skipped. Testing
          // millis > 0 first also keeps the zero period away from the modulo.
          if (millis > 0 && tickTime % millis != 0 && tickTime != 999) continue;
          uint64_t rolls = 0;
          const auto [sum, after] = byPeriods(rate, tickTime, millis, ticks, rolls);
          // AdvanceTickTime moves the tick time it is given, so it works on a copy while
          // TokensOverTicks still sees the starting value.
          int32_t lazyTickTime = tickTime;
          SCOPED_TRACE(std::to_string(rate) + " B/s, " + std::to_string(ticks) + " x " + std::to_string(millis) +
                       " ms from " + std::to_string(tickTime));
          // The reference sum is unbounded, while TokensOverTicks stops at TokenSumLimit, so the
          // sum is clamped before comparing.
          EXPECT_EQ(TokensOverTicks(rate, tickTime, millis, ticks), std::min(sum, TokenSumLimit));
          EXPECT_EQ(AdvanceTickTime(lazyTickTime, millis, ticks), rolls);
          EXPECT_EQ(lazyTickTime, after);
        }
  // Years of periods neither overflow nor lose the bound.
  EXPECT_EQ(TokensOverTicks(Int32Max, 0, 10, uint64_t{1} << 60), TokenSumLimit);
  // A year of 10 ms periods is 3,153,600,000 ticks, too many for a 32-bit int, hence the ULL
  // factor. At 100 ticks a second they must give exactly 1,000 bytes for each of the year's
  // 31,536,000 seconds.
  EXPECT_EQ(TokensOverTicks(1000, 0, 10, 100ULL * 86400 * 365), 1000LL * 86400 * 365);
}

// The cap is the larger of the rate and 1,514 bytes, a full Ethernet frame without its checksum.
// Without that floor, a stream at 1,000 B/s could not save up enough for one full-size frame.
TEST(TokenArithmetic, CapIsTheRateButAtLeastOneFrame) {
  EXPECT_EQ(TokenCap(10000), 10000);
  EXPECT_EQ(TokenCap(1514), 1514);
  EXPECT_EQ(TokenCap(1513), 1514);
  EXPECT_EQ(TokenCap(1000), 1514);
  EXPECT_EQ(TokenCap(Int32Max), Int32Max);
}

TEST(TokenArithmetic, AddingStopsAtTheCap) {
  struct Case {
    int32_t bucket, rate, amount, expected;
  };
  const Case cases[] = {
      {0, 10000, 100, 100},
      {9950, 10000, 100, 10000},  // reaches the cap
      {10000, 10000, 100, 10000},
      {1500, 1000, 10, 1510},     // a low rate still fills up to one frame
      {1510, 1000, 10, 1514},
      {20000, 10000, 100, 10000},  // above the cap after the rate was lowered
      {-3000, 10000, 100, -2900},  // debt is paid off by the per-tick amount
      {5, 0, 100, 5},              // unlimited, blocked and suspended leave the bucket alone
      {5, -1, 100, 5},
      {-7, -2, 100, -7},
      {Int32Max - 10, Int32Max, Int32Max, Int32Max},  // no wrap to negative near the top
  };
  for (const Case& c : cases) {
    // AddBucketTokens changes the bucket in place; the copy keeps the starting value for the
    // failure message.
    int32_t bucket = c.bucket;
    AddBucketTokens(bucket, c.rate, c.amount);
    EXPECT_EQ(bucket, c.expected) << c.bucket << " + " << c.amount << " at " << c.rate;
  }
}

// The mean is cut to a whole number, so 3 and 4 give 3. Two rates near the top of the range have a
// sum that does not fit 32 bits, so the halving must not go through a 32-bit sum.
TEST(TokenArithmetic, CombinedRateIsTheMeanWithoutOverflow) {
  EXPECT_EQ(CombinedRate(20000, 10000), 15000);
  EXPECT_EQ(CombinedRate(3, 4), 3);
  EXPECT_EQ(CombinedRate(Int32Max, Int32Max), Int32Max);
  EXPECT_EQ(CombinedRate(Int32Max, Int32Max - 1), Int32Max - 1);
}

// The cost is size / ratio without its fraction: 1000 / 1.5 = 666.67 costs 666. A ratio that is
// zero, negative or not a number gives the largest cost instead of an undefined conversion to an
// integer.
TEST(TokenArithmetic, CostIsSizeOverRatioTruncatedAndBounded) {
  struct Case {
    int32_t size;
    double ratio;
    int32_t cost;
  };
  const Case cases[] = {
      {1514, 1.0, 1514},   {1000, 0.5, 2000},     {1000, 1.5, 666},
      {100, 0.3, 333},     {1514, 1e-9, Int32Max},  // beyond 32 bits
      {1514, 0.0, Int32Max}, {1514, -1.0, Int32Max}, {1514, std::nan(""), Int32Max},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenCost(c.size, c.ratio), c.cost) << c.size << " at " << c.ratio;
}

// Debt is allowed, as 1000 - 1514 = -514 shows, but the balance stops at the lowest 32-bit value.
// In the last step -5 - 2,147,483,647 lies 4 below that limit; a wrap would turn the deepest debt
// into a huge credit.
TEST(TokenArithmetic, SpendingMayGoIntoDebtButNeverWraps) {
  int32_t bucket = 1000;
  SpendTokens(bucket, 1514);
  EXPECT_EQ(bucket, -514);
  bucket = Int32Min + 10;
  SpendTokens(bucket, 1514);
  EXPECT_EQ(bucket, Int32Min);
  bucket = -5;
  SpendTokens(bucket, Int32Max);
  EXPECT_EQ(bucket, Int32Min);
}

// There are two ways to pass: the tokens cover the size at the given ratio (3028 × 0.5 = 1514), or
// the bucket is at its cap and can hold no more. The second must not rescue a ratio of zero or
// less, which blocks the frame even with a full bucket.
TEST(TokenArithmetic, TokensSufficeWhenTheyCoverTheFrameOrTheBucketIsFull) {
  struct Case {
    const char* what;
    int32_t tokens, cap, size;
    double ratio;
    bool passes;
  };
  const Case cases[] = {
      {"exact", 1514, 10000, 1514, 1.0, true},
      {"one short", 1513, 10000, 1514, 1.0, false},
      {"penalty makes it dearer", 2000, 10000, 1514, 0.5, false},
      {"penalty covered", 3028, 10000, 1514, 0.5, true},
      {"bonus makes it cheaper", 1000, 10000, 1500, 1.5, true},
      {"in debt", -1, 10000, 60, 1.0, false},
      // The frame costs 5047 tokens but the bucket holds at most 1514: it passes once full.
      {"dearer than the cap, bucket full", 1514, 1514, 1514, 0.3, true},
      {"dearer than the cap, bucket not yet full", 1513, 1514, 1514, 0.3, false},
      {"a zero ratio never passes", 1514, 1514, 60, 0.0, false},
      {"a negative ratio never passes", 1514, 1514, 60, -1.0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(TokensSuffice(c.tokens, c.cap, c.size, c.ratio), c.passes) << c.what;
}

// ---- ratios ----

TEST(PenaltyRatioRule, MostSevereSlowdownWinsUnlessABonusApplies) {
  struct Case {
    uint32_t time, size, conn;
    double ratio;
  };
  // The arguments are percentages. If one is above 100, the largest wins and the slowdowns are
  // ignored: 200, 25 and 150 give 2.0. Otherwise the smallest wins: 50, 25 and 100 give 0.25.
  const Case cases[] = {
      {100, 100, 100, 1.0}, {50, 100, 100, 0.5},  {50, 25, 100, 0.25},
      {50, 25, 150, 1.5},   {100, 100, 150, 1.5}, {200, 25, 150, 2.0},
      {0, 100, 100, 0.0},  // a reduction to 0 % blocks the connection
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(PenaltyRatio(c.time, c.size, c.conn), c.ratio) << c.time << "/" << c.size << "/" << c.conn;
}

TEST(WideThrottleRule, RunsForItsDurationFromTheLastTrigger) {
  EXPECT_FALSE(ThrottleRunning(0, 30, 60));  // never triggered
  // The window includes its first tick and excludes its end: a trigger at 100 with duration 60
  // covers 100 to 159.
  EXPECT_TRUE(ThrottleRunning(100, 100, 60));
  EXPECT_TRUE(ThrottleRunning(100, 159, 60));
  EXPECT_FALSE(ThrottleRunning(100, 160, 60));
  EXPECT_FALSE(ThrottleRunning(100, 100, 0));
  // Here the start lies one tick ahead of now. A plain unsigned subtraction would make the elapsed
  // time enormous and end the window at once, so this case has to count as just triggered.
  EXPECT_TRUE(ThrottleRunning(1, 0, 60));  // triggered at tick 0, kept as tick 1
  EXPECT_FALSE(ThrottleRunning(1, 0, 0));
  // Across the wrap of the tick.
  EXPECT_TRUE(ThrottleRunning(0xFFFFFFF0u, 10, 60));
  // 0xFFFFFFF0 is 16 ticks before the wrap, so at tick 10 the window is 26 ticks old and still
  // runs, while at tick 60 it is 76 ticks old and over.
  EXPECT_FALSE(ThrottleRunning(0xFFFFFFF0u, 60, 60));
}

// A ratio above 1 is left as it is. Otherwise a reduction above 100 % replaces the ratio, even a
// penalty of 0.5, and a lower reduction applies when it is slower than the ratio already found.
TEST(WideThrottleRule, SlowsButNeverCancelsABonus) {
  struct Case {
    double ratio;
    uint32_t reduction;
    double result;
  };
  const Case cases[] = {
      {1.0, 30, 0.3},  {0.5, 30, 0.3}, {0.2, 30, 0.2},  // the slower one wins
      {1.5, 30, 1.5},                                  // a penalty bonus stays
      {1.0, 150, 1.5}, {0.5, 150, 1.5},                // a throttle above 100 % is a bonus itself
      {1.0, 100, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(ThrottledRatio(c.ratio, c.reduction), c.result) << c.ratio << " at " << c.reduction << " %";
}

TEST(QueueLimit, AFullQueueHoldsOneMoreThanTheSetting) {
  EXPECT_TRUE(QueueHasRoom(0, 500));
  EXPECT_TRUE(QueueHasRoom(500, 500));  // the 501st frame is queued
  EXPECT_FALSE(QueueHasRoom(501, 500));  // the 502nd is dropped
  EXPECT_TRUE(QueueHasRoom(0, 0));
  EXPECT_FALSE(QueueHasRoom(1, 0));
  // A negative setting acts like 0, so there is still room for one frame.
  EXPECT_TRUE(QueueHasRoom(0, -5));
  EXPECT_FALSE(QueueHasRoom(1, -5));
}

// ---- streams ----

namespace {

struct TOffered {
  // Parsing happens in the constructor body, after both members exist, so it does not depend on
  // Frame being declared before Buffer.
  explicit TOffered(const Bytes& frame) : Buffer(TestSupport::ToBuffer(frame)) { ParseFrame(Frame, Buffer); }
  TParsedFrame Frame{};
  Platform::INTERMEDIATE_BUFFER Buffer;
};

// 1,460 payload bytes plus 20 of TCP, 20 of IPv4 and 14 of Ethernet header make a 1,514-byte
// frame, the size the stream tests charge for. The ratio travels with the queued item, so the
// price can be worked out when the frame leaves the queue.
TCoreRuleQueueItem QueuedFrame(double ratio) {
  TCoreRuleQueueItem item{};
  item.Buffer = TestSupport::ToBuffer(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(40000, 80).PayloadSize(1460).Build());
  item.Ratio = ratio;
  item.RuleID = 0;
  return item;
}

// A rule with one stream (the shared one) and an engine timer that moves only when stepped, so
// connection ages and the wide throttle's window are under the test's control. Token periods are
// run by hand, 10 ms each.
class StreamShapingTest : public testing::Test {
protected:
  void SetUp() override {
    auto stream = std::make_unique<TCoreRuleStreamItem>(General::TIPAddr{});
    stream->SetOwner(&Rule);
    // The rule takes ownership below. Moving the unique_ptr does not move the stream, so S stays
    // valid for as long as the rule keeps it.
    S = stream.get();
    Rule.Streams().Add(TCoreRuleStreamItem::SharedStreamKey(), std::move(stream));
  }

  // RateChanged comes last, when both directions and the Combined flag have their new values, so a
  // stream never works with a half-changed rate.
  void SetRate(int32_t in, int32_t out, bool combined = false) {
    Rule.RateValue().SetIn(in);
    Rule.RateValue().SetOut(out);
    Rule.SetCombined(combined);
    Rule.RateChanged();
  }
  void Periods(int count) {
    for (int i = 0; i < count; ++i) Rule.RefillTokens(10);
  }
  void StepTo(uint32_t tick) { Timer.StepTo(tick); }

  // The order of the members matters: Timer refers into Engine, so Engine must be built first, and
  // Rule with its streams is destroyed before the engine.
  TestSupport::TestEngine Engine{"pw-shaping", {.Inspection = true}};
  TestSupport::SteppedTimer& Timer = Engine.Timer();
  TCoreRuleItem Rule;
  TCoreRuleStreamItem* S = nullptr;
};

}  // namespace

TEST_F(StreamShapingTest, RefillGainsTheRateInSharesAndStopsAtTheCap) {
  struct Case {
    int32_t rate, perPeriod, cap;
  };
  for (const Case& c : {Case{10000, 100, 10000}, Case{1000, 10, 1514}, Case{125000, 1250, 125000}}) {
    SCOPED_TRACE(c.rate);
    SetRate(c.rate, c.rate * 2);
    // The same stream serves all three cases, so what the previous case left in the buckets is
    // cleared first.
    S->RecvBucket() = 0;
    S->SendBucket() = 0;
    Periods(1);
    EXPECT_EQ(S->GetRecvTokens(), c.perPeriod);
    EXPECT_EQ(S->GetSendTokens(), 2 * c.perPeriod);
    // Enough periods to fill the bucket from empty and ten more to run into the cap. At 1,000 B/s
    // that is 151 + 10 periods, which would bring 1,610 bytes into a bucket that holds 1,514.
    Periods(c.cap / c.perPeriod + 10);
    EXPECT_EQ(S->GetRecvTokens(), c.cap);
    EXPECT_EQ(S->CombinedBucket(), 0);  // not a Combined rule
  }
}

TEST_F(StreamShapingTest, CombinedBucketIsSharedByBothDirections) {
  SetRate(20000, 10000, true);
  Periods(1);
  // The shared bucket fills at the mean of both rates: (20000 + 10000) / 2 = 15,000 B/s, or 150
  // per 10 ms.
  EXPECT_EQ(S->CombinedBucket(), 150);
  EXPECT_EQ(S->GetRecvTokens(), 150);
  EXPECT_EQ(S->GetSendTokens(), 150);
  Periods(9);
  // After ten periods the shared bucket holds 1,500. Sending takes 1,000 and leaves 500 for
  // receiving; receiving 700 then puts both directions at -200.
  S->ConsumeSendTokens(1000);
  EXPECT_EQ(S->GetRecvTokens(), 500);
  S->ConsumeRecvTokens(700);
  EXPECT_EQ(S->GetSendTokens(), -200);
  // The directions' own buckets are filled all the same but not spent from.
  EXPECT_EQ(S->RecvBucket(), 2000);
  EXPECT_EQ(S->SendBucket(), 1000);
  // Refused although RecvBucket holds 2,000: under a Combined rule the shared balance of -200
  // decides.
  EXPECT_FALSE(S->HasRecvTokensFor(100, 1.0));
}

TEST_F(StreamShapingTest, ABucketInDebtRecoversByThePerPeriodAmount) {
  SetRate(10000, 10000);
  Periods(10);
  ASSERT_EQ(S->GetRecvTokens(), 1000);
  ASSERT_TRUE(S->HasRecvTokensFor(1000, 1.0));
  // The charge is 1000 / 0.25 = 4,000 against a balance of 1,000. The resulting debt of 3,000
  // takes 30 periods of 100 to clear, and until then even a 60-byte frame has to wait.
  S->ConsumeRecvTokens(TokenCost(1000, 0.25));  // a penalised frame costs 4000
  EXPECT_EQ(S->GetRecvTokens(), -3000);
  EXPECT_FALSE(S->HasRecvTokensFor(60, 1.0));
  Periods(30);
  EXPECT_EQ(S->GetRecvTokens(), 0);
  Periods(1);
  EXPECT_EQ(S->GetRecvTokens(), 100);
}

TEST_F(StreamShapingTest, SpecialRatesLeaveTheBucketsAlone) {
  struct Case {
    const char* what;
    TRuleRateType type;
    int32_t ruleRate, streamRate;
    bool refills;
  };
  const Case cases[] = {
      {"unlimited", TRuleRateType::rtValue, 0, 10000, false},
      {"blocked", TRuleRateType::rtValue, -1, 10000, false},
      {"suspended", TRuleRateType::rtValue, -2, 10000, false},
      {"limited", TRuleRateType::rtValue, 10000, 0, true},
      // A quota rule shapes at the stream's own rate, whatever the rule's is.
      {"quota stream unlimited", TRuleRateType::rtQuota, 10000, 0, false},
      {"quota stream suspended", TRuleRateType::rtQuota, 10000, -2, false},
      {"quota stream limited", TRuleRateType::rtQuota, 0, 10000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rule.SetRateType(c.type);
    // Combined is on so that a single run shows both kinds of bucket: the direction buckets, which
    // are filled but not spent from, and the shared one, which is filled and spent from.
    SetRate(c.ruleRate, c.ruleRate, true);
    S->RateValue().SetIn(c.streamRate);
    S->RateValue().SetOut(c.streamRate);
    S->RateChanged();
    S->RecvBucket() = S->SendBucket() = S->CombinedBucket() = 5;
    Periods(3);
    S->ConsumeRecvTokens(1);
    S->ConsumeSendTokens(1);
    if (c.refills) {
      // Three periods of 100 on top of 5 give 305. The shared bucket gets the same 300 and loses
      // one token to each of the two spends, hence 303.
      EXPECT_EQ(S->RecvBucket(), 305);
      EXPECT_EQ(S->CombinedBucket(), 303);
    } else {
      // Spending is skipped along with refilling. If it were not, the shared bucket would stand at
      // 3, and a stream would build up debt while no limit applies to it.
      EXPECT_EQ(S->RecvBucket(), 5);
      EXPECT_EQ(S->SendBucket(), 5);
      EXPECT_EQ(S->CombinedBucket(), 5);
    }
  }
}

TEST_F(StreamShapingTest, AFrameDearerThanTheBucketCanHoldPassesOnceTheBucketIsFull) {
  // 1,000 bytes a second caps the bucket at 1,514; a full-size frame at ratio 0.3 costs 5,046. Were
  // a frame to wait for tokens × ratio ≥ size, this stream would never send again.
  SetRate(1000, 1000);
  const double ratio = 0.3;
  const int32_t cost = TokenCost(1514, ratio);
  ASSERT_EQ(cost, 5046);
  // More frames than the run can send: 200,000 tokens pay for about 40 frames at 5,046 each, so
  // the queue does not run dry and distort the long-run rate.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(QueueFrame(S->RecvQueue(), QueuedFrame(ratio), Engine->Settings().MaxQueueSize()));

  int passed = 0, firstPass = 0;
  const int periods = 20000;  // 200 s
  for (int period = 1; period <= periods; ++period) {
    Periods(1);
    // The check is repeated after each frame because each one spends tokens. Empty must be tested
    // before Front, which needs a frame to look at.
    while (!S->RecvQueue().Empty() && S->HasRecvTokensFor(1514, S->RecvQueue().Front().Ratio)) {
      S->RecvQueue().Pop();
      S->ConsumeRecvTokens(cost);
      if (passed++ == 0) firstPass = period;
    }
  }
  // At 10 tokens a period, 151 periods give 1,510 and the 152nd reaches the cap of 1,514. Paying
  // 5,046 leaves -3,532, so each later frame waits another 505 periods.
  EXPECT_EQ(firstPass, 152);  // the first period at which the bucket is full
  // The long-run rate still holds: the tokens spent are the tokens the rate gave, give or take the
  // bucket's content and one frame.
  const int64_t given = 1000LL * periods / 100;
  EXPECT_LE(std::llabs(static_cast<int64_t>(passed) * cost - given), cost + 1514);
  // A frame leaves no earlier than with a full bucket here, so the deepest balance is 1514 - 5046
  // = -3,532.
  EXPECT_GE(S->GetRecvTokens(), -cost);
}

TEST_F(StreamShapingTest, SamplesRollAfterEachSecondOfPeriods) {
  SetRate(10000, 10000);
  S->CountRecv(500);
  Periods(99);
  EXPECT_EQ(S->CoreRecvSamples().RollCount(), 0);
  Periods(1);
  EXPECT_EQ(S->CoreRecvSamples().RollCount(), 1);  // the first roll takes the baseline
  EXPECT_EQ(S->TickTime(), 0);
  S->CountRecv(700);
  S->CountSend(300);
  Periods(100);
  EXPECT_EQ(S->CoreRecvSamples().RollCount(), 2);
  // A sample is what was counted since the previous roll: 700, not the running total of 1,200.
  EXPECT_EQ(S->CoreRecvSamples().Samples().back(), 700);
  EXPECT_EQ(S->CoreSendSamples().Samples().back(), 300);
  // Streams of unlimited rules roll all the same.
  SetRate(0, 0);
  Periods(100);
  EXPECT_EQ(S->CoreRecvSamples().RollCount(), 3);
  // Nothing was counted during this second, so the roll adds a zero sample.
  EXPECT_EQ(S->CoreRecvSamples().Samples().back(), 0);
}

// ---- the catch-up from missed periods ----

namespace {

// What happens to a stream between and at its touches.
struct TLazyStep {
  enum TKind { Periods, Millis, Spend, Count, Rate, Day } Kind;
  // What A and B hold depends on the kind: the number of periods, the period's length in ms,
  // receive and send bytes, or the in and out rates. Combined matters to a Rate step alone, and a
  // Day step uses none of them.
  int64_t A = 0, B = 0;
  bool Combined = false;
};

TLazyStep Periods(int64_t n) { return {TLazyStep::Periods, n}; }
TLazyStep PeriodLength(int64_t millis) { return {TLazyStep::Millis, millis}; }
TLazyStep Spend(int64_t recv, int64_t send) { return {TLazyStep::Spend, recv, send}; }
TLazyStep Count(int64_t recv, int64_t send) { return {TLazyStep::Count, recv, send}; }
TLazyStep Rate(int64_t in, int64_t out, bool combined = false) { return {TLazyStep::Rate, in, out, combined}; }
TLazyStep NextDay() { return {TLazyStep::Day}; }

// One stream refilled period by period (its rule's clock never runs) beside one whose rule's clock
// runs and which is touched only by the steps.
class TLazyPair {
public:
  TLazyPair() {
    for (TCoreRuleItem* rule : {&FEagerRule, &FLazyRule}) {
      auto stream = std::make_unique<TCoreRuleStreamItem>(General::TIPAddr{});
      stream->SetOwner(rule);
      rule->Streams().Add(TCoreRuleStreamItem::SharedStreamKey(), std::move(stream));
    }
  }
  TCoreRuleStreamItem& Eager() { return *FEagerRule.Streams().ValueAt(0); }
  TCoreRuleStreamItem& Lazy() { return *FLazyRule.Streams().ValueAt(0); }

  void Run(const TLazyStep& step) {
    switch (step.Kind) {
      case TLazyStep::Periods:
        for (int64_t i = 0; i < step.A; ++i) {
          // The eager stream is refilled directly, passing its rule by. The lazy side is told
          // about the same period through its rule, which lets its stream fall behind until
          // something touches it.
          Eager().RefillTokens(FMillis);
          FLazyRule.RefillTokens(FMillis);
        }
        break;
      case TLazyStep::Millis:
        FMillis = static_cast<int32_t>(step.A);
        break;
      case TLazyStep::Spend:
        for (TCoreRuleStreamItem* s : {&Eager(), &Lazy()}) {
          // A spend reaches a lazy stream that may be many periods behind. Those periods have to
          // be settled first: with the cap in play, spending before the refill and after it give
          // different balances.
          s->ConsumeRecvTokens(static_cast<int32_t>(step.A));
          s->ConsumeSendTokens(static_cast<int32_t>(step.B));
        }
        break;
      case TLazyStep::Count:
        for (TCoreRuleStreamItem* s : {&Eager(), &Lazy()}) {
          if (step.A != 0) s->CountRecv(static_cast<uint32_t>(step.A));
          if (step.B != 0) s->CountSend(static_cast<uint32_t>(step.B));
        }
        break;
      case TLazyStep::Rate:
        for (TCoreRuleItem* rule : {&FEagerRule, &FLazyRule}) {
          rule->RateValue().SetIn(static_cast<int32_t>(step.A));
          rule->RateValue().SetOut(static_cast<int32_t>(step.B));
          // A new rate must not reach back over missed periods. Those before RateChanged are still
          // due at the old rate, as the eager twin has already been paid.
          rule->SetCombined(step.Combined);
          rule->RateChanged();
        }
        break;
      case TLazyStep::Day:
        FClock.Value += 1;
        break;
    }
  }

private:
  // One clock serves both rules, so a Day step moves the date for both twins at once. It is
  // declared first and thus outlives the rules.
  TestSupport::FixedClock FClock;
  TCoreRuleItem FEagerRule;
  TCoreRuleItem FLazyRule;
  // Stays in force until the next period-length step, so a case can change it halfway.
  int32_t FMillis = 10;
};

}  // namespace

TEST(LazyRefill, AStreamCaughtUpFromMissedPeriodsEndsAsOneRefilledEveryPeriod) {
  struct Case {
    const char* what;
    std::vector<TLazyStep> steps;
  };
  // Two cases traced. Combined: 33 periods of 150 give 4,950, spends of 3,000 and 2,000 leave -50,
  // 1,000 periods refill to the cap of 15,000, spends of 15,000 and 1 leave -1, and 7 periods end
  // at 1,049. With 15 ms periods, 1,000 of them make 14 rolls of 67 and leave 62 periods, a tick
  // time of 930.
  const Case cases[] = {
      {"idle for many seconds", {Rate(10000, 20000), Periods(1234)}},
      {"a bucket in debt pays it off over a long gap", {Rate(10000, 10000), Periods(50), Spend(5000, 1), Periods(777)}},
      {"a rate below 100 bytes a second carries its fractions", {Rate(150, 99), Periods(37), Spend(1, 1), Periods(263)}},
      {"a lowered rate drops the bucket to its new cap",
       {Rate(100000, 100000), Periods(150), Rate(2000, 1000), Periods(3), Spend(100, 100), Periods(1)}},
      {"blocked, unlimited and suspended leave the buckets alone mid-way",
       {Rate(10000, 10000), Periods(20), Rate(-1, -1), Periods(30), Spend(5, 5), Rate(0, 0), Periods(10),
        Rate(-2, 7), Periods(3), Rate(20000, 30000, true), Periods(3)}},
      {"a raised rate applies from its tick", {Rate(1000, 2000), Periods(10), Rate(50000, 40000), Periods(10)}},
      {"a combined bucket with unequal directions",
       {Rate(20000, 10000, true), Periods(33), Spend(3000, 2000), Periods(1000), Spend(15000, 1), Periods(7)}},
      {"frames dearer than their size (penalties) drive the bucket deep",
       {Rate(1000, 1000), Periods(152), Spend(TokenCost(1514, 0.3), 0), Spend(TokenCost(1514, 0.3), 0), Periods(999)}},
      {"rates near the top of the range", {Rate(Int32Max, Int32Max - 1, true), Periods(250), Spend(Int32Max, 1), Periods(3)}},
      {"counted seconds roll as they did",
       {Rate(10000, 10000), Count(500, 0), Periods(99), Count(700, 30), Periods(1), Periods(250), Count(1, 0),
        Periods(3000), Count(5, 5), Periods(150)}},
      {"a period of 15 ms: 67 make a second", {PeriodLength(15), Rate(12345, 5000), Count(10, 10), Periods(1000)}},
      {"a period longer than a second", {PeriodLength(2000), Rate(125000, 1000), Periods(5), Spend(1, 1), Periods(2)}},
      {"the period's length changes mid-way",
       {Rate(12345, 6789), Periods(55), PeriodLength(20), Count(1, 1), Periods(77), PeriodLength(10), Periods(13)}},
      // The roll that finds traffic in two seconds in a row runs on time, not when the stream is
      // next touched a day later.
      {"LastActive is the day of the roll", {Count(100, 0), Periods(100), Count(1, 0), Periods(100), NextDay(), Periods(500)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new pair, so neither balances nor samples carry over.
    TLazyPair pair;
    for (const TLazyStep& step : c.steps) pair.Run(step);
    TCoreRuleStreamItem& eager = pair.Eager();
    TCoreRuleStreamItem& lazy = pair.Lazy();
    // Every case ends with periods, so the lazy stream is still behind when these reads begin, and
    // they must return caught-up values. The eager twin supplies the expected values, so the cases
    // need no hand-computed results.
    EXPECT_EQ(lazy.RecvBucket(), eager.RecvBucket());
    EXPECT_EQ(lazy.SendBucket(), eager.SendBucket());
    EXPECT_EQ(lazy.CombinedBucket(), eager.CombinedBucket());
    EXPECT_EQ(lazy.TickTime(), eager.TickTime());
    // Comparing the sample text covers the sampled history, so a roll credited to the wrong second
    // shows up even when the totals agree.
    EXPECT_EQ(lazy.CoreRecvSamples().AsString(), eager.CoreRecvSamples().AsString());
    EXPECT_EQ(lazy.CoreSendSamples().AsString(), eager.CoreSendSamples().AsString());
    EXPECT_EQ(lazy.CoreRecvSamples().RollCount(), eager.CoreRecvSamples().RollCount());
    EXPECT_EQ(lazy.CoreSendSamples().RunningTotal(), eager.CoreSendSamples().RunningTotal());
    EXPECT_EQ(lazy.LastActive(), eager.LastActive());
  }
}

TEST(LazyRefill, AStreamLeavesItsRulesSetsWhenFreedOrMoved) {
  TCoreRuleItem rule, other;
  std::vector<TCoreRuleStreamItem*> streams;
  for (uint32_t i = 1; i <= 3; ++i) {
    General::TIPAddr addr{};
    addr.Ver = General::TAddrType::atIPv4;
    addr.V4Addr = i;
    auto stream = std::make_unique<TCoreRuleStreamItem>(addr);
    stream->SetOwner(&rule);
    // The raw pointer is taken before ownership moves to the rule. It may be used as long as the
    // stream lives, which for the first one ends at Remove.
    streams.push_back(stream.get());
    rule.Streams().Add(stream->GetHash(), std::move(stream));
  }
  TCoreStreamClock& clock = rule.StreamClock();
  EXPECT_EQ(clock.Flushing.Size(), 3u) << "no row yet: listed for the next flush";
  TCoreRuleQueueItem frame{};
  const int32_t maxQueueSize = TCoreSettings().MaxQueueSize();  // the default
  ASSERT_TRUE(streams[0]->QueueRecvFrame(frame, maxQueueSize));
  ASSERT_TRUE(streams[1]->QueueSendFrame(frame, maxQueueSize));
  EXPECT_EQ(clock.Queued.Size(), 2u);

  // Removing the stream frees it with a frame still queued, so it has to leave both sets: Flushing
  // goes from 3 to 2 and Queued from 2 to 1. A leftover entry would point at freed memory.
  rule.Streams().Remove(streams[0]->GetHash());
  EXPECT_EQ(clock.Flushing.Size(), 2u);
  EXPECT_EQ(clock.Queued.Size(), 1u);
  std::unique_ptr<TCoreRuleStreamItem> moved = rule.Streams().Extract(streams[1]->GetHash());
  // Extract hands the stream over alive, and SetOwner carries its set memberships from the old
  // rule's clock to the new one. The old rule keeps just the third stream, which has no queued
  // frame.
  moved->SetOwner(&other);
  EXPECT_EQ(clock.Flushing.Size(), 1u);
  EXPECT_EQ(clock.Queued.Size(), 0u);
  EXPECT_EQ(other.StreamClock().Queued.Size(), 1u) << "its queued frame goes with it";
  moved.reset();
  // The stream is freed while it belongs to the second rule but is not in that rule's Streams, so
  // leaving the sets depends on the owner, not on the container.
  EXPECT_EQ(other.StreamClock().Flushing.Size(), 0u);
  std::vector<TCoreRuleStreamItem*> visited;
  rule.VisitQueuedStreams([&](TCoreRuleStreamItem& s) { visited.push_back(&s); });
  EXPECT_TRUE(visited.empty());
}

TEST_F(StreamShapingTest, TheDequeuePassVisitsOnlyStreamsWithQueuedFrames) {
  auto second = std::make_unique<TCoreRuleStreamItem>(General::TIPAddr::Create("10.0.0.9"));
  second->SetOwner(&Rule);
  TCoreRuleStreamItem* idle = second.get();
  Rule.Streams().Add(idle->GetHash(), std::move(second));
  // Collects into a new list on each call, so a result shows one pass and nothing from earlier
  // ones.
  const auto visited = [&] {
    std::vector<TCoreRuleStreamItem*> streams;
    Rule.VisitQueuedStreams([&](TCoreRuleStreamItem& s) { streams.push_back(&s); });
    return streams;
  };
  EXPECT_TRUE(visited().empty());
  ASSERT_TRUE(S->QueueRecvFrame(QueuedFrame(1.0), Engine->Settings().MaxQueueSize()));
  ASSERT_TRUE(S->QueueSendFrame(QueuedFrame(1.0), Engine->Settings().MaxQueueSize()));
  // The stream has a frame in each direction yet appears once; membership is per stream, not per
  // queue.
  EXPECT_EQ(visited(), std::vector<TCoreRuleStreamItem*>{S});
  S->RecvQueue().Pop();
  EXPECT_EQ(visited(), std::vector<TCoreRuleStreamItem*>{S}) << "a frame still waits to be sent";
  S->SendQueue().Pop();
  EXPECT_TRUE(visited().empty());
  EXPECT_EQ(Rule.StreamClock().Queued.Size(), 0u);
}

namespace {

// A TCP connection of the stream's host from the client port to 10.0.0.2:80, as the host sends it
// or, reversed, receives it.
TParsedFrame Connection(uint16_t clientPort, bool reversed = false) {
  // Reversing swaps addresses and ports together, so both forms describe the two directions of one
  // connection.
  const Bytes frame = reversed ? FrameBuilder().IPv4("10.0.0.2", "10.0.0.1").Tcp(80, clientPort).Build()
                               : FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(clientPort, 80).Build();
  return TOffered(frame).Frame;
}

}  // namespace

TEST_F(StreamShapingTest, PenaltiesByConnectionAgeSizeAndCount) {
  EXPECT_FALSE(S->HasPenalties());
  // The starting value of 0 shows that the call writes the ratio itself: without penalties it has
  // to come back as 1.
  double ratio = 0;
  S->GetPenaltyRatio(100, Connection(1), Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 1.0);

  Common::TRulePenalty time, size, conn;
  time.SetEnabled(true);
  time.SetThreshold(60);
  time.SetReduction(50);
  Rule.SetTimePenalty(time);
  EXPECT_TRUE(S->HasPenalties());

  StepTo(1000);
  // A connection's age counts from its first frame seen here, so this one is 60 s old at tick 1060
  // and passes the threshold at 1061.
  S->GetPenaltyRatio(1000, Connection(7), Engine->Tick(), ratio);  // the connection starts now
  EXPECT_EQ(ratio, 1.0);
  StepTo(1060);
  S->GetPenaltyRatio(1000, Connection(7, true), Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 1.0) << "60 s old is not older than 60 s";
  StepTo(1061);
  S->GetPenaltyRatio(1000, Connection(7), Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 0.5);
  S->GetPenaltyRatio(1000, Connection(8), Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 1.0) << "another connection has its own age";

  size.SetEnabled(true);
  size.SetThreshold(10);  // MiB
  size.SetReduction(25);
  Rule.SetSizePenalty(size);
  // The size limit is exclusive as well. The connection's three earlier frames of 1,000 bytes, one
  // of them in the other direction, bring it to exactly 10 MiB here, so the age penalty of 0.5
  // still decides; one more byte exceeds the limit.
  const uint32_t tenMiB = 10 * 1048576;
  S->GetPenaltyRatio(tenMiB - 3000, Connection(7, true), Engine->Tick(), ratio);  // 3,000 bytes counted before: now exactly 10 MiB
  EXPECT_EQ(ratio, 0.5);
  S->GetPenaltyRatio(1, Connection(7), Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 0.25) << "the size penalty is the more severe";

  conn.SetEnabled(true);
  conn.SetThreshold(8);
  conn.SetReduction(150);
  Rule.SetConnPenalty(conn);
  // Ports 1, 7 and 8 and these five: 8 connections.
  for (uint16_t port = 100; port < 105; ++port) S->GetPenaltyRatio(60, Connection(port), Engine->Tick(), ratio);
  // Eight connections do not exceed a threshold of 8. Port 1 is among them, so connections are
  // counted even from before a penalty was set.
  S->GetPenaltyRatio(60, Connection(7), Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 0.25);
  S->GetPenaltyRatio(60, Connection(200), Engine->Tick(), ratio);  // the 9th
  EXPECT_EQ(ratio, 1.5);
  S->GetPenaltyRatio(60, Connection(7), Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 1.5) << "a bonus wins over the slowdowns";
}

TEST_F(StreamShapingTest, ConnectionsWithCollidingKeysArePenalisedApart) {
  // Client port 7 to port 80 and client port 47 to port 40 between the same hosts, and the same
  // ports over UDP: one key, three connections.
  const TParsedFrame old = Connection(7);
  // The port pairs 7 and 80, and 47 and 40, both add up to 87. The asserts below confirm the
  // collision, without which the rest would prove nothing.
  const TParsedFrame fresh = TOffered(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(47, 40).Build()).Frame;
  const TParsedFrame udp = TOffered(FrameBuilder().IPv4("10.0.0.2", "10.0.0.1").Udp(80, 7).Build()).Frame;
  ASSERT_EQ(ConnectionKey(old), ConnectionKey(fresh));
  ASSERT_EQ(ConnectionKey(old), ConnectionKey(udp));

  Common::TRulePenalty time, size, conn;
  time.SetEnabled(true);
  time.SetThreshold(60);
  time.SetReduction(50);
  Rule.SetTimePenalty(time);
  size.SetEnabled(true);
  size.SetThreshold(1);  // MiB
  size.SetReduction(25);
  Rule.SetSizePenalty(size);
  // Prepared here but given to the rule further down, so that the first answers depend on age and
  // size alone.
  conn.SetEnabled(true);
  conn.SetThreshold(2);
  conn.SetReduction(150);

  double ratio = 0;
  StepTo(100);
  // One byte over 1 MiB, so the older connection exceeds the size limit at once.
  S->GetPenaltyRatio(1048577, old, Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 0.25);
  // The older connection is now 61 s old and past the age limit, while the two new ones start at
  // age 0. Sharing an entry by key would give them its 0.25.
  StepTo(161);
  S->GetPenaltyRatio(100, fresh, Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 1.0) << "neither the age nor the bytes of the older connection";
  S->GetPenaltyRatio(100, udp, Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 1.0);
  S->GetPenaltyRatio(100, Connection(7, true), Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 0.25) << "the older connection's own answer, also for its other direction";

  Rule.SetConnPenalty(conn);
  S->GetPenaltyRatio(100, fresh, Engine->Tick(), ratio);
  EXPECT_EQ(ratio, 1.5) << "three connections, not one";
  EXPECT_EQ(S->ConnTrack().Count(), 3);
}

TEST_F(StreamShapingTest, WideThrottleRunsFromTheLastMatchingFrame) {
  TDPIEngine::TProtocolSet all;
  all.set();
  // The throttle is triggered by what the inspection recognises in a frame, so the protocols are
  // switched on first.
  Engine->DPI()->SetEnabledProtocols(all);
  EXPECT_FALSE(S->HasWideThrottle());
  Common::TWideThrottle throttle;
  throttle.SetDPIMask(CategoryMask("Net Management"));
  throttle.SetReduction(30);
  throttle.SetDuration(60);
  Rule.SetWideThrottle(throttle);
  ASSERT_TRUE(S->HasWideThrottle());

  const TOffered dns(
      FrameBuilder().IPv4("10.0.0.1", "10.0.0.53").Udp(50000, 53).Payload(DnsQuery("example.org", 0x1234)).Build());
  const TOffered other(FrameBuilder().IPv4("10.0.0.1", "10.0.0.2").Tcp(40000, 443, 0x02).Build());
  // The ratio is passed by value, so each call starts from the given number and not from the last
  // result. Ticks are passed in rising order.
  auto ratioAt = [&](uint32_t tick, const TOffered& f, double ratio) {
    StepTo(tick);
    S->ApplyWideThrottle(Engine.Thread(), f.Frame, f.Buffer, ratio);
    return ratio;
  };

  EXPECT_EQ(ratioAt(50, other, 1.0), 1.0);
  // The matching frame is itself slowed, not just those after it.
  EXPECT_EQ(ratioAt(100, dns, 1.0), 0.3);
  EXPECT_EQ(S->ThrottleStart(), 100u);
  EXPECT_EQ(ratioAt(159, other, 1.0), 0.3);
  EXPECT_EQ(ratioAt(159, other, 0.2), 0.2) << "a stronger penalty stays";
  EXPECT_EQ(ratioAt(159, other, 1.5), 1.5) << "a bonus stays";
  EXPECT_EQ(ratioAt(160, other, 1.0), 1.0);
  // A later matching frame restarts the window.
  EXPECT_EQ(ratioAt(200, dns, 1.0), 0.3);
  EXPECT_EQ(ratioAt(250, dns, 1.0), 0.3);
  // Measured from the frame at 250, tick 309 is 59 s later and still inside the window; counted
  // from the one at 200, it would have closed at 260.
  EXPECT_EQ(ratioAt(309, other, 1.0), 0.3);
  EXPECT_EQ(ratioAt(310, other, 1.0), 1.0);
}

TEST(StreamShaping, AThrottleTriggeredInTheFirstSecondStillRuns) {
  // Without an engine timer the tick is 0, the value that means "never triggered".
  TestSupport::TestEngine Engine{"pw-shaping", {.Inspection = true, .Timer = false}};
  TDPIEngine::TProtocolSet all;
  all.set();
  Engine->DPI()->SetEnabledProtocols(all);
  TCoreRuleItem rule;
  Common::TWideThrottle throttle;
  throttle.SetDPIMask(CategoryMask("Net Management"));
  throttle.SetReduction(30);
  throttle.SetDuration(60);
  rule.SetWideThrottle(throttle);
  // This stream is not in the rule's Streams and is tied to it by SetOwner alone. Declared after
  // the rule, it is destroyed first and can still leave its owner's sets.
  TCoreRuleStreamItem stream{General::TIPAddr{}};
  stream.SetOwner(&rule);
  const TOffered dns(
      FrameBuilder().IPv4("10.0.0.7", "10.0.0.53").Udp(50007, 53).Payload(DnsQuery("example.com", 0x1234)).Build());
  double ratio = 1.0;
  stream.ApplyWideThrottle(Engine.Thread(), dns.Frame, dns.Buffer, ratio);
  // The same frame triggers the throttle and is slowed, although the current tick is 0. Storing
  // that 0 as the start would read as no trigger at all.
  EXPECT_EQ(ratio, 0.3);
}

TEST_F(StreamShapingTest, QueueTakesOneFrameMoreThanMaxQueueSize) {
  TCoreSettings& settings = Engine->Settings();
  const int32_t saved = settings.MaxQueueSize();
  settings.SetMaxQueueSize(500);
  for (int i = 1; i <= 501; ++i) ASSERT_TRUE(QueueFrame(S->SendQueue(), QueuedFrame(1.0), settings.MaxQueueSize())) << "frame " << i;
  EXPECT_FALSE(QueueFrame(S->SendQueue(), QueuedFrame(1.0), settings.MaxQueueSize()));
  EXPECT_EQ(S->SendQueue().Count(), 501);
  EXPECT_EQ(S->RecvQueue().Count(), 0) << "each direction has its own queue";

  settings.SetMaxQueueSize(0);
  // With a setting of 0, the queue still takes its one frame and refuses the second.
  EXPECT_TRUE(QueueFrame(S->RecvQueue(), QueuedFrame(1.0), settings.MaxQueueSize()));
  EXPECT_FALSE(QueueFrame(S->RecvQueue(), QueuedFrame(1.0), settings.MaxQueueSize()));
  settings.SetMaxQueueSize(saved);
}

// Queueing a frame never raises: a queue that cannot grow drops the frame as a full one would.
TEST_F(StreamShapingTest, AQueueThatCannotGrowDropsTheFrame) {
  if (!TestSupport::AllocationsCanFail) GTEST_SKIP() << "allocations cannot be made to fail in this build";
  // Built beforehand because making the frame allocates memory, which would fail inside the block
  // below.
  const TCoreRuleQueueItem queued = QueuedFrame(1.0);
  {
    TestSupport::TNoMemory none;  // the queue's first frame makes it grow
    EXPECT_FALSE(QueueFrame(S->SendQueue(), queued, 10));
  }
  EXPECT_EQ(S->SendQueue().Count(), 0);
  // Memory is available again once the block has ended, and the failed attempt has left the queue
  // able to take the same frame.
  EXPECT_TRUE(QueueFrame(S->SendQueue(), queued, 10));
}

TEST_F(StreamShapingTest, PassBudgetsArePreparedForEveryStreamAndSpent) {
  auto second = std::make_unique<TCoreRuleStreamItem>(General::TIPAddr::Create("10.0.0.9"));
  second->SetOwner(&Rule);
  TCoreRuleStreamItem* other = second.get();
  Rule.Streams().Add(other->GetHash(), std::move(second));

  // Gives each stream its own budget for each direction, 1,514 bytes here.
  Rule.PreparePass(DequeuePassBudget);
  for (TCoreRuleStreamItem* stream : {S, other}) {
    EXPECT_EQ(stream->GetRecvPassBudget(), 1514);
    EXPECT_EQ(stream->GetSendPassBudget(), 1514);
  }
  S->SpendRecvPassBudget(1000);
  // A budget may be overdrawn: 1514 - 2000 = -486. The huge spend below would go past the 32-bit
  // range and stops at its lowest value instead of wrapping to a large positive budget.
  S->SpendSendPassBudget(2000);
  EXPECT_EQ(S->GetRecvPassBudget(), 514);
  EXPECT_EQ(S->GetSendPassBudget(), -486);
  S->SpendSendPassBudget(Int32Max);
  EXPECT_EQ(S->GetSendPassBudget(), Int32Min);
  EXPECT_EQ(other->GetRecvPassBudget(), 1514);
}

// ---- the rule list's token timer ----

namespace {

// Builds a rule with the same rate both ways and one shared stream, ready to be handed to a list.
// The rates are set before the stream is attached.
std::unique_ptr<TCoreRuleItem> LimitedRule(uint32_t id, int32_t rate) {
  auto rule = std::make_unique<TCoreRuleItem>();
  rule->SetID(id);
  rule->SetName("r" + std::to_string(id));
  rule->RateValue().SetIn(rate);
  rule->RateValue().SetOut(rate);
  auto stream = std::make_unique<TCoreRuleStreamItem>(General::TIPAddr{});
  stream->SetOwner(rule.get());
  rule->Streams().Add(TCoreRuleStreamItem::SharedStreamKey(), std::move(stream));
  return rule;
}

// The rule must already hold a stream under the shared key, because the result is dereferenced
// directly.
TCoreRuleStreamItem& SharedStream(TCoreRuleItem& rule) {
  return *rule.Streams().GetItem(TCoreRuleStreamItem::SharedStreamKey());
}

}  // namespace

TEST(RuleListTokens, RefillCoversEveryRuleThenSignals) {
  TestSupport::TestEngine Engine{"pw-tokens"};
  TCoreRuleList list(*Engine);
  // Creating the list does not start the timer, so the refill below is the only one and the
  // expected tokens are exact.
  EXPECT_EQ(list.TokenTimer(), nullptr);
  list.Add(LimitedRule(1, 10000));
  list.Add(LimitedRule(2, 50000));
  // A wait of 0 polls without blocking: the signal must still be down before the first refill.
  EXPECT_FALSE(list.NewTokensAdded().Wait(0));
  list.RefillTokens(10);
  EXPECT_TRUE(list.NewTokensAdded().Wait(0));
  EXPECT_FALSE(list.NewTokensAdded().Wait(0)) << "auto reset";
  EXPECT_EQ(SharedStream(*list[0]).GetRecvTokens(), 100);
  EXPECT_EQ(SharedStream(*list[1]).GetRecvTokens(), 500);
  // The refill must give back every lock it took, or the list would stay locked for other threads.
  EXPECT_EQ(list.LockDepth(), 0);
}

TEST(RuleListTokens, TheTokenTimerRefillsUntilTheListIsFreed) {
  TestSupport::TestEngine Engine{"pw-tokens"};
  auto list = std::make_unique<TCoreRuleList>(*Engine);
  list->Add(LimitedRule(1, 10000));
  list->StartTokenTimer();
  ASSERT_NE(list->TokenTimer(), nullptr);
  EXPECT_EQ(list->TokenTimer()->Period(), 10u);
  // The signal comes after a refill and resets with each wait, so three waits mean at least three
  // refills have finished.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(list->NewTokensAdded().Wait());
  {
    // The timer keeps refilling while the test reads, so the list is locked for the read. More
    // periods may have run since the last wait, hence at least 300 and not exactly 300.
    TLockGuard<TCoreRuleList> guard(*list);
    EXPECT_GE(SharedStream(*(*list)[0]).GetRecvTokens(), 300);
  }
  list.reset();  // stops the timer before the rules go
}
