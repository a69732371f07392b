#pragma once
// The engine's one way of answering HTTP. A server decides which methods it accepts and which of
// them need a login, checks the login from the request's head before any of the body is read,
// unpacks a gzip body, hands the request to its subclass and turns the subclass's reply or
// ECoreHttpException into the HTTP answer, gzip-compressed when the server and the client agree.
//
// Threads: one listener thread per started server and one thread per client connection, capped
// (a client beyond the cap gets 503 and is closed). Connections are kept alive when the server and
// the client want it; a connection silent for longer than the idle time-out is closed, so a
// silent client never holds a thread for ever. Stop ends and joins every thread of the server; the
// server may then be given a new port and started again.
//
// Slow and greedy clients: one address holds at most part of the connections, a request's head
// must be whole within a deadline, and a body must keep up a minimum rate, so that clients that
// dribble their bytes cannot hold every connection and lock the others out.
//
// The server listens on every address, IPv6 and IPv4 on one socket where the machine has IPv6
// (an IPv4 client is shown by its plain IPv4 address). SO_REUSEADDR only: a second server on a
// port that one listens on already fails at Start.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "common/HttpComm.h"
#include "general/SysUtils.h"

namespace Core {

// An HTTP answer other than 200: Code is the status; the message's use depends on the code (302:
// the Location, 401: the realm of the Basic challenge, 403 and 404: the body text).
class ECoreHttpException : public General::Exception {
public:
  ECoreHttpException(int32_t code, const std::string& message) : General::Exception(message), FCode(code) {}
  const char* ClassName() const noexcept override { return "ECoreHttpException"; }
  int32_t Code() const { return FCode; }

private:
  int32_t FCode;
};

// A set of methods: bit 0 GET, bit 1 POST.
using THttpMethods = uint8_t;
constexpr THttpMethods HttpGet = 1;
constexpr THttpMethods HttpPost = 2;

struct TCoreHttpRequest {
  // "GET" or "POST" (no other method reaches a handler).
  std::string Method;
  // As sent, query included.
  std::string URI;
  // The path alone, percent-decoded.
  std::string Document;
  // The socket's peer address; an IPv4 client's as plain IPv4.
  std::string RemoteIP;
  // The query's parameters, and a form body's fields once the body is read (a name given twice
  // keeps its first value).
  std::map<std::string, std::string> Params;
  // The head's fields in the order sent; Header looks one up without regard to letter case.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The body, unpacked when it came gzip-compressed.
  std::string Stream;
  // The credentials the login used (empty when the server needs none).
  std::string User;
  std::string Pass;
  // From the login; 0 when the server needs none.
  int32_t AccessLevel = 0;

  // The first field of that name; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The parameter's value; empty when absent.
  std::string Param(const std::string& name) const;
};

struct TCoreHttpResponse {
  // "text/html; charset=UTF-8" when left empty.
  std::string ContentType;
  std::string Stream;
  // Further fields of the answer (a page's caching, for example).
  std::vector<std::pair<std::string, std::string>> Headers;
};

// What one client may take of a server: the same for every server of the engine, from the
// configuration file.
struct THttpPeerLimits {
  // The most connections one client address holds at once; one more is answered 503 and closed.
  // 0, or more than half of the server's MaxConnections, is half of them (at least 1), so one
  // address never takes them all.
  size_t MaxConnections = 0;
  // A request's head is whole within this many milliseconds of its first byte (of the connection's
  // start, for its first request), or it is answered 408 and the connection closed. A new
  // connection that sends nothing in that time is closed.
  uint32_t HeadTimeoutMs = 10000;
  // A body may take this many milliseconds, and one more second for every MinBodyBytesPerSecond
  // bytes that arrived; a slower one is cut (408) and the connection closed.
  uint32_t BodyGraceMs = 10000;
  uint32_t MinBodyBytesPerSecond = 1024;
};

// Limits of a server's connections and requests.
struct THttpLimits {
  // The most client connections served at once; one more is answered 503 and closed.
  size_t MaxConnections = 64;
  // The most bytes of a request body as sent, and of a gzip body once unpacked; over it: 413.
  uint64_t MaxBody = uint64_t{256} << 20;
  // The longest wait for a client's next bytes (between requests of a kept-alive connection too),
  // and for a client to take the answer's bytes, in milliseconds.
  uint32_t IdleTimeoutMs = 60000;
  THttpPeerLimits Peer;

