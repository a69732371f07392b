#pragma once
// The engine's clock: a thread that counts seconds and runs the registered jobs whenever the count
// is a multiple of a job's interval. Its count is also the time base of every cache entry's age.
// The seconds come from a tick source; tests hand the timer a stepped source and move it on by
// whole seconds without waiting.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/Thread.h"
#include "core/Types.h"

namespace Core {

// Waits for the timer's next second.
class TTimerTickSource {
public:
  virtual ~TTimerTickSource() = default;
  // True when the second has passed; false when the timer is to stop. A failed wait raises.
  virtual bool WaitTick() = 0;
  // Called when the timer is asked to stop, on the asking thread.
  virtual void StopRequested() {}
};

// Seconds that pass only when a test steps them, so that jobs and cache ages can be driven to
// any tick at once.
class TSteppedTickSource : public TTimerTickSource {
public:
  bool WaitTick() override;
  void StopRequested() override;
  // Lets count seconds pass and returns once the timer has run their jobs and waits for the next
  // second (or has stopped).
  void Step(uint32_t count = 1);

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  uint32_t FPending = 0;
  bool FIdle = false;
  bool FStopped = false;
};

// A handle of a registered job; 0 is none.
using TTimerJobHandle = uint64_t;

class TCoreTimer : public TWaitableThread {
public:
  class TTimerItem {
  public:
    TTimerItem(TTimerJobHandle handle, uint32_t interval, std::string className, std::function<void()> method)
        : FHandle(handle), FInterval(interval), FClassName(std::move(className)), FMethod(std::move(method)) {}
    TTimerJobHandle Handle() const { return FHandle; }
    uint32_t Interval() const { return FInterval; }
    // The class of the object the job belongs to, named in the report of its failure.
    const std::string& ClassName() const { return FClassName; }
    void Run() const { FMethod(); }
    bool Removed() const { return FRemoved; }
    void MarkRemoved() { FRemoved = true; }

  private:
    bool FRemoved = false;
    TTimerJobHandle FHandle;
    uint32_t FInterval;
    std::string FClassName;
    std::function<void()> FMethod;
  };

  // Starts counting at once; without a source the seconds are real ones. A failing job is reported
  // to the log as a critical event (to stderr alone without one).
  explicit TCoreTimer(std::unique_ptr<TTimerTickSource> source = nullptr, TCoreLogger* logger = nullptr);
  ~TCoreTimer() override;

  // Seconds counted; readable from any thread.
  uint32_t Tick() const { return FTick.load(std::memory_order_relaxed); }

  // Appends a job that runs when the tick is a multiple of interval (at least 1 second). Jobs run
  // in registration order on the timer's thread. Waits while the jobs of a tick run.
  TTimerJobHandle Register(const std::string& className, std::function<void()> method, uint32_t interval);
  // A method of an object; a failure of the job names the object's class.
  template <class T, class C>
    requires std::is_base_of_v<C, T>
  TTimerJobHandle Register(T& object, void (C::*method)(), uint32_t interval) {
    return Register(ShortClassName(typeid(object)), [&object, method] { (object.*method)(); }, interval);
  }
  // Removes and frees the job; an unknown handle changes nothing. Waits while the jobs of a tick
  // run, so the job is not running once this returns (unless called by a job itself).
  void Unregister(TTimerJobHandle handle);
  int32_t JobCount();

protected:
  void Execute() override;
  void TerminatedSet() override;

private:
  bool WaitSecond();
  void RunJobs(uint32_t tick);
  // Logs the failure as a critical event and flushes the log at once, which ends the engine.
  void ReportFailure(const std::string& text);
  void RemoveJobsMarked();

  std::atomic<uint32_t> FTick{0};
  TLockableGenericObjectList<TTimerItem> FJobs;
  // Set while the jobs of a tick run (under the job-list lock): a job that unregisters a job then
  // only marks it, and the tick removes it when its jobs are done.
  bool FRunningJobs = false;
  std::unique_ptr<TTimerTickSource> FSource;
  std::atomic<TTimerJobHandle> FLastHandle{0};
};

}  // namespace Core
