/*
 * Sends mail over one SMTP connection, with TLS and login as the settings ask. Connect resolves
 * the host, opens the socket, reads the greeting, says EHLO, moves to TLS and logs in; Send then
 * runs one mail transaction per message, and Disconnect says QUIT. Each network step is an
 * asynchronous operation that TConnection::Run drives to its end or its deadline, so callers see
 * blocking calls that throw ESmtpError. Abort may come from another thread: it sets a shared flag
 * and stops the connection's context, and a lock keeps the connection from being destroyed
 * meanwhile.
 */
#include "service/SmtpClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <ctime>
#include <functional>

#include "general/SysUtils.h"

namespace Core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TClock = std::chrono::steady_clock;
using TErrorCode = boost::system::error_code;

namespace {

// Tells an IPv4 or IPv6 address from a host name by parsing it, without any lookup. Handshake
// needs the difference because a certificate is checked in another way for each.
bool IsAddressLiteral(const std::string& host) {
  TErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The name sent with EHLO and HELO and used for message IDs. Dropping everything but letters,
// digits, dots and hyphens keeps a space or line break from splitting the command: "my_host 1"
// becomes "myhost1". A name with nothing left becomes "localhost".
std::string LocalName(const std::string& configured) {
  std::string name = configured;
  if (name.empty()) {
    char buffer[256] = {};
    // The buffer is zeroed and its last byte is never offered, so the name is terminated even when
    // it is cut short.
    if (gethostname(buffer, sizeof buffer - 1) == 0) name = buffer;
  }
  std::string clean;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') clean += c;
  return clean.empty() ? "localhost" : clean;
}

}  // namespace

// ---- the connection ----

// A TCP connection, with TLS over it once asked for; every operation ends by its deadline.
class TSmtpClient::TConnection {
public:
  // The options are kept by reference and must outlive the connection; the abort flag is shared
  // with the client.
  TConnection(const TSmtpClientOptions& options, std::shared_ptr<std::atomic<bool>> aborted)
      : FOptions(options), FAborted(std::move(aborted)) {}
  ~TConnection() { Close(); }

  // Tells whether this side has closed the socket. A server that has gone away is noticed only by
  // the next read or write.
  bool IsOpen() const { return FSocket.is_open(); }
  // The TLS stream exists from Handshake until Close, and Write and Read choose their path by the
  // same pointer.
  bool Secured() const { return FSsl != nullptr; }
  // Bytes received and not read as a reply yet.
  size_t Pending() const { return FIn.size(); }

  void Open(const std::string& host, uint16_t port, TClock::time_point deadline) {
    // An IPv6 address in brackets, or its last group would read as the port.
    const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    const std::string where = shown + ":" + std::to_string(port);
    // The handler fills this local through a reference, which holds because Run does not return or
    // throw before the handler has been called.
    tcp::resolver::results_type endpoints;
    Run(
        [&](auto complete) {
          FResolver.async_resolve(host, std::to_string(port),
                                  [&endpoints, complete](const TErrorCode& ec, tcp::resolver::results_type results) {
                                    endpoints = std::move(results);
                                    complete(ec);
                                  });
        },
        deadline, "Cannot find the SMTP server " + where);
    Run(
        [&](auto complete) {
          asio::async_connect(FSocket, endpoints, [complete](const TErrorCode& ec, const tcp::endpoint&) { complete(ec); });
        },
        deadline, "Cannot connect to the SMTP server " + where);
  }

