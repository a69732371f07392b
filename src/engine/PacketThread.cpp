/*
 * Carries one adapter's frames from the driver to the classifier on a thread of its own. The
 * constructor saves the hardware filter, registers the message queue with the routes and starts
 * the thread; Execute then assigns the packet event, enters tunnel mode and calls Run, and both
 * steps are undone in reverse order when Run returns or throws. Run alternates between waiting,
 * handling bridge messages and reading batches until the stop event comes. The destructor stops
 * the thread before it unregisters it and restores the filter. The engine's routes class forwards
 * to the frame senders and the list of packet threads.
 */
#include "engine/PacketThread.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>
#include <utility>

#include "common/Types.h"
#include "engine/Adapters.h"
#include "engine/Context.h"
#include "general/SysUtils.h"

namespace Core {

using Common::TLogItemSeverity;

namespace {

constexpr int HwFilterTries = 10;
constexpr uint32_t HwFilterRetryMillis = 1000;
// The most descriptors of the driver's own wait the thread polls (the Linux driver gives two); a
// wait with more is not used.
constexpr size_t MaxWaitHandles = 8;

}  // namespace

// ---- TEnginePacketRoutes ----

bool TEnginePacketRoutes::Send(Platform::TAdapterHandle Handle, const Platform::INTERMEDIATE_BUFFER& Buffer) {
  return FEngine.Sender().Send(Handle, Buffer);
}

bool TEnginePacketRoutes::SendAtOnce(Platform::TAdapterHandle Handle, const Platform::INTERMEDIATE_BUFFER& Buffer) {
  return FEngine.Sender().SendAtOnce(Handle, Buffer);
}

void TEnginePacketRoutes::BeginSends() { FEngine.Sender().BeginSends(); }

void TEnginePacketRoutes::EndSends() { FEngine.Sender().EndSends(); }

bool TEnginePacketRoutes::FindBridgePartner(uint32_t AdapterID, uint32_t& PartnerID) {
  return FEngine.Sender().FindBridgePartner(AdapterID, PartnerID);
}

bool TEnginePacketRoutes::AdapterHandle(uint32_t AdapterID, Platform::TAdapterHandle& Handle) {
  // A handle of 0 means that no adapter was found; Handle is overwritten in that case too.
  Handle = FEngine.ThreadInfo().HandleOf(AdapterID);
  return Handle != 0;
}

void TEnginePacketRoutes::RegisterAdapterThread(const TPacketAdapter& Adapter, Platform::ThreadMessageQueue& Messages) {
  FEngine.ThreadInfo().Register(Adapter.ID, Adapter.Name, Adapter.Handle, Messages);
  // If the sender cannot take the adapter, the registration is withdrawn: the constructor that
  // called this fails, and its message queue goes with it.
  try {
    FEngine.Sender().AddAdapter(Adapter.Handle);
  } catch (...) {
    FEngine.ThreadInfo().Unregister(Adapter.ID);
    throw;
  }
}

void TEnginePacketRoutes::UnregisterAdapterThread(const TPacketAdapter& Adapter) {
  FEngine.ThreadInfo().Unregister(Adapter.ID);
  FEngine.Sender().RemoveAdapter(Adapter.Handle);
}

// ---- TCoreThread ----

TCoreThread::TCoreThread(TEngineContext& Engine, Platform::PacketDriver& Driver, TPacketRoutes& Routes,
                         const TPacketAdapter& Adapter, TPacketThreadOptions Options)
    : TWaitableThread(Engine.Logger()),
      FEngine(Engine),
      FDriver(Driver),
      FRoutes(Routes),
      FOptions(std::move(Options)),
      FAdapter(Adapter),
      FContext(Engine),
      FBuffers(new Platform::INTERMEDIATE_BUFFER[Platform::MaxPacketBatch]()) {
  FOrigin.AdapterHandle = Adapter.Handle;
  FOrigin.AdapterID = Adapter.ID;
  FOrigin.AdapterMAC = Adapter.MAC;
  try {
    FPacketEvent = std::make_unique<Platform::Event>(false, false);
  } catch (const std::exception&) {
    // Reported by the thread as the start-up failure it is.
  }
  ReadHwFilter();
  FRequest.Adapter = Adapter.Handle;
  FRequest.PacketCount = Platform::MaxPacketBatch;
  // Set once for the thread's life: FBuffers is never reallocated, so each read can reuse these
  // pointers.
  for (size_t i = 0; i < Platform::MaxPacketBatch; ++i) FRequest.Buffers[i] = &FBuffers[i];
  FTaken.reserve(16);
  // Comes before Start, so a failed registration leaves no running thread behind, and messages
  // posted from here on wait in the queue.
  FRoutes.RegisterAdapterThread(FAdapter, FMessages);
  FRegistered = true;
  // Has to stay last, since the new thread uses the fields set up above.
  Start();
}

TCoreThread::~TCoreThread() {
  // Comes first because FPromiscuous and the message queue belong to the running thread; only
  // after it has stopped may they be read or given up here.
  Stop();
  if (FRegistered) FRoutes.UnregisterAdapterThread(FAdapter);
  RestoreHwFilter();
}

void TCoreThread::Log(const std::string& Text, TLogItemSeverity Severity) { FEngine.Log(Text, Severity); }

void TCoreThread::CleanupWarning(const std::string& Text) {
  if (!FEngine.AdapterChanging()) Log(Text, TLogItemSeverity::isWarning);
}

void TCoreThread::ReadHwFilter() {
  // The pause follows each failed try, the last included, so with the default sleep the
  // constructor can take about ten seconds.
  for (int i = 0; i < HwFilterTries; ++i) {
    if (FDriver.GetHwPacketFilter(FAdapter.Handle, FSavedHwFilter)) return;
    // Clears whatever the failed call may have left; RestoreHwFilter takes 0 as nothing to
    // restore.
    FSavedHwFilter = 0;
    if (AdapterGone()) return;
    Log("Error getting current hardware filter", TLogItemSeverity::isWarning);
    if (FOptions.Sleep)
      FOptions.Sleep(HwFilterRetryMillis);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(HwFilterRetryMillis));
  }
}

