#include "core/Timer.h"

#include <utility>

#include "core/Logger.h"
#include "general/SysUtils.h"

namespace Core {

// ---- TSteppedTickSource ----

bool TSteppedTickSource::WaitTick() {
  std::unique_lock<std::mutex> lock(FLock);
  FIdle = true;
  FChanged.notify_all();
  FChanged.wait(lock, [this] { return FPending > 0 || FStopped; });
  if (FStopped) return false;
  --FPending;
  FIdle = false;
  return true;
}

void TSteppedTickSource::StopRequested() {
  std::lock_guard<std::mutex> lock(FLock);
  FStopped = true;
  FChanged.notify_all();
}

void TSteppedTickSource::Step(uint32_t count) {
  std::unique_lock<std::mutex> lock(FLock);
  FPending += count;
  FChanged.notify_all();
  FChanged.wait(lock, [this] { return FStopped || (FPending == 0 && FIdle); });
}

// ---- TCoreTimer ----

TCoreTimer::TCoreTimer(std::unique_ptr<TTimerTickSource> source, TCoreLogger* logger)
    : TWaitableThread(logger), FSource(std::move(source)) {
  Start();
}

TCoreTimer::~TCoreTimer() { Stop(); }

TTimerJobHandle TCoreTimer::Register(const std::string& className, std::function<void()> method, uint32_t interval) {
  if (interval == 0) throw General::EArgumentOutOfRange("Argument out of range");
  const TTimerJobHandle handle = ++FLastHandle;
  auto job = std::make_unique<TTimerItem>(handle, interval, className, std::move(method));
  TLockGuard<decltype(FJobs)> guard(FJobs);
  FJobs.Add(std::move(job));
  return handle;
}

void TCoreTimer::Unregister(TTimerJobHandle handle) {
  TLockGuard<decltype(FJobs)> guard(FJobs);
  for (int32_t i = FJobs.Count() - 1; i >= 0; --i) {
    TTimerItem* job = FJobs[i];
    if (job->Handle() != handle) continue;
    // Holding the lock while jobs run means being one of them: leave the list intact for the
    // running tick.
    if (FRunningJobs)
      job->MarkRemoved();
    else
      FJobs.Delete(i);
  }
}

int32_t TCoreTimer::JobCount() {
  TLockGuard<decltype(FJobs)> guard(FJobs);
  int32_t count = 0;
  for (const auto& job : FJobs)
    if (!job->Removed()) ++count;
  return count;
}

void TCoreTimer::TerminatedSet() {
  TWaitableThread::TerminatedSet();
  if (FSource) FSource->StopRequested();
}

bool TCoreTimer::WaitSecond() {
  if (FSource) return FSource->WaitTick();
  return !WaitForStop(1000);
}

void TCoreTimer::RemoveJobsMarked() {
  for (int32_t i = FJobs.Count() - 1; i >= 0; --i)
    if (FJobs[i]->Removed()) FJobs.Delete(i);
}

void TCoreTimer::RunJobs(uint32_t tick) {
  TLockGuard<decltype(FJobs)> guard(FJobs);
  // Jobs registered by a job of this tick wait for the next one.
  const int32_t count = FJobs.Count();
  FRunningJobs = true;
  try {
    for (int32_t i = 0; i < count; ++i) {
      const TTimerItem* job = FJobs[i];
      if (job->Removed() || tick % job->Interval() != 0) continue;
      try {
        job->Run();
      } catch (const std::exception& e) {
        throw General::Exception(
            General::Format("Unexpected exception in %s: %s", job->ClassName().c_str(), e.what()));
      } catch (...) {
        throw General::Exception(
            General::Format("Unexpected exception in %s: %s", job->ClassName().c_str(), "unknown exception"));
      }
    }
  } catch (...) {
    FRunningJobs = false;
    RemoveJobsMarked();
    throw;
  }
  FRunningJobs = false;
  RemoveJobsMarked();
}

void TCoreTimer::ReportFailure(const std::string& text) {
  ReportCritical(Logger(), text);
  if (Logger() == nullptr) return;
  // The log's flush job cannot be relied on to store the event: it may come after the failing job
  // in the list, and a job that fails at every tick (the database made unreadable underneath the
  // engine) would skip it at every tick, leaving the engine running with the event never stored
  // and never restarted. The flush of a critical event ends the process whether or not it stores.
  try {
    Logger()->Flush();
  } catch (const std::exception&) {
    // Reached only when a test keeps the process alive through the exit.
  }
}

void TCoreTimer::Execute() {
  while (!Terminated()) {
    const uint32_t tick = FTick.load(std::memory_order_relaxed) + 1;
    FTick.store(tick, std::memory_order_relaxed);
    try {
      if (!WaitSecond()) break;
    } catch (const std::exception& e) {
      // Without its wait the timer cannot keep time; the report ends the engine.
      ReportFailure(e.what());
      break;
    }
    try {
      RunJobs(tick);
    } catch (const std::exception& e) {
      ReportFailure(e.what());
    }
  }
}

}  // namespace Core
