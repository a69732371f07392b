/*
 * Runs a descendant's Execute on its own std::thread and turns an escaping exception into a
 * critical log event, since one leaving the thread function would end the process through
 * std::terminate. A stop sets the flag before it signals the event, so a waiter woken by that
 * signal already finds the flag set.
 */
#include "core/Thread.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "common/Types.h"
#include "core/Logger.h"
#include "general/SysUtils.h"

namespace Core {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

[[noreturn]] void RaiseWaitError(const std::system_error& e) {
  throw Common::EHardException(
      General::Format("Error while waiting for object (%x)", static_cast<unsigned>(e.code().value())));
}

}  // namespace

TWaitableThread::TWaitableThread(TCoreLogger* logger) : FLogger(logger) {}

// Virtual calls made here no longer reach a descendant's TerminatedSet.
TWaitableThread::~TWaitableThread() { Stop(); }

void TWaitableThread::Start() { FThread = std::thread(&TWaitableThread::Run, this); }

void TWaitableThread::Terminate() {
  FTerminated.store(true);
  TerminatedSet();
}

void TWaitableThread::TerminatedSet() { FStopEvent.Set(); }

void TWaitableThread::WaitFor() {
  // Not joinable before Start or after an earlier join, so repeated stops pass through.
  if (FThread.joinable()) FThread.join();
}

void TWaitableThread::Stop() {
  Terminate();
  WaitFor();
}

bool TWaitableThread::WaitForStop(uint32_t timeoutMs) {
  // The event resets itself when a wait consumes it; the flag keeps later calls returning true.
  if (Terminated()) return true;
  try {
    return FStopEvent.Wait(timeoutMs) || Terminated();
  } catch (const std::system_error& e) {
    RaiseWaitError(e);
  }
}

int TWaitableThread::WaitForObjects(std::initializer_list<Platform::Event*> events, uint32_t timeoutMs) {
  try {
    return Platform::Event::WaitAny(events, timeoutMs);
  } catch (const std::system_error& e) {
    RaiseWaitError(e);
  }
}

void TWaitableThread::Run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    ReportCritical(FLogger, ExceptionClassName(e) + " " + e.what());
  } catch (...) {
    ReportCritical(FLogger, "Exception unknown exception");
  }
  FFinished.store(true);
}

std::string ExceptionClassName(const std::exception& e) {
  if (auto* own = dynamic_cast<const General::Exception*>(&e)) return own->ClassName();
  return Demangle(typeid(e).name());
}

std::string ShortClassName(const std::type_info& type) {
  std::string name = Demangle(type.name());
  // Namespaces end at the last "::" before any template arguments.
  size_t scopeEnd = name.find('<');
  // For "std::vector<Core::TItem>" the search starts at 11 and finds 3, giving
  // "vector<Core::TItem>".
  size_t pos = name.rfind("::", scopeEnd == std::string::npos ? std::string::npos : scopeEnd);
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

void ReportCritical(TCoreLogger* logger, const std::string& text) {
  LogEvent(logger, text, TLogItemSeverity::isCritical);
}

}  // namespace Core