void TCoreThread::RestoreHwFilter() {
  if (!FPromiscuous || FSavedHwFilter == 0) return;
  if (!FDriver.SetHwPacketFilter(FAdapter.Handle, FSavedHwFilter)) CleanupWarning("Error setting current hardware filter");
}

void TCoreThread::ApplyBridgeState() {
  const char* name = FAdapter.Name.c_str();
  uint32_t partner = 0;
  if (FRoutes.FindBridgePartner(FAdapter.ID, partner)) {
    // Already switched on, so a repeated bridge message makes no driver call and no log line.
    if (FPromiscuous) return;
    if (!FDriver.SetHwPacketFilter(FAdapter.Handle, Platform::HwFilterPromiscuous)) {
      Log(General::Format("%s cannot be bridged", name), TLogItemSeverity::isWarning);
      return;
    }
    uint32_t filter = 0;
    if (!FDriver.GetHwPacketFilter(FAdapter.Handle, filter))
      Log(General::Format("Cannot verify the promiscuous state of %s", name), TLogItemSeverity::isWarning);
    else if ((filter & Platform::HwFilterPromiscuous) != 0)
      Log(General::Format("%s has been bridged (promiscuous mode on)", name), TLogItemSeverity::isInfo);
    else
      Log(General::Format("Promiscuous mode was not set. Check if the adapter in %s is configured to allow it.", name),
          TLogItemSeverity::isError);
    // Set whatever the read-back said: the filter was changed, so it has to be put back when the
    // bridge goes or the thread ends.
    FPromiscuous = true;
    return;
  }
  if (!FPromiscuous) return;
  if (FDriver.SetHwPacketFilter(FAdapter.Handle, FSavedHwFilter)) {
    Log(General::Format("%s has been unbridged (promiscuous mode off)", name), TLogItemSeverity::isInfo);
    // Cleared on success only; after a failure the next bridge message or the destructor tries
    // again.
    FPromiscuous = false;
  } else {
    Log(General::Format("%s cannot be unbridged", name), TLogItemSeverity::isWarning);
  }
}

void TCoreThread::ProcessThreadMessages() {
  FMessages.TakeAll(FTaken);
  // A message carries no details of the change; ApplyBridgeState compares the current bridge list
  // with FPromiscuous, so several queued messages lead to the same state as one.
  for (const Platform::ThreadMessage& message : FTaken)
    if (message.Message == BridgesChangedMessage) ApplyBridgeState();
}

void TCoreThread::ReadAdapterFrames() {
  // One wake may stand for several batches, so this reads until the driver has no more; the check
  // between batches lets a stop through under steady traffic.
  while (!Terminated()) {
    FRequest.PacketCount = Platform::MaxPacketBatch;
    FRequest.SuccessCount = 0;
    if (!FDriver.ReadPackets(FRequest)) return;
    // Keeps the count within FBuffers, whatever the driver reports.
    const uint32_t count = std::min<uint32_t>(FRequest.SuccessCount, Platform::MaxPacketBatch);
    const auto now = std::chrono::steady_clock::now();
    // A window opens with the first read after the last one ran out, not on a fixed grid.
    if (now - FWindowStart >= FOptions.AtOnceWindow) {
      FWindowStart = now;
      FWindowFrames = 0;
    }
    FWindowFrames += count;
    // Decided for the whole batch, its own frames counted. With the defaults, reads of 10 and 6
    // frames within 1 ms both go at once (16 <= 16); one more frame makes 17 and goes through the
    // sender threads, as do later reads until a new window opens.
    FAtOnce.AtOnce = FWindowFrames <= FOptions.AtOnceFrames;
    ClassifyBatch(FContext, FAtOnce, FOrigin, FBuffers.get(), count);
  }
}