  // Peer.MaxConnections as it applies to this server.
  size_t MaxConnectionsPerPeer() const;
};

class TCoreHttpServer : public Common::TCommonHttpComm {
public:
  TCoreHttpServer();
  // Stops the server. A subclass calls Stop in its own destructor: the connection threads run its
  // overrides, so they must end before its members go.
  ~TCoreHttpServer() override;
  TCoreHttpServer(const TCoreHttpServer&) = delete;
  TCoreHttpServer& operator=(const TCoreHttpServer&) = delete;

  // Binds and listens on the port (0: one the system chooses). A port in use or any other failure
  // raises EHardException naming the port; the server then stays stopped. Starting a started
  // server does nothing.
  void Start();
  // Closes the listening socket, ends every connection (a request being handled is finished
  // first) and joins every thread of the server. Stopping a stopped server does nothing.
  void Stop();
  bool IsActive() const { return FActive.load(); }

  // Takes effect at the next Start.
  void SetPort(uint16_t port) { FPort = port; }
  uint16_t GetPort() const { return FPort; }
  // The port of every listening socket, in binding order; empty while stopped.
  std::vector<uint16_t> GetBoundPorts() const;

  void SetKeepAlive(bool value) { FKeepAlive = value; }
  bool KeepAlive() const { return FKeepAlive; }
  // Set before Start, like the method sets and the gzip switch.
  void SetLimits(const THttpLimits& limits) { FLimits = limits; }
  const THttpLimits& Limits() const { return FLimits; }

  // Failed logins and failures of handlers that the client sees only as a 500 go here; nothing
  // logged holds a query string, a body or an Authorization field.
  using TLogSink = std::function<void(const std::string& text, Common::TLogItemSeverity severity)>;
  void SetLogSink(TLogSink sink) { FLogSink = std::move(sink); }

  // The content type for a file name's extension: a built-in table first, then /etc/mime.types;
  // "application/octet-stream" for an extension neither knows.
  static std::string GetMIMEType(const std::string& fileName);
  // Whether the request's Accept-Encoding lists "gzip" (any letter case) as an item of its own:
  // items are separated by commas and blanks; "gzip;q=0.5" does not count.
  static bool AcceptsGzip(const TCoreHttpRequest& request);
  [[noreturn]] static void RaiseHttpError(int32_t code, const std::string& text);

  // Set by the owner or the subclass before Start.
  THttpMethods AllowedMethods = 0;
  THttpMethods AuthMethods = 0;
  bool GzipReplies = false;

  // Connections being served now (tests wait on it).
  size_t ConnectionCount() const;

protected:
  // Each answers 405 unless a subclass answers the method.
  virtual void HandlePost(TCoreHttpRequest& request, TCoreHttpResponse& response);
  virtual void HandleGet(TCoreHttpRequest& request, TCoreHttpResponse& response);
  // The login check of a method in AuthMethods; false refuses it (403). RemoteIP is the peer's.
  virtual bool AuthenticatePost(const std::string& user, const std::string& pass, const std::string& remoteIP,
                                int32_t& accessLevel);
  virtual bool AuthenticateGet(const std::string& user, const std::string& pass, const std::string& remoteIP,
                               int32_t& accessLevel);

  void Log(const std::string& text, Common::TLogItemSeverity severity) const;

private:
  struct TConnection;
  friend struct TConnection;
  class TStream;

  void Listen();
  void Serve(TConnection& connection);
  // Reaps connection threads that have ended; with all, waits for every one.
  void Reap(bool all);

  uint16_t FPort = 0;
  bool FKeepAlive = false;
  THttpLimits FLimits;
  TLogSink FLogSink;

  std::atomic<bool> FActive{false};
  // Readable once Stop begins: every wait of the server's threads also waits on it.
  int FStopEvent = -1;
  std::vector<int> FListeners;
  std::vector<uint16_t> FBoundPorts;
  std::thread FListener;
  mutable std::mutex FConnectionsLock;
  std::list<std::unique_ptr<TConnection>> FConnections;
};

}  // namespace Core
