#pragma once
// The base of every engine worker thread. A stop request sets the terminated flag and signals the
// thread's stop event, so a thread that waits on that event (alone or beside its own events) sees
// the request at once. An exception that escapes Execute is logged as a critical event, which
// ends the engine at the next log flush.

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <thread>
#include <typeinfo>

#include "platform/Event.h"

namespace Core {

class TCoreLogger;

class TWaitableThread {
public:
  TWaitableThread(const TWaitableThread&) = delete;
  TWaitableThread& operator=(const TWaitableThread&) = delete;
  // Stops the thread and waits for it. A descendant calls Stop() first in its own destructor,
  // since its members are gone by the time this one runs.
  virtual ~TWaitableThread();

  // Asks the thread to stop; it does not wait.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // Waits for Execute to end; the thread of the caller must not be this thread.
  void WaitFor();
  // Terminate, then WaitFor; safe to call more than once.
  void Stop();
  // True once Execute has returned (or ended with an exception).
  bool Finished() const { return FFinished.load(); }

protected:
  // The thread is not running yet: a descendant calls Start() as the last step of its constructor.
  // A failure of Execute goes to the log (stderr alone without one).
  explicit TWaitableThread(TCoreLogger* logger = nullptr);
  void Start();

  virtual void Execute() = 0;
  // Runs after the terminated flag was set, on the thread that asked for the stop.
  virtual void TerminatedSet();
  TCoreLogger* Logger() const { return FLogger; }

  // Auto reset, initially not signalled.
  Platform::Event& StopEvent() { return FStopEvent; }
  // True when a stop was requested within timeoutMs; a failed wait raises EHardException
  // "Error while waiting for object (%x)".
  bool WaitForStop(uint32_t timeoutMs);
  // The index of the event signalled first, or Platform::Event::WaitTimeout; a failed wait raises
  // as WaitForStop does.
  static int WaitForObjects(std::initializer_list<Platform::Event*> events, uint32_t timeoutMs);

private:
  void Run();

  TCoreLogger* const FLogger;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  Platform::Event FStopEvent{false, false};
  std::thread FThread;
};

// The name a critical event gives an exception's class: our own classes report their name, the
// standard ones their qualified type name.
std::string ExceptionClassName(const std::exception& e);
// A type's name without its namespaces ("TCoreLogger" for Core::TCoreLogger).
std::string ShortClassName(const std::type_info& type);
// Logs the text as a critical event: through the given event log when there is one, otherwise to
// stderr alone.
void ReportCritical(TCoreLogger* logger, const std::string& text);

}  // namespace Core