int TCoreThread::WaitForWork(std::unique_ptr<Platform::TPacketWait>& Wait) {
  // The order is fixed: the code below addresses the packet event as 0, the stop event as 1 and
  // the message signal as 2, with the driver's descriptors after them.
  Platform::Event* const events[] = {FPacketEvent.get(), &StopEvent(), &FMessages.Signal()};
  constexpr size_t EventCount = std::size(events);
  for (;;) {
    pollfd fds[EventCount + MaxWaitHandles];
    size_t count = 0;
    for (Platform::Event* event : events) fds[count++] = pollfd{event->Handle(), POLLIN, 0};
    // Fits into fds because Run drops a wait with more than MaxWaitHandles descriptors.
    if (Wait)
      for (int handle : Wait->Handles()) fds[count++] = pollfd{handle, POLLIN, 0};
    if (poll(fds, count, -1) < 0) {
      // A signal handler interrupted the poll; nothing was lost, so it simply waits again.
      if (errno == EINTR) continue;
      throw Common::EHardException(General::Format("Error while waiting for object (%x)", static_cast<unsigned>(errno)));
    }
    for (size_t i = 0; i < EventCount; ++i)
      if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0)
        throw Common::EHardException(General::Format("Error while waiting for object (%x)", static_cast<unsigned>(i)));
    // Looked at first, so a stop wins over frames and messages that are ready in the same poll.
    if ((fds[1].revents & POLLIN) != 0 && StopEvent().TryTake()) return 1;
    // poll only shows the event as readable; TryTake consumes it, so one signal does not wake the
    // thread twice.
    bool frames = (fds[0].revents & POLLIN) != 0 && FPacketEvent->TryTake();
    for (size_t i = EventCount; i < count; ++i) {
      if ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        // The adapter is going (its removal rebuilds the threads): back to the packet event, which
        // the driver signals again once nobody waits on its descriptors.
        Wait.reset();
        // Makes the caller try one read before the next poll, which then runs without the driver's
        // descriptors.
        frames = true;
        break;
      }
      if ((fds[i].revents & POLLIN) != 0) frames = true;
    }
    // Frames win over a message ready at the same time. The message is not lost, since Run looks
    // into the queue itself after each wake but a stop.
    if (frames) return 2;
    if ((fds[2].revents & POLLIN) != 0) return 0;
  }
}

void TCoreThread::Run() {
  // Opened once tunnel mode holds the adapter's frames back: in normal mode the driver's thread
  // carries them and the descriptors would stay readable for nothing.
  std::unique_ptr<Platform::TPacketWait> wait = FDriver.OpenPacketWait(FAdapter.Handle);
  // Without a wait object the thread relies on the packet event alone.
  if (wait && wait->Handles().size() > MaxWaitHandles) wait.reset();
  while (!Terminated()) {
    const int woken = WaitForWork(wait);
    if (woken == 1) return;
    // Messages are looked at on every wake, so a steady stream of frames cannot hold them back.
    if (!FMessages.Empty()) ProcessThreadMessages();
    // Follows the messages, so a bridge change already queued applies before this wake's frames
    // are read.
    if (woken == 2) ReadAdapterFrames();
  }
}

bool TCoreThread::AdapterGone() {
  std::vector<Platform::TAdapterInfo> adapters;
  // An unreadable list counts as the adapter still being there, so the callers report their error
  // instead of ending quietly.
  if (!FDriver.GetTcpipBoundAdaptersInfo(adapters)) return false;
  return std::none_of(adapters.begin(), adapters.end(),
                      [this](const Platform::TAdapterInfo& info) { return info.Handle == FAdapter.Handle; });
}

void TCoreThread::Execute() {
  // Takes up a bridge that already exists at the start, without waiting for a message about it.
  ApplyBridgeState();
  if (FPacketEvent == nullptr) throw Common::EHardException("Error while creating event object");
  if (!FDriver.SetPacketEvent(FAdapter.Handle, FPacketEvent.get())) {
    // An adapter that went between the scan of the list and this start: its removal rebuilds the
    // threads, so this one ends quietly instead of ending the engine.
    if (AdapterGone()) return;
    throw Common::EHardException("Error assigning event object");
  }
  const auto releaseEvent = [this] {
    if (!FDriver.SetPacketEvent(FAdapter.Handle, nullptr)) CleanupWarning("Error assigning event object");
  };
  const auto leaveTunnel = [this] {
    if (!FDriver.SetAdapterMode(FAdapter.Handle, Platform::AdapterModeNormal))
      CleanupWarning("Error while setting up filtering");
  };
  try {
    if (!FDriver.SetAdapterMode(FAdapter.Handle, Platform::AdapterModeTunnel)) {
      if (AdapterGone()) return;
      throw Common::EHardException("Error while setting up filtering");
    }
    // The inner try covers only the time in tunnel mode, so leaveTunnel runs only after the mode
    // was really set; the outer one then releases the event.
    try {
      Run();
    } catch (...) {
      leaveTunnel();
      throw;
    }
    leaveTunnel();
  } catch (...) {
    releaseEvent();
    throw;
  }
  releaseEvent();
  // Comes after tunnel mode has ended, because until then the driver would go on holding new
  // frames back.
  if (!FDriver.FlushAdapterPacketQueue(FAdapter.Handle)) CleanupWarning("Error flushing driver queue");
}

}  // namespace Core
