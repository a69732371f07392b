#pragma once
// The console's end of the command protocol: one command with its named arguments becomes a
// command document, is posted to the engine with a Basic login and comes back as the reply's
// reader; a reply whose status is 0 raises the engine's message. Synchronous: the caller (the
// user-interface thread) waits for the reply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/HttpComm.h"
#include "common/Remoting.h"
#include "common/Streaming.h"
#include "common/Types.h"

namespace GUI {

// An HTTP status of 400 or more from the engine. 403 reads "Login failed: incorrect password" (from
// another machine than the engine's, with the hint that an engine without an access password takes
// only local logins); any other status carries the engine's own words (413 request too large, 503
// too many consoles, 408 request too slow, 500 unreadable document). Not a broken connection.
class EHttpProtocolError : public General::Exception {
public:
  EHttpProtocolError(int status, const std::string& message) : General::Exception(message), FStatus(status) {}
  int Status() const { return FStatus; }
  const char* ClassName() const noexcept override { return "EHttpProtocolError"; }

private:
  int FStatus;
};

// The engine cannot be reached, or the connection broke before a whole reply arrived.
PW_DECLARE_EXCEPTION(EConnectionError, General::Exception);

// A date argument (written as year-month-day), as opposed to a float argument.
struct TDateArg {
  General::TDate Value;
};

// One argument value of a command, by the kind it is written as. A record or list is given by its
// address and a text as it is: {"item", &rule}, {"items", &list}, {"id", "ops@example.org"}.
using TCommandValue = std::variant<int32_t, bool, double, TDateArg, int64_t, uint32_t, uint64_t, std::string,
                                   const Common::TRemotable*, Common::IXMLSaveLoad*>;
struct TCommandArg {
  std::string Name;
  TCommandValue Value;
};
using TCommandArgs = std::vector<TCommandArg>;

// Time limits of one request. Reads get long limits: the engine answers some commands only
// after work of its own (the test mail runs a whole SMTP exchange, a backup reads the database).
struct TClientTimeouts {
  std::chrono::milliseconds Connect{10'000};
  std::chrono::milliseconds Read{120'000};
};
// The test mail: the engine answers once the whole SMTP exchange is over.
inline constexpr TClientTimeouts TestMailTimeouts{std::chrono::seconds(10), std::chrono::minutes(5)};
// A backup or restore: the whole database in one reply or request.
inline constexpr TClientTimeouts BackupTimeouts{std::chrono::seconds(10), std::chrono::minutes(30)};

class TGUIHttpClient : public Common::TCommonHttpComm {
public:
  TGUIHttpClient();
  ~TGUIHttpClient() override;
  TGUIHttpClient(const TGUIHttpClient&) = delete;
  TGUIHttpClient& operator=(const TGUIHttpClient&) = delete;

  // The host as the user typed it (a name, an IPv4 or IPv6 address, each optionally with a port).
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& value);
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value);

  // Builds, posts and reads one command; afterwards the reply's payload is read from Reader().
  // Raises ESoftException with the engine's message for a reply with status 0, EHttpProtocolError
  // for an HTTP error status, EConnectionError when the engine cannot be reached or the reply
  // broke off, EStreamError for a reply that is no command document (or larger than 1 GiB).
  // A kept-alive connection that fails before any byte of the reply came (the engine closes one
  // idle for a minute) is opened again and the request sent once more; never after a reply byte.
  void Execute(Common::TXMLCommand command, const TCommandArgs& args = {});
  // As Execute, with limits of the caller's own (the test mail, a backup or restore).
  void Execute(Common::TXMLCommand command, const TCommandArgs& args, const TClientTimeouts& timeouts);

  // Writes the command document Execute would send into RequestText(), without sending it. Each
  // value is written at the document element, records and lists too, so any value may follow a
  // record. A settings record that holds a limited login's masked passwords is refused
  // (ESoftException): sent back, the mask would become a password.
  void BuildRequest(Common::TXMLCommand command, const TCommandArgs& args);

  Common::TCMDReader& Reader() { return *FReader; }
  // The request document of the last Execute (for tests and diagnostics).
  const std::string& RequestText() const { return FRequestText; }

  // The session: true from a successful command (a refusal with status 0 included: the engine
  // answered) until Disconnect, a new host, or a command that failed in any other way. Not whether a
  // socket happens to be open.
  bool IsConnected() const { return FConnected; }
  // Closes the connection and ends the session (IsConnected false).
  void Disconnect();

  // The URL the host text leads to: "http://" + host part (a bare IPv6 address in brackets) +
  // ":8701" unless the text after the last colon is a port 0..65535, + "/".
  static std::string URLForHost(const std::string& host);
  // Whether bodies travel packed: every host but "localhost" (any letter case).
  static bool UsesCompression(const std::string& host);

  // Called around every post to a host other than "localhost" (the wait cursor).
  std::function<void(bool busy)> OnBusy;

  // Connect: the longest wait for the engine to take the connection. Read: the longest silence
  // while the request goes out or the reply comes in (not the whole exchange: a backup may take
  // long to travel).
  void SetTimeouts(const TClientTimeouts& value) { FTimeouts = value; }
  const TClientTimeouts& Timeouts() const { return FTimeouts; }

private:
  struct TConnection;
  struct TTarget;
  static TTarget TargetForHost(const std::string& host);
  void Post(const TClientTimeouts& timeouts);
  void Open(const TTarget& target, const TClientTimeouts& timeouts);

  std::string FHost = "localhost";
  std::string FPassword;
  bool FConnected = false;
  TClientTimeouts FTimeouts;
  std::string FRequestText;
  std::string FReplyText;
  std::unique_ptr<Common::TCMDWriter> FWriter;
  std::unique_ptr<Common::TCMDReader> FReader;
  std::unique_ptr<TConnection> FConnection;
};

// The host check of the login dialog: empty when the text names a host (a host name, an IPv4
// address or an IPv6 address, optionally in brackets, each optionally followed by ":" and a port
// 1..65535); otherwise the message "Not a valid host name or IP address".
std::string CheckLoginHost(const std::string& text);

}  // namespace GUI
