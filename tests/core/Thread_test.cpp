#include "core/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "support/CoreLog.h"
#include "support/TempDataDir.h"

using namespace Core;

namespace {

// A thread that waits for its stop request without a time-out, counting how often it woke. When
// given a flag of the caller's, it sets it as its body returns, which stays visible after the object
// is gone.
class TIdleThread : public TWaitableThread {
public:
  explicit TIdleThread(std::atomic<bool>* ended = nullptr) : FEnded(ended) { Start(); }
  ~TIdleThread() override { Stop(); }
  std::atomic<int> Wakes{0};
  // Signalled once the body runs.
  Platform::Event Running{true, false};

protected:
  void Execute() override {
    Running.Set();
    while (!Terminated()) {
      if (WaitForStop(Platform::Event::Infinite)) break;
      ++Wakes;
    }
    if (FEnded != nullptr) FEnded->store(true);
  }

private:
  std::atomic<bool>* FEnded;
};

// Works off requests signalled through its own event until it is stopped.
class TWorkerThread : public TWaitableThread {
public:
  TWorkerThread() { Start(); }
  ~TWorkerThread() override { Stop(); }

  void Request() { FWork.Set(); }
  // Signalled after each request was served.
  Platform::Event Served{false, false};
  std::atomic<int> Requests{0};

protected:
  void Execute() override {
    while (!Terminated()) {
      int which = WaitForObjects({&StopEvent(), &FWork}, Platform::Event::Infinite);
      if (which == 0) break;
      ++Requests;
      Served.Set();
    }
  }

private:
  Platform::Event FWork{false, false};
};

// A thread whose body fails at once.
template <class E>
class TFailingThread : public TWaitableThread {
public:
  TFailingThread(std::string message, TCoreLogger& logger) : TWaitableThread(&logger), FMessage(std::move(message)) {
    Start();
  }
  ~TFailingThread() override { Stop(); }

protected:
  void Execute() override { throw E(FMessage); }

private:
  std::string FMessage;
};

class WaitableThreadLogTest : public testing::Test {
protected:
  TestSupport::TempDataDir Data{"pw-thread"};
  TestSupport::ExitRecorder Exits;
  TestSupport::CoreLog Log{Data.DB()};
};

}  // namespace

TEST(WaitableThread, StopWakesAWaitWithoutTimeOut) {
  TIdleThread thread;
  thread.Stop();  // would never return if the request did not wake the wait
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(thread.Wakes.load(), 0);
  thread.Stop();  // a second stop is harmless
}

TEST(WaitableThread, DestructionStopsTheThread) {
  std::atomic<bool> ended{false};
  auto thread = std::make_unique<TIdleThread>(&ended);
  ASSERT_TRUE(thread->Running.Wait());
  EXPECT_FALSE(ended.load());
  thread.reset();  // would never return if the destructor did not wake the wait without time-out
  // The body had returned before the destructor did: nothing of the thread runs on.
  EXPECT_TRUE(ended.load());
}

TEST(WaitableThread, WaitsOnItsOwnEventsBesideTheStopEvent) {
  TWorkerThread thread;
  for (int i = 1; i <= 3; ++i) {
    thread.Request();
    ASSERT_TRUE(thread.Served.Wait());
    EXPECT_EQ(thread.Requests.load(), i);
  }
  thread.Stop();
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(thread.Requests.load(), 3);
}

TEST_F(WaitableThreadLogTest, AnExceptionEndsTheThreadWithACriticalEvent) {
  {
    TFailingThread<General::EConvertError> own("'x' is not a valid integer value", Log.Logger());
    own.WaitFor();
    EXPECT_TRUE(own.Finished());
  }
  {
    TFailingThread<std::runtime_error> standard("disk on fire", Log.Logger());
    standard.WaitFor();
  }
  const std::string notice = "Internal error occured and service will be restarted";
  EXPECT_EQ(Log.StoredTexts(), (std::vector<std::string>{"EConvertError 'x' is not a valid integer value", notice,
                                                     "std::runtime_error disk on fire", notice}));
  EXPECT_EQ(Exits.Codes, std::vector<int>{CriticalExitCode});
}

TEST(WaitableThread, ClassNames) {
  EXPECT_EQ(ExceptionClassName(General::EListError("x")), "EListError");
  EXPECT_EQ(ExceptionClassName(std::out_of_range("x")), "std::out_of_range");
  EXPECT_EQ(ShortClassName(typeid(TCoreLogger)), "TCoreLogger");
  EXPECT_EQ(ShortClassName(typeid(TLockableGenericObjectList<TCoreLogItem>)),
            "TLockableGenericObjectList<Core::TCoreLogItem>");
  EXPECT_EQ(ShortClassName(typeid(int)), "int");
}
