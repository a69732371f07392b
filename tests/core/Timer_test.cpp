#include "core/Timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "support/CoreLog.h"
#include "support/TempDataDir.h"

using namespace Core;

namespace {

// Job objects: each records the ticks it ran at into a shared journal.
struct TJournal {
  std::vector<std::string> Runs;
};

class TCounterJob {
public:
  TCounterJob(TCoreTimer& timer, TJournal& journal, std::string tag) : FTimer(timer), FJournal(journal), FTag(tag) {}
  virtual ~TCounterJob() = default;
  void Run() {
    Ticks.push_back(FTimer.Tick());
    FJournal.Runs.push_back(FTag);
  }
  std::vector<uint32_t> Ticks;

private:
  TCoreTimer& FTimer;
  TJournal& FJournal;
  std::string FTag;
};

class TPoisonedJob {
public:
  void Run() {
    ++Calls;
    if (Fail) throw General::EConvertError("'abc' is not a valid integer value");
  }
  bool Fail = true;
  int Calls = 0;
};

class CoreTimerTest : public testing::Test {
protected:
  void SetUp() override {
    auto source = std::make_unique<TSteppedTickSource>();
    Ticks = source.get();
    Timer = std::make_unique<TCoreTimer>(std::move(source), &Log.Logger());
    Ticks->Step(0);  // the timer has counted its first second and waits
  }

  TestSupport::TempDataDir Data{"pw-timer"};
  TestSupport::ExitRecorder Exits;
  TestSupport::CoreLog Log{Data.DB()};
  TJournal Journal;
  TSteppedTickSource* Ticks = nullptr;
  std::unique_ptr<TCoreTimer> Timer;
};

}  // namespace

TEST_F(CoreTimerTest, JobsRunWhenTheTickIsAMultipleOfTheirInterval) {
  TCounterJob every(*Timer, Journal, "every"), third(*Timer, Journal, "third"), halfMinute(*Timer, Journal, "30");
  Timer->Register(every, &TCounterJob::Run, 1);
  Timer->Register(third, &TCounterJob::Run, 3);
  Timer->Register(halfMinute, &TCounterJob::Run, 30);

  Ticks->Step(29);
  EXPECT_EQ(every.Ticks.size(), 29u);
  EXPECT_EQ(every.Ticks.front(), 1u);  // one second after the start, never at tick 0
  EXPECT_EQ(third.Ticks, (std::vector<uint32_t>{3, 6, 9, 12, 15, 18, 21, 24, 27}));
  EXPECT_TRUE(halfMinute.Ticks.empty());

  Ticks->Step(61);
  EXPECT_EQ(halfMinute.Ticks, (std::vector<uint32_t>{30, 60, 90}));
  EXPECT_EQ(Timer->Tick(), 91u);  // counting the second it now waits for
}

TEST_F(CoreTimerTest, JobsOfOneTickRunInRegistrationOrder) {
  TCounterJob a(*Timer, Journal, "a"), b(*Timer, Journal, "b"), c(*Timer, Journal, "c");
  Timer->Register(c, &TCounterJob::Run, 2);
  Timer->Register(a, &TCounterJob::Run, 1);
  Timer->Register(b, &TCounterJob::Run, 2);
  Ticks->Step(2);
  EXPECT_EQ(Journal.Runs, (std::vector<std::string>{"a", "c", "a", "b"}));
}

TEST_F(CoreTimerTest, UnregisterRemovesOnlyTheJobOfItsHandle) {
  // Two objects of one class with the same method: removing one job must not take the other.
  TCounterJob first(*Timer, Journal, "first"), second(*Timer, Journal, "second");
  TTimerJobHandle h1 = Timer->Register(first, &TCounterJob::Run, 1);
  Timer->Register(second, &TCounterJob::Run, 1);
  Ticks->Step(1);
  Timer->Unregister(h1);
  Timer->Unregister(h1);       // again: nothing left to remove
  Timer->Unregister(123456);  // never handed out
  Ticks->Step(2);
  EXPECT_EQ(first.Ticks.size(), 1u);
  EXPECT_EQ(second.Ticks.size(), 3u);
  EXPECT_EQ(Timer->JobCount(), 1);
}

