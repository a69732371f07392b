#pragma once
// An SMTP client on Boost.Asio with OpenSSL: one connection at a time, driven synchronously by its
// caller's thread. Every step has a time limit, so a server that stops answering never holds the
// caller for ever. It speaks EHLO (HELO when the server does not know EHLO), STARTTLS or TLS from the
// first byte, AUTH LOGIN or SASL (CRAM-SHA1, CRAM-MD5, PLAIN, LOGIN, DIGEST-MD5, the first of these
// the server offers), and sends plain-text messages in UTF-8.
//
// Certificates are checked against the system's authorities and the server's name unless the
// daemon's configuration file says otherwise; when TLS was asked for, nothing about the login
// travels before TLS stands.

#include <chrono>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/SmtpText.h"

namespace Core {

enum class TSmtpSecurity : uint8_t { None, StartTLS, ImplicitTLS };
enum class TSmtpAuth : uint8_t { None, Login, SASL };

// What to connect to and as whom.
struct TSmtpSettings {
  std::string Host;
  uint16_t Port = 25;
  TSmtpSecurity Security = TSmtpSecurity::None;
  TSmtpAuth Auth = TSmtpAuth::None;
  std::string User, Password;
  std::string FromAddress, FromName;
  // Why the settings cannot be used (a port that is no number); Connect raises it.
  std::string Problem;
};

// How the daemon runs its clients, whatever the mail settings say: the configuration file's TLS
// policy and the time limits.
struct TSmtpClientOptions {
  // Off only for an internal relay whose certificate cannot be checked.
  bool VerifyCertificate = true;
  // Authorities trusted beside the system's (a PEM file), e.g. the one that signed an internal
  // relay's certificate.
  std::string TrustFile;
  // Name resolution, connection, TLS handshake and the server's greeting together.
  std::chrono::milliseconds ConnectTimeout{30000};
  // Each command: its sending and the whole reply.
  std::chrono::milliseconds ReplyTimeout{60000};
  // The DATA's end: servers check the message then.
  std::chrono::milliseconds DataTimeout{120000};
  // The name this machine gives in EHLO; the host name when empty.
  std::string HeloName;
};

// What a message's sending did beside delivering it.
struct TSmtpSendResult {
  // Recipients the server refused for good or that were no valid address, each with the reason.
  std::vector<std::pair<std::string, std::string>> Refused;
};

class TSmtpClient {
public:
  explicit TSmtpClient(TSmtpClientOptions options = {});
  // Closes a connection still open without QUIT.
  ~TSmtpClient();
  TSmtpClient(const TSmtpClient&) = delete;
  TSmtpClient& operator=(const TSmtpClient&) = delete;

  // Takes settings for the next connection; an open connection is closed first.
  void Configure(const TSmtpSettings& settings);
  const TSmtpSettings& Settings() const { return FSettings; }

  bool Connected() const;
  // Connects, greets, secures and logs in as configured. Raises ESmtpError (the connection is
  // closed then). Its text never holds what the login sent.
  void Connect();
  // QUIT when the connection still stands, then closes it. Never raises.
  void Disconnect() noexcept;

  // Ends the exchange under way at once and every later one: the operation waiting fails with
  // ESmtpError, and so does each call after it, Disconnect sending nothing. Any thread may call it
  // (the mailer's stop, which must not wait for a slow server).
  void Abort() noexcept;

  // Sends one message over the open connection. Recipients that the server refuses with a 5xx
  // reply, or that are no valid address, are left out and named in the result. ESmtpRefused when
  // none is left or the server refuses the message for good (the connection stays usable);
  // ESmtpError for anything else (the caller disconnects).
  TSmtpSendResult Send(const TSmtpMessage& message);

  // The extensions of the last EHLO (empty after HELO); the mechanism used to log in (empty when
  // none, "LOGIN" for AUTH LOGIN).
  const TSmtpCapabilities& Capabilities() const { return FCaps; }
  const std::string& UsedMechanism() const { return FMechanism; }
  bool Secured() const;

private:
  class TConnection;

  void Greet();
  void StartTLS();
  void LogIn();
  void AuthLogin();
  void AuthPlain();
  void AuthCram(const char* digest, const char* mechanism);
  void AuthDigestMd5();
  // Ends the login with the final reply: 235 or an error naming the server's reply.
  void ExpectAuthenticated(const TSmtpReply& reply);
  // Sends a command and reads its reply.
  TSmtpReply Command(const std::string& line);
  TSmtpReply Expect(const std::string& line, int code);
  // Raises ESmtpError with what and the server's reply, from which anything the login sent is cut.
  [[noreturn]] void Fail(const std::string& what, const TSmtpReply& reply);
  // Frees the connection under the abort lock.
  void DropConnection() noexcept;
  // Notes a login payload, so that no error text repeats it, and returns it.
  std::string Secret(const std::string& payload);

  TSmtpClientOptions FOptions;
  TSmtpSettings FSettings;
  // Abort reaches the connection from another thread; the connection is made and freed under it.
  std::mutex FAbortLock;
  std::shared_ptr<std::atomic<bool>> FAborted = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TConnection> FConnection;
  TSmtpCapabilities FCaps;
  std::string FMechanism;
  std::vector<std::string> FSecrets;
};

}  // namespace Core