  // TLS from here on, the server's certificate checked as the options say.
  void Handshake(const std::string& host, TClock::time_point deadline) {
    FTls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    // Versions below TLS 1.2 are refused whether or not the certificate is checked.
    SSL_CTX_set_min_proto_version(FTls->native_handle(), TLS1_2_VERSION);
    if (FOptions.VerifyCertificate) {
      FTls->set_default_verify_paths();
      if (!FOptions.TrustFile.empty()) {
        TErrorCode ec;
        // These authorities are added to the system's default ones and do not replace them.
        FTls->load_verify_file(FOptions.TrustFile, ec);
        if (ec) throw ESmtpError("Cannot read the trusted authorities of " + FOptions.TrustFile + ": " + ec.message());
      }
      FTls->set_verify_mode(asio::ssl::verify_peer);
    } else {
      FTls->set_verify_mode(asio::ssl::verify_none);
    }
    // The TLS stream only refers to FSocket, so closing the socket also ends operations started on
    // the stream.
    FSsl = std::make_unique<asio::ssl::stream<tcp::socket&>>(FSocket, *FTls);
    SSL* ssl = FSsl->native_handle();
    if (IsAddressLiteral(host)) {
      // An address is compared with the IP entries of the certificate. No server name is sent for
      // it, as that TLS extension carries host names only.
      if (FOptions.VerifyCertificate) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      // The server's name both for its choice of certificate and for the check of it.
      SSL_set_tlsext_host_name(ssl, host.c_str());
      if (FOptions.VerifyCertificate) SSL_set1_host(ssl, host.c_str());
    }
    try {
      Run([&](auto complete) { FSsl->async_handshake(asio::ssl::stream_base::client, complete); }, deadline,
          "TLS with the SMTP server " + host + " failed");
    } catch (const ESmtpError& e) {
      // A time-out has closed the connection, and the TLS stream with it.
      const long verify = FSsl ? SSL_get_verify_result(FSsl->native_handle()) : X509_V_OK;
      // The handshake error alone seldom says what was wrong with the certificate, so the
      // verification result is added to the text.
      if (verify != X509_V_OK) throw ESmtpError(std::string(e.what()) + " (" + X509_verify_cert_error_string(verify) + ")");
      throw;
    }
  }

  // The buffer refers to data without copying it, so the string must live until the write ends;
  // Run's waiting for the handler makes a temporary from the caller good enough.
  void Write(const std::string& data, TClock::time_point deadline) {
    Run(
        [&](auto complete) {
          auto done = [complete](const TErrorCode& ec, size_t) { complete(ec); };
          if (FSsl)
            asio::async_write(*FSsl, asio::buffer(data), done);
          else
            asio::async_write(FSocket, asio::buffer(data), done);
        },
        deadline, "Sending to the SMTP server failed");
  }

  TSmtpReply Read(TClock::time_point deadline) {
    TSmtpReply reply;
    // What is already in FIn is parsed first, so a reply that came with an earlier read needs no
    // network access. An incomplete reply leads to another read of at most 4096 bytes: one of 5000
    // bytes takes at least two.
    while (!ParseSmtpReply(FIn, reply)) {
      size_t received = 0;
      Run(
          [&](auto complete) {
            auto done = [&received, complete](const TErrorCode& ec, size_t size) {
              received = size;
              complete(ec);
            };
            if (FSsl)
              FSsl->async_read_some(asio::buffer(FChunk), done);
            else
              FSocket.async_read_some(asio::buffer(FChunk), done);
          },
          deadline, "Reading the SMTP server's reply failed");
      FIn.append(FChunk.data(), received);
    }
    return reply;
  }

  // From any thread: ends the operation under way.
  void Stop() noexcept { FIo.stop(); }

  // May be called repeatedly. The TLS stream is dropped without a closing exchange, and unread
  // bytes are discarded.
  void Close() noexcept {
    TErrorCode ignored;
    FResolver.cancel();
    FSocket.close(ignored);
    FSsl.reset();
    FIn.clear();
  }

private:
  // Starts an operation, whose handler calls the completion it is handed, and runs it until it
  // completes or the deadline passes. A time-out closes the connection.
  template <class Start>
  void Run(Start start, TClock::time_point deadline, const std::string& what) {
    // Both locals are written by the handler through references, so Run must not leave this frame
    // until done is true.
    bool done = false;
    TErrorCode result;
    start(std::function<void(const TErrorCode&)>([&done, &result](const TErrorCode& ec) {
      done = true;
      result = ec;
    }));
    // A context that ran out of work or was stopped stays stopped, and the next run would return
    // at once without this.
    FIo.restart();
    // Abort sets the flag before it stops the context: either the flag is seen here or the stop
    // comes after the restart and ends the run at once.
    if (!FAborted->load()) FIo.run_until(deadline);
    if (!done) {
      // The aborted operation still refers to this frame and to the TLS stream: closing the
      // socket ends it, and its handler runs before either goes.
      TErrorCode ignored;
      FResolver.cancel();
      FSocket.close(ignored);
      // An abort's stop may cut this run short too: run again until the handler has been called.
      while (!done) {
        FIo.restart();
        FIo.run();
      }
      Close();
      // A time-out and an abort both leave done false; the flag tells which message applies.
      if (FAborted->load()) throw ESmtpError(what + ": the mailer is stopping");
      throw ESmtpError(what + ": no answer in time");
    }
    if (result == asio::error::eof) throw ESmtpError(what + ": the server closed the connection");
    // Reached only when the operation itself ended with an error. Unlike a time-out this leaves
    // the socket to the caller, and Connect drops the connection on any exception.
    if (result) throw ESmtpError(what + ": " + result.message());
  }