TEST_F(CoreTimerTest, AJobMayUnregisterJobsOfItsOwnTick) {
  TCounterJob later(*Timer, Journal, "later");
  TTimerJobHandle self = 0, other = 0;
  int selfRuns = 0;
  self = Timer->Register("TSelfRemover", [&] {
    ++selfRuns;
    Timer->Unregister(self);
    Timer->Unregister(other);
  }, 1);
  other = Timer->Register(later, &TCounterJob::Run, 1);
  Ticks->Step(3);
  EXPECT_EQ(selfRuns, 1);
  EXPECT_TRUE(later.Ticks.empty());  // removed before its turn in that tick
  EXPECT_EQ(Timer->JobCount(), 0);
}

TEST_F(CoreTimerTest, AFailingJobStopsTheRestOfItsTickAndBecomesACriticalEvent) {
  TPoisonedJob poisoned;
  TCounterJob before(*Timer, Journal, "before"), after(*Timer, Journal, "after");
  Timer->Register(before, &TCounterJob::Run, 1);
  Timer->Register(poisoned, &TPoisonedJob::Run, 1);
  Timer->Register(after, &TCounterJob::Run, 1);

  Ticks->Step(1);
  EXPECT_EQ(Journal.Runs, std::vector<std::string>{"before"});

  // The timer goes on with the next tick; no job is retried.
  poisoned.Fail = false;
  Ticks->Step(1);
  EXPECT_EQ(Journal.Runs, (std::vector<std::string>{"before", "before", "after"}));
  EXPECT_EQ(poisoned.Calls, 2);

  EXPECT_EQ(Log.StoredTexts(),
            (std::vector<std::string>{"Unexpected exception in TPoisonedJob: 'abc' is not a valid integer value",
                                      "Internal error occured and service will be restarted"}));
  EXPECT_EQ(Exits.Codes, std::vector<int>{CriticalExitCode});
}

TEST_F(CoreTimerTest, AJobFailingAtEveryTickAheadOfTheLogFlushStillEndsTheEngine) {
  // The failing job skips the flush job behind it at every tick: the report itself must reach the
  // flush that ends the process.
  TPoisonedJob poisoned;
  Timer->Register(poisoned, &TPoisonedJob::Run, 1);
  Timer->Register(Log.Logger(), &TCoreLogger::Flush, 1);
  Ticks->Step(3);
  EXPECT_EQ(poisoned.Calls, 3);
  EXPECT_EQ(Exits.Codes, (std::vector<int>{CriticalExitCode, CriticalExitCode, CriticalExitCode}));
  EXPECT_EQ(Log->QueuedCount(), 0);
}

TEST_F(CoreTimerTest, TheLogFlushJobStoresEventsEverySecond) {
  Timer->Register(Log.Logger(), &TCoreLogger::Flush, 1);
  Log->Warning("queued");
  EXPECT_EQ(Log->QueuedCount(), 1);
  Ticks->Step(1);
  EXPECT_EQ(Log->QueuedCount(), 0);
  EXPECT_EQ(Log.StoredTexts(), std::vector<std::string>{"queued"});
}

TEST_F(CoreTimerTest, StopEndsTheThreadWithoutAnotherTick) {
  TCounterJob job(*Timer, Journal, "job");
  Timer->Register(job, &TCounterJob::Run, 1);
  Ticks->Step(2);
  Timer->Stop();
  EXPECT_TRUE(Timer->Finished());
  Ticks->Step(5);  // returns at once: the timer is gone
  EXPECT_EQ(job.Ticks, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Timer->Tick(), 3u);
}

TEST_F(CoreTimerTest, RegisterRejectsAZeroInterval) {
  EXPECT_THROW(Timer->Register("TNothing", [] {}, 0), General::EArgumentOutOfRange);
  EXPECT_EQ(Timer->JobCount(), 0);
}

