/*
 * Queues outgoing mail in memory and sends it from a thread of its own, so a caller of QueueMail
 * never waits for a mail server. Each pass of the thread takes over changed settings, then sends
 * from the head of the queue until it is empty, too many errors have gathered or a stop is asked
 * for. A message stays queued while it is being sent and leaves once it is sent or refused for
 * good, so a broken connection does not lose it. The queue and the settings have separate locks,
 * and neither is held during SMTP traffic. Test mails bypass the queue and the thread.
 */
#include "service/Mailer.h"

#include <utility>

#include "common/Types.h"
#include "core/Lock.h"
#include "core/Logger.h"
#include "general/SysUtils.h"

namespace Core {

using Common::TEmailSettings;
using Common::TLogItemSeverity;

namespace {

constexpr const char* TestSubject = "Test message from Tervane Pacewell";
constexpr const char* TestBody = "This is a test message from Tervane Pacewell";

// The lines of a text as a line list takes them: CR LF, LF and CR each end a line, and a line end
// at the very end adds no empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  // "a\r\n\r\nb\n" gives "a", "" and "b": the empty line in the middle is kept, and after the last
  // line end pos equals the size, so the loop stops without adding another.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    // compare stops at the end of the text, so a lone CR as the last character counts as one
    // character, not as a CR LF pair.
    pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

TSmtpMessage MessageOf(const TSmtpSettings& settings, const std::string& recipients, const std::string& subject,
                       std::vector<std::string> lines) {
  TSmtpMessage message;
  message.FromAddress = settings.FromAddress;
  message.FromName = settings.FromName;
  message.To = Common::TDelimiter::Split(recipients);
  message.Subject = subject;
  message.BodyLines = std::move(lines);
  return message;
}

}  // namespace

TSmtpSettings SmtpSettingsOf(const TEmailSettings& settings) {
  TSmtpSettings smtp;
  smtp.Host = General::Trim(settings.GetServerHost());
  try {
    smtp.Port = settings.GetServerPort();
  } catch (const std::exception& e) {
    // Recorded rather than thrown on: ProcessQueue calls this with no handler around it, so an
    // exception would leave the mailer thread's loop.
    smtp.Problem = "The SMTP server \"" + PrintableText(settings.ServName()) + "\" names no valid port (" +
                   PrintableText(e.what()) + ")";
  }
  switch (settings.ConnType()) {
    case TEmailSettings::TConnType::ctRegular: smtp.Security = TSmtpSecurity::None; break;
    case TEmailSettings::TConnType::ctStartTLS: smtp.Security = TSmtpSecurity::StartTLS; break;
    case TEmailSettings::TConnType::ctTLS: smtp.Security = TSmtpSecurity::ImplicitTLS; break;
  }
  switch (settings.AuthType()) {
    case TEmailSettings::TAuthType::atNone: smtp.Auth = TSmtpAuth::None; break;
    case TEmailSettings::TAuthType::atAuth: smtp.Auth = TSmtpAuth::Login; break;
    case TEmailSettings::TAuthType::atSASL: smtp.Auth = TSmtpAuth::SASL; break;
  }
  smtp.User = settings.AuthUser();
  smtp.Password = settings.AuthPass();
  smtp.FromAddress = General::Trim(settings.FromAddr());
  smtp.FromName = settings.FromName();
  return smtp;
}

TCoreMailer::TCoreMailer(TCoreLogger* logger, TCoreMailerOptions options)
    : TWaitableThread(logger), FOptions(std::move(options)), FClient(FOptions.Client) {
  // With a cap of 0 the loop in QueueMail that makes room would never end, as a count is always at
  // least 0. The cap is settled before the thread starts.
  if (FOptions.QueueCap == 0) FOptions.QueueCap = 1;
  Start();
}

TCoreMailer::~TCoreMailer() {
  // Comes before the rest because the thread uses the queue and the client that are cleared and
  // disconnected below.
  Stop();
  const int32_t discarded = QueuedCount();
  if (discarded > 0)
    Log(General::Format("%d queued messages discarded due to shutdown", discarded), TLogItemSeverity::isWarning);
  {
    TLockGuard<decltype(FQueue)> guard(FQueue);
    FQueue.Clear();
  }
  FClient.Disconnect();
}

void TCoreMailer::TerminatedSet() {
  TWaitableThread::TerminatedSet();
  if (FOptions.Passes) FOptions.Passes->StopRequested();
  // The engine's stop must not wait for a slow mail server: what is being sent is discarded with
  // the rest of the queue anyway.
  FClient.Abort();
}

void TCoreMailer::Log(const std::string& text, TLogItemSeverity severity) { LogEvent(Logger(), text, severity); }

void TCoreMailer::SetMailSettings(const TEmailSettings& settings) {
  std::lock_guard<std::mutex> guard(FSettingsLock);
  FSettings.Assign(settings);
  FSettingsChanged = true;
}

void TCoreMailer::QueueMail(const std::string& Recipients, const std::string& Subject, const std::string& Body) {
  auto message = std::make_unique<TCoreEmailMessage>();
  message->Lines = SplitLines(Body);
  message->Subject = Subject;
  message->Recipients = Recipients;
  bool tellFull = false;
  {
    TLockGuard<decltype(FQueue)> guard(FQueue);
    message->FSerial = FNextSerial++;
    // Room is made before the new message goes in, so the queue never exceeds the cap and the
    // newest message is always accepted.
    while (static_cast<size_t>(FQueue.Count()) >= FOptions.QueueCap) {
      FQueue.Dequeue();
      tellFull = !FToldFull;
      // Stays set until SendOldest finds the queue empty, so a queue that hovers around its cap
      // gives a single warning.
      FToldFull = true;
    }
    FQueue.Enqueue(std::move(message));
  }
  // Told once, not for every message it costs: a mail server down for hours would flood the log.
  if (tellFull)
    Log(General::Format("The mail queue is full (%zu messages): the oldest queued messages are dropped",
                        FOptions.QueueCap),
        TLogItemSeverity::isWarning);
}

int32_t TCoreMailer::QueuedCount() {
  TLockGuard<decltype(FQueue)> guard(FQueue);
  return FQueue.Count();
}

// Runs on the caller's thread with a client of its own, so it leaves the queue and the mailer's
// connection alone; a failure to connect or send reaches the caller as an exception.
void TCoreMailer::SendTestMail(const std::string& Recipient, const TEmailSettings& Settings) {
  TSmtpClient client(FOptions.Client);
  const TSmtpSettings smtp = SmtpSettingsOf(Settings);
  client.Configure(smtp);
  client.Connect();
  try {
    client.Send(MessageOf(smtp, Recipient, TestSubject, {TestBody}));
  } catch (...) {
    client.Disconnect();
    throw;
  }
  client.Disconnect();
}

void TCoreMailer::Execute() {
  for (;;) {
    // Terminated is checked again after the tick, so a tick that comes together with a stop starts
    // no pass.
    const bool pass = FOptions.Passes ? FOptions.Passes->WaitTick() && !Terminated() : !WaitForStop(1000);
    if (!pass) break;
    ProcessQueue();
  }
}

void TCoreMailer::ProcessQueue() {
  bool enabled = false;
  bool changed = false;
  TSmtpSettings smtp;
  {
    std::lock_guard<std::mutex> guard(FSettingsLock);
    changed = FSettingsChanged;
    if (changed) smtp = SmtpSettingsOf(FSettings);
    // Cleared under the same lock that covers the copy, so settings stored after this point raise
    // the flag again and are taken by the next pass.
    FSettingsChanged = false;
    enabled = FSettings.Enabled();
  }
  // Outside the lock: a connection that the new settings close says QUIT first, and the settings'
  // apply must not wait for a mail server.
  if (changed) FClient.Configure(smtp);
  // Messages stay queued while mail is disabled, and QueueMail still drops the oldest beyond the
  // cap.
  if (!enabled) return;

  if (FErrorCount.load() >= ErrorsBeforePause) {
    if (FPauseCount.load() == 0)
      Log(General::Format("Giving up after %d SMTP errors", FErrorCount.load()), TLogItemSeverity::isWarning);
    // The pass numbered PausePasses resets both counters but sends nothing itself; sending resumes
    // with the pass after it.
    if (++FPauseCount < PausePasses) return;
    Log(General::Format("Recovering after %d SMTP errors", FErrorCount.load()), TLogItemSeverity::isInfo);
    FErrorCount = 0;
    FPauseCount = 0;
    return;
  }

  for (;;) {
    bool sent = false;
    if (!SendOldest(sent)) break;
    // The failed message is still at the head, so the next turn tries it again at once, until the
    // count reaches ErrorsBeforePause.
    if (!sent) ++FErrorCount;
    if (FErrorCount.load() >= ErrorsBeforePause || Terminated()) break;
  }
}

// Returns false only when the queue is empty. True with sent false means the message failed and
// stays queued; sent is also true for a message refused for good, as it is finished with.
bool TCoreMailer::SendOldest(bool& sent) {
  TCoreEmailMessage copy;
  uint64_t serial = 0;
  {
    TLockGuard<decltype(FQueue)> guard(FQueue);
    const TCoreEmailMessage* oldest = FQueue.Peek();
    if (oldest == nullptr) return false;
    // A copy, because QueueMail may drop the original while it is being sent with the lock
    // released.
    copy.Assign(*oldest);
    serial = oldest->FSerial;
  }
  const std::string subject = PrintableText(copy.Subject);
  try {
    if (!FClient.Connected()) FClient.Connect();
    try {
      const TSmtpSendResult result =
          FClient.Send(MessageOf(FClient.Settings(), copy.Recipients, copy.Subject, std::move(copy.Lines)));
      for (const auto& [address, reason] : result.Refused)
        Log(General::Format("The mail \"%s\" was not sent to %s: %s", subject.c_str(), address.c_str(),
                            reason.c_str()),
            TLogItemSeverity::isWarning);
    } catch (const ESmtpRefused& e) {
      // Sending it again cannot succeed; kept, it would hold every later message back for ever.
      Log(General::Format("The mail \"%s\" to %s is dropped: %s", subject.c_str(),
                          PrintableText(copy.Recipients).c_str(), e.what()),
          TLogItemSeverity::isWarning);
    } catch (...) {
      // Any failure other than a refusal closes the connection, so the next attempt starts with a
      // fresh Connect; after a refusal the connection is kept for the next message.
      FClient.Disconnect();
      throw;
    }
  } catch (const std::exception& e) {
    Log(General::Format("SMTP error: %s", e.what()), TLogItemSeverity::isWarning);
    sent = false;
    return true;
  }
  sent = true;
  bool empty = false;
  {
    TLockGuard<decltype(FQueue)> guard(FQueue);
    // The queue may have dropped it meanwhile to make room: then the head is another message.
    const TCoreEmailMessage* oldest = FQueue.Peek();
    // With a cap of 2 and messages 5 and 6 queued, queueing 7 while 5 is being sent drops 5; the
    // head is then 6, whose serial differs, so it stays to be sent.
    if (oldest != nullptr && oldest->FSerial == serial) FQueue.Dequeue();
    empty = FQueue.Count() == 0;
    if (empty) FToldFull = false;
  }
  // One connection serves a run of messages and is closed once none is left, rather than held open
  // between mails.
  if (empty) FClient.Disconnect();
  return true;
}

}  // namespace Core