  const TSmtpClientOptions& FOptions;
  const std::shared_ptr<std::atomic<bool>> FAborted;
  // Members are destroyed in reverse order: the TLS stream goes before its context and socket, and
  // those before the io_context they run on. Keep this order when adding members.
  asio::io_context FIo;
  tcp::resolver FResolver{FIo};
  tcp::socket FSocket{FIo};
  std::unique_ptr<asio::ssl::context> FTls;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> FSsl;
  std::string FIn;
  std::array<char, 4096> FChunk{};
};

// ---- the client ----

TSmtpClient::TSmtpClient(TSmtpClientOptions options) : FOptions(std::move(options)) {}

// Defined here because TConnection is a complete type only in this file. Destroying a live
// connection closes its socket without a QUIT.
TSmtpClient::~TSmtpClient() = default;

// An open session belongs to the old settings, so it is ended first; the new ones apply from the
// next Connect.
void TSmtpClient::Configure(const TSmtpSettings& settings) {
  if (Connected()) Disconnect();
  FSettings = settings;
}

bool TSmtpClient::Connected() const { return FConnection && FConnection->IsOpen(); }

bool TSmtpClient::Secured() const { return Connected() && FConnection->Secured(); }

// Leaves either a session ready for Send or no connection at all. An existing session is ended
// first, and settings that cannot work are refused before any network access.
void TSmtpClient::Connect() {
  if (Connected()) Disconnect();
  if (!FSettings.Problem.empty()) throw ESmtpError(FSettings.Problem);
  if (FSettings.Host.empty()) throw ESmtpError("No SMTP server is set");
  FCaps = {};
  FMechanism.clear();
  FSecrets.clear();
  if (FAborted->load()) throw ESmtpError("The mailer is stopping");
  {
    // The lock is for Abort, which may look at the pointer at the same moment. An abort between
    // the flag test and this point is still noticed, since Run tests the flag before it waits.
    std::lock_guard<std::mutex> guard(FAbortLock);
    FConnection = std::make_unique<TConnection>(FOptions, FAborted);
  }
  try {
    // One deadline covers lookup, connecting, implicit TLS and the greeting together. Later
    // commands each get a reply time-out of their own.
    const TClock::time_point deadline = TClock::now() + FOptions.ConnectTimeout;
    FConnection->Open(FSettings.Host, FSettings.Port, deadline);
    // With implicit TLS the server speaks only after the handshake, so this must come before the
    // greeting is read.
    if (FSettings.Security == TSmtpSecurity::ImplicitTLS) FConnection->Handshake(FSettings.Host, deadline);
    const TSmtpReply greeting = FConnection->Read(deadline);
    if (greeting.Code != 220) Fail("The SMTP server refuses the connection", greeting);
    Greet();
    if (FSettings.Security == TSmtpSecurity::StartTLS) StartTLS();
    if (FSettings.Auth != TSmtpAuth::None) LogIn();
  } catch (...) {
    // By now Fail has already masked the error text, so the login's secrets need not stay in
    // memory.
    FSecrets.clear();
    DropConnection();
    throw;
  }
  FSecrets.clear();
}

// Taking the lock keeps Abort from stopping a connection that is being destroyed.
void TSmtpClient::DropConnection() noexcept {
  std::lock_guard<std::mutex> guard(FAbortLock);
  FConnection.reset();
}

// The flag is set before the stop, as Run relies on. Connect refuses to start while it is set, and
// Disconnect then leaves out its QUIT.
void TSmtpClient::Abort() noexcept {
  std::lock_guard<std::mutex> guard(FAbortLock);
  FAborted->store(true);
  if (FConnection) FConnection->Stop();
}

void TSmtpClient::Disconnect() noexcept {
  if (!FConnection) return;
  if (FConnection->IsOpen() && !FAborted->load()) {
    try {
      // The goodbye may take five seconds at most, or less with a shorter reply time-out: 60 s
      // becomes 5 s, while 2 s stays 2 s.
      const TClock::time_point deadline = TClock::now() + std::min(FOptions.ReplyTimeout, std::chrono::milliseconds(5000));
      FConnection->Write("QUIT\r\n", deadline);
      FConnection->Read(deadline);
    } catch (const std::exception&) {
      // Whatever the server says to QUIT, the connection goes.
    }
  }
  DropConnection();
}

// Runs once after the greeting and again after STARTTLS, each time replacing what is known of the
// server's capabilities.
void TSmtpClient::Greet() {
  const std::string name = LocalName(FOptions.HeloName);
  TSmtpReply reply = Command("EHLO " + name);
  if (reply.Code == 250) {
    FCaps = ParseSmtpCapabilities(reply);
    return;
  }
  // A server that does not know EHLO answers it with a 5xx reply; it may still know HELO.
  if (reply.Code / 100 != 5) Fail("The SMTP server refused EHLO", reply);
  // HELO announces no extensions, so with this empty set StartTLS and LogIn both throw instead of
  // going on without TLS or login.
  FCaps = {};
  reply = Command("HELO " + name);
  if (reply.Code != 250) Fail("The SMTP server refused HELO", reply);
}

void TSmtpClient::StartTLS() {
  // Asked for TLS, the client never goes on in the clear: a server (or someone between) that
  // leaves STARTTLS out is refused.
  if (!FCaps.Has("STARTTLS")) throw ESmtpError("The SMTP server " + FSettings.Host + " does not offer STARTTLS");
  Expect("STARTTLS", 220);
  // Anything sent after the reply and before TLS would later read as the answer to a command sent
  // under TLS.
  if (FConnection->Pending() != 0) throw ESmtpError("The SMTP server sent data before TLS started");
  FConnection->Handshake(FSettings.Host, TClock::now() + FOptions.ConnectTimeout);
  // What the server announced in the clear could have been altered on the way and often differs
  // under TLS, so the capabilities are asked for anew.
  Greet();
}

void TSmtpClient::LogIn() {
  if (!FCaps.Has("AUTH")) throw ESmtpError("The SMTP server " + FSettings.Host + " offers no login");
  // This setting forces LOGIN without looking at the list of mechanisms; the server's answer to
  // AUTH LOGIN decides.
  if (FSettings.Auth == TSmtpAuth::Login) {
    FMechanism = "LOGIN";
    AuthLogin();
    return;
  }
  const std::vector<std::string> offered = FCaps.AuthMechanisms();
  // An empty result means that no offered mechanism is known. The last branch below takes any
  // other name as DIGEST-MD5, so a mechanism added to the choice needs its own branch here.
  FMechanism = ChooseSmtpMechanism(offered);
  if (FMechanism.empty()) {
    std::string names;
    for (const std::string& name : offered) names += (names.empty() ? "" : " ") + name;
    throw ESmtpError("The SMTP server offers no login mechanism this client knows (it offers " +
                     PrintableText(names) + ")");
  }
  if (FMechanism == "CRAM-SHA1")
    AuthCram("SHA1", "CRAM-SHA1");
  else if (FMechanism == "CRAM-MD5")
    AuthCram("MD5", "CRAM-MD5");
  else if (FMechanism == "PLAIN")
    AuthPlain();
  else if (FMechanism == "LOGIN")
    AuthLogin();
  else
    AuthDigestMd5();
}

// Remembers an encoded login line for Fail to mask and returns it unchanged, so that it can wrap
// the argument of Command.
std::string TSmtpClient::Secret(const std::string& payload) {
  FSecrets.push_back(payload);
  return payload;
}

void TSmtpClient::AuthLogin() {
  // The plain password is recorded too, as a server could quote it decoded. This comes before the
  // first command, so that every failure of the login is covered.
  FSecrets.push_back(FSettings.Password);
  TSmtpReply reply = Command("AUTH LOGIN");
  if (reply.Code != 334) Fail("The SMTP server refused AUTH LOGIN", reply);
  reply = Command(Secret(SmtpBase64(FSettings.User)));
  // The password is sent only when the server asks for it with 334. Any other reply to the user
  // name goes straight to the final check, which accepts 235 alone.
  if (reply.Code == 334) reply = Command(Secret(SmtpBase64(FSettings.Password)));
  ExpectAuthenticated(reply);
}

void TSmtpClient::AuthPlain() {
  FSecrets.push_back(FSettings.Password);
  // Kept in a variable because it may be sent twice, with the command and again as the answer to a
  // challenge.
  const std::string payload = Secret(SmtpBase64(PlainResponse(FSettings.User, FSettings.Password)));
  TSmtpReply reply = Command("AUTH PLAIN " + payload);
  // A server that takes no initial response asks for it with an empty challenge.
  if (reply.Code == 334) reply = Command(payload);
  ExpectAuthenticated(reply);
}

// The password itself does not cross the network: the reply is computed from it and the server's
// challenge. digest names the hash, mechanism the SMTP name, as in "MD5" and "CRAM-MD5".
void TSmtpClient::AuthCram(const char* digest, const char* mechanism) {
  FSecrets.push_back(FSettings.Password);
  TSmtpReply reply = Command(std::string("AUTH ") + mechanism);
  if (reply.Code != 334) Fail(std::string("The SMTP server refused AUTH ") + mechanism, reply);
  // A reply without text lines counts as an empty challenge.
  const std::string challenge = SmtpUnbase64(reply.Lines.empty() ? std::string() : reply.Lines[0]);
  reply = Command(Secret(SmtpBase64(CramResponse(digest, FSettings.User, FSettings.Password, challenge))));
  ExpectAuthenticated(reply);
}

void TSmtpClient::AuthDigestMd5() {
  FSecrets.push_back(FSettings.Password);
  TSmtpReply reply = Command("AUTH DIGEST-MD5");
  if (reply.Code != 334) Fail("The SMTP server refused AUTH DIGEST-MD5", reply);
  TDigestMd5 digest;
  digest.User = FSettings.User;
  digest.Password = FSettings.Password;
  digest.Host = FSettings.Host;
  const std::string response =
      digest.Respond(SmtpUnbase64(reply.Lines.empty() ? std::string() : reply.Lines[0]));
  reply = Command(Secret(SmtpBase64(response)));
  if (reply.Code == 334) {
    // This second challenge carries the server's own proof. When it does not match, "*" cancels
    // the exchange and the login fails, whatever the server answers to that.
    if (!digest.CheckFinal(SmtpUnbase64(reply.Lines.empty() ? std::string() : reply.Lines[0]))) {
      Command("*");
      throw ESmtpError("The SMTP server " + FSettings.Host + " could not prove that it knows the password (DIGEST-MD5)");
    }
    // A proof that matches is acknowledged with an empty line, after which the server gives its
    // final reply.
    reply = Command("");
  }
  ExpectAuthenticated(reply);
}

void TSmtpClient::ExpectAuthenticated(const TSmtpReply& reply) {
  if (reply.Code != 235) Fail("The SMTP server refused the login", reply);
}

// Sends one line and waits for its reply, both within one reply time-out. Commands are not sent
// ahead, so replies stay matched to them. The line must contain no line break of its own, or the
// server would see two commands.
TSmtpReply TSmtpClient::Command(const std::string& line) {
  const TClock::time_point deadline = TClock::now() + FOptions.ReplyTimeout;
  FConnection->Write(line + "\r\n", deadline);
  return FConnection->Read(deadline);
}

TSmtpReply TSmtpClient::Expect(const std::string& line, int code) {
  TSmtpReply reply = Command(line);
  // The error names only the first word of the command, without its arguments.
  if (reply.Code != code) Fail("The SMTP server refused " + line.substr(0, line.find(' ')), reply);
  return reply;
}

// Does not return; callers rely on that and go on as if the reply had been good.
void TSmtpClient::Fail(const std::string& what, const TSmtpReply& reply) {
  std::string text = reply.Text();
  // A server may quote what it was sent; what the login sent never reaches a log.
  for (const std::string& secret : FSecrets) {
    // An empty string is found at every position, and replacing it would lengthen the text
    // forever.
    if (secret.empty()) continue;
    // The search goes on after the three asterisks. With the secret "abc", "bad abc" has a match
    // at 4, becomes "bad ***" and is searched again from 7.
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
      text.replace(pos, secret.size(), "***");
  }
  throw ESmtpError(what + ": " + text);
}

// ---- sending ----

TSmtpSendResult TSmtpClient::Send(const TSmtpMessage& message) {
  if (!Connected()) throw ESmtpError("Not connected to the SMTP server");
  // The address goes into a command line as it is, so an unfit one is refused before anything is
  // sent. Unfit recipients are only left out and listed in the result.
  if (!IsSafeSmtpAddress(message.FromAddress))
    throw ESmtpError("The sender address \"" + PrintableText(message.FromAddress) + "\" is not valid");
  TSmtpSendResult result;
  // A copy, because its recipient list is rebuilt from the valid addresses while the caller's
  // message stays as it was.
  TSmtpMessage sent = message;
  sent.To.clear();
  for (const std::string& address : message.To) {
    if (IsSafeSmtpAddress(address))
      sent.To.push_back(address);
    else
      result.Refused.emplace_back(PrintableText(address), "not a valid address");
  }
  if (sent.To.empty()) throw ESmtpRefused("The message has no valid recipient");

  TSmtpReply reply = Command("MAIL FROM:<" + sent.FromAddress + ">");
  // Only the first digit counts: 250 / 100 is 2 and passes, while 451 and 550 both fail.
  if (reply.Code / 100 != 2) Fail("The SMTP server refused the sender <" + sent.FromAddress + ">", reply);
  size_t accepted = 0;
  for (const std::string& address : sent.To) {
    reply = Command("RCPT TO:<" + address + ">");
    // A permanent refusal such as 550 costs only that recipient, and the others still get the
    // message. A temporary one such as 450 gives up the whole message with an error.
    if (reply.Code / 100 == 2)
      ++accepted;
    else if (reply.Code / 100 == 5)
      result.Refused.emplace_back(address, reply.Text());
    else
      Fail("The SMTP server did not accept the recipient <" + address + ">", reply);
  }
  if (accepted == 0) {
    // The sender has been accepted, so the transaction is still open; RSET clears it and the
    // connection can take the next message.
    Expect("RSET", 250);
    std::string reasons;
    for (const auto& [address, reason] : result.Refused) reasons += (reasons.empty() ? "" : "; ") + address + ": " + reason;
    throw ESmtpRefused("The SMTP server refused every recipient (" + reasons + ")");
  }
  reply = Command("DATA");
  if (reply.Code / 100 == 5) {
    Expect("RSET", 250);
    throw ESmtpRefused("The SMTP server refused the message: " + reply.Text());
  }
  // 354 is the server's request for the text; after any other reply the message must not be sent,
  // or its lines would be read as commands.
  if (reply.Code != 354) Fail("The SMTP server refused DATA", reply);

  const std::string data = FormatSmtpData(sent, std::time(nullptr), NewMessageID(sent.FromAddress, LocalName(FOptions.HeloName)));
  const TClock::time_point deadline = TClock::now() + FOptions.DataTimeout;
  // The dot ends the message only when it stands alone on a line, so the formatted text has to end
  // with a line break.
  FConnection->Write(data + ".\r\n", deadline);
  reply = FConnection->Read(deadline);
  // A permanent refusal here concerns this message alone and ends the transaction, so unlike the
  // refusals above it needs no RSET.
  if (reply.Code / 100 == 5) throw ESmtpRefused("The SMTP server refused the message: " + reply.Text());
  if (reply.Code / 100 != 2) Fail("The SMTP server did not take the message", reply);
  // Success can be partial: the result lists the recipients that were refused while at least one
  // other was accepted.
  return result;
}

}  // namespace Core
