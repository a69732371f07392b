#pragma once
// The engine's mail: notices queue here from any thread and a thread of the mailer's own sends
// them, so no packet, timer or command thread ever waits for an SMTP server. A burst goes out over
// one connection, closed once the queue is empty. After three SMTP errors since the last recovery
// the mailer pauses for 120 passes (about two minutes), then tries again, without limit; a message
// the server refuses for good is dropped with a warning instead of blocking the queue. Mail is never
// stored: what is queued when the engine stops is discarded (and counted in a warning).
//
// The test mail of the console goes out at once on the caller's thread, with the settings the
// console sent, on a client of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/Settings.h"
#include "core/Settings.h"
#include "core/Thread.h"
#include "core/Timer.h"
#include "core/Types.h"
#include "service/SmtpClient.h"

namespace Core {

class TCoreLogger;

// One queued notice: the body's lines, its subject and its recipients (addresses separated by
// commas).
class TCoreEmailMessage {
public:
  std::vector<std::string> Lines;
  std::string Subject;
  std::string Recipients;
  void Assign(const TCoreEmailMessage& other) {
    Lines = other.Lines;
    Subject = other.Subject;
    Recipients = other.Recipients;
  }

private:
  friend class TCoreMailer;
  // Tells a message from the one that took its place at the head of the queue.
  uint64_t FSerial = 0;
};

struct TCoreMailerOptions {
  // The daemon's TLS policy and the time limits, from its configuration file.
  TSmtpClientOptions Client;
  // What paces the passes: one a second when empty. Tests step it.
  std::unique_ptr<TTimerTickSource> Passes;
  // The most messages queued; beyond it the oldest goes.
  size_t QueueCap = 1000;
};

// The SMTP settings of the mail settings.
TSmtpSettings SmtpSettingsOf(const Common::TEmailSettings& settings);

class TCoreMailer : public TWaitableThread, public ICoreMailSettingsTarget {
public:
  static constexpr int32_t ErrorsBeforePause = 3;
  static constexpr int32_t PausePasses = 120;

  // The thread runs at once, with mail disabled until settings arrive. Events go to the logger
  // (stderr alone without one), which outlives the mailer.
  explicit TCoreMailer(TCoreLogger* logger, TCoreMailerOptions options = {});
  // Stops the thread (an exchange under way is cut off), then discards what is queued.
  ~TCoreMailer() override;

  // Takes a copy of the settings; the thread reconfigures its client before its next pass.
  void SetMailSettings(const Common::TEmailSettings& settings) override;
  // Queues a notice; never waits for SMTP. Body lines are split at line ends.
  void QueueMail(const std::string& Recipients, const std::string& Subject, const std::string& Body);
  // Sends the test mail to the recipient now with the given settings (neither the stored ones,
  // nor the queue, nor Enabled are involved). Any failure raises.
  void SendTestMail(const std::string& Recipient, const Common::TEmailSettings& Settings);

  int32_t QueuedCount();
  // SMTP errors since the last recovery; passes spent in the pause. Read by tests.
  int32_t ErrorCount() const { return FErrorCount.load(); }
  int32_t PauseCount() const { return FPauseCount.load(); }

protected:
  void Execute() override;
  void TerminatedSet() override;

private:
  void ProcessQueue();
  // Sends the head of the queue; false when the queue was empty.
  bool SendOldest(bool& sent);
  void Log(const std::string& text, Common::TLogItemSeverity severity);

  TCoreMailerOptions FOptions;
  // Used by the mailer's thread alone.
  TSmtpClient FClient;

  std::mutex FSettingsLock;
  Common::TEmailSettings FSettings;
  bool FSettingsChanged = false;

  TLockableGenericObjectQueue<TCoreEmailMessage> FQueue;
  uint64_t FNextSerial = 1;
  // Whether the full queue was reported; again once it has been emptied.
  bool FToldFull = false;

  std::atomic<int32_t> FErrorCount{0};
  std::atomic<int32_t> FPauseCount{0};
};

}  // namespace Core
