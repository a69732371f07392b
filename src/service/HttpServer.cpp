/*
 * Serves HTTP over plain sockets with one accepting thread and one thread for each connection.
 * Start opens the listening socket; the accepting thread refuses clients over the limits and hands
 * the others to Serve, which checks method and login, reads the body, calls the handler a derived
 * class overrides and writes the answer, repeating while the connection is kept alive. TStream
 * stands between beast's parser and the socket and gives its waits a deadline. Stop writes the
 * stop event once and nobody reads it back, so it stays set and wakes the accepting thread and the
 * connections waiting on their sockets. The connection list is shared under FConnectionsLock.
 */
#include "service/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <span>
#include <sstream>

#include "common/Streaming.h"
#include "common/Types.h"

namespace Core {

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Compares without regard to case. The sizes are compared first because std::equal reads b for as
// long as a lasts, which would run past the end of a shorter b.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Gives -1 for a character that is no hex digit, so that Unescape can tell it from the value 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; with plusIsBlank, "+" is a blank as in query strings and form bodies. A "%"
// without two hex digits stays as it is.
std::string Unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: "%41" passes with i = 0 (2 < 3), while a text that
    // ends in "%4" or "%" keeps those characters as they are.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits, so decoded output is never decoded again: "%2541" becomes "%41",
        // not "A".
        i += 2;
        continue;
      }
    }
    out += plusIsBlank && c == '+' ? ' ' : c;
  }
  return out;
}

// "a=1&b=2" into the map; a name given twice keeps its first value.
void ParseParams(std::string_view text, std::map<std::string, std::string>& params) {
  // Each pass cuts one pair off the front. Empty pairs, as in "a=1&&b=2", are skipped; "b" without
  // "=" gets an empty value, and "c=x=y" gives c the value "x=y", since only the first "=" splits.
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Unescaped only after the split, so an encoded "&" or "=" (%26, %3D) stays part of its name
    // or value.
    std::string name = Unescape(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    // emplace leaves an existing entry alone. Serve relies on this when it parses the query first
    // and a form body later into the same map: the query's value wins.
    params.emplace(std::move(name), std::move(value));
  }
}

// The user name and password of a Basic Authorization field; false for any other scheme or for
// text that is no Base64 of "user:password".
bool BasicCredentials(std::string_view field, std::string& user, std::string& pass) {
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  const size_t blank = field.find(' ');
  if (blank == std::string_view::npos || !SameText(field.substr(0, blank), "Basic")) return false;
  std::vector<uint8_t> decoded;
  try {
    // Text that cannot be decoded is an ordinary refusal here, not a failure of the request, so
    // the exception ends in the return value.
    decoded = Common::DecodeBase64(field.substr(blank + 1));
  } catch (const std::exception&) {
    return false;
  }
  const std::string text(decoded.begin(), decoded.end());
  // The first colon splits, so a password may hold colons itself: "user:a:b" gives "user" and
  // "a:b". The two results are written only once nothing can fail, so on false they keep what the
  // caller had in them.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  user = text.substr(0, colon);
  pass = text.substr(colon + 1);
  return true;
}

// What a log line may carry of a text a client chose: printable, short.
std::string LoggableText(std::string_view text) {
  // The cut is counted in bytes, before any replacement: a text of 70 bytes gives its first 64 and
  // "...".
  std::string out;
  for (char c : text.substr(0, 64)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  if (text.size() > 64) out += "...";
  return Common::XMLSafeText(out);
}

// The client's address as text, without the port. It is what the limit per client compares and
// what the logins and log lines get, so one client must always give the same text.
std::string PeerAddress(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    net::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return net::ip::address_v4(bytes).to_string();
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    net::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    const net::ip::address_v6 address(bytes);
    // The IPv6 socket that Start opens reports an IPv4 client as a mapped IPv6 address. It is
    // turned back into the dotted form, so the text is the same as from the IPv4 fallback socket.
    if (address.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, address).to_string();
    return address.to_string();
  }
  // Any other address family gives an empty text.
  return {};
}

// A field value holding a line break or another control character would end its field early and
// let the rest pass as fields of their own, or as a body: such a value is never sent.
bool SafeFieldValue(std::string_view value) {
  // The cast matters: where char is signed, the bytes of UTF-8 text from 0x80 up would be negative
  // and would count as control characters. The tab is let through, as HTTP allows it inside a
  // value.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// The status line's reason and the body of an answer that has no text of its own.
std::string DefaultText(int32_t code) {
  // DefaultText(404) gives "404 Not Found".
  const auto reason = http::obsolete_reason(static_cast<http::status>(code));
  return std::to_string(code) + " " + std::string(reason.empty() ? "Error" : reason);
}

// Failures of the request that end the connection without an answer: the client broke off or
// fell silent.
struct TConnectionLost {};

}  // namespace

// ---- request and response ----

std::string TCoreHttpRequest::Header(std::string_view name) const {
  // The first field of that name counts. An absent field and an empty one both give an empty text;
  // HasHeader tells them apart.
  for (const auto& [field, value] : Headers)
    if (SameText(field, name)) return value;
  return {};
}

bool TCoreHttpRequest::HasHeader(std::string_view name) const {
  for (const auto& field : Headers)
    if (SameText(field.first, name)) return true;
  return false;
}

// A parameter that is missing reads the same as one given without a value. Names, unlike those of
// header fields, are compared with their case.
std::string TCoreHttpRequest::Param(const std::string& name) const {
  const auto it = Params.find(name);
  return it == Params.end() ? std::string() : it->second;
}

// ---- the connection's byte stream ----

// Beast's synchronous stream over a connected socket: every wait ends at the idle time-out or when
// the server stops, so no thread waits on a client for ever. A paced read also ends at the pace's
// deadline (beast's timeout error): a client that sends a byte now and then is not idle, yet must
// not hold its connection for ever.
class TCoreHttpServer::TStream {
public:
  using TClock = std::chrono::steady_clock;

  // Takes both descriptors without owning them: the socket belongs to the TConnection and the stop
  // event to the server, and both must stay open while the stream is in use.
  TStream(int fd, int stopEvent, uint32_t timeoutMs) : FFd(fd), FStop(stopEvent), FTimeout(timeoutMs) {}

  // Reads from now on end at start + allowance + one second for every bytesPerSecond bytes read
  // since (with bytesPerSecond 0, at start + allowance).
  void Pace(TClock::time_point start, uint32_t allowanceMs, uint32_t bytesPerSecond) {
    FPaced = true;
    FPaceStart = start;
    FAllowanceMs = allowanceMs;
    FBytesPerSecond = bytesPerSecond;
    // The count starts anew with each pace, so only bytes received from now on extend the
    // deadline. Bytes that beast's buffer already holds from an earlier read are not in it.
    FPacedBytes = 0;
  }
  void Unpace() { FPaced = false; }
  // Bytes read since the pace was set.
  uint64_t PacedBytes() const { return FPacedBytes; }
  // Waits, under the idle time-out alone, until there is something to read (or the client closed).
  bool WaitReadable(error_code& ec) { return Wait(POLLIN, false, ec); }

  // Fills at most one buffer per call, the first that has room, and returns what one recv gave;
  // beast calls again while it needs more. Without room it returns 0 and no error. The 0 that recv
  // returns when the client has closed is reported as eof, since a plain 0 would not show the end.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      const net::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      while (true) {
        // Receives first and waits only when nothing is queued. The accepted socket is a blocking
        // one, so MSG_DONTWAIT is what keeps recv from waiting outside Wait, where neither the
        // deadlines nor the stop event would end it.
        const ssize_t n = ::recv(FFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          FPacedBytes += static_cast<uint64_t>(n);
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = error_code(errno, boost::system::system_category());
          return 0;
        }
        // After a wait that succeeded the loop receives again; a wake-up that finds nothing to
        // read just leads to the next wait.
        if (!Wait(POLLIN, FPaced, ec)) return 0;
      }
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return OrThrow([&](error_code& ec) { return read_some(buffers, ec); });
  }

  // Sends up to 16 non-empty buffers with one call, so head and body can leave together. It may
  // send only a part of them; beast's write calls again with the rest.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    iovec parts[16];
    int count = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < 16; ++it) {
      const net::const_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      parts[count].iov_base = const_cast<void*>(buffer.data());
      parts[count].iov_len = buffer.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    while (true) {
      // MSG_NOSIGNAL makes a client that has gone show up as an error code here; without it the
      // process would get SIGPIPE, whose default action ends it.
      const ssize_t n = ::sendmsg(FFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      // The pace is for reads only: a write waits under the idle time-out and the stop event.
      if (!Wait(POLLOUT, false, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return OrThrow([&](error_code& ec) { return write_some(buffers, ec); });
  }

private:
  // Turns the error code form of an operation into the throwing form that beast's stream interface
  // also asks for.
  template <class F>
  static size_t OrThrow(F&& operation) {
    error_code ec;
    const size_t n = operation(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // With an allowance of 5000 ms and 1000 bytes per second, 3000 bytes read so far earn 3000 ms,
  // and the deadline is 8 seconds after the start. The deadline moves on as bytes arrive, which is
  // why Wait works it out afresh.
  TClock::time_point PaceDeadline() const {
    const uint64_t earnedMs = FBytesPerSecond == 0 ? 0 : FPacedBytes * 1000 / FBytesPerSecond;
    return FPaceStart + std::chrono::milliseconds(FAllowanceMs) + std::chrono::milliseconds(earnedMs);
  }

  // Waits until the socket is ready for the events, and returns false with ec set when a deadline
  // passes, the server stops or poll fails. The kind of error counts: Serve answers beast's
  // timeout, the pace's, with a 408, but closes without a word on the idle time-out.
  bool Wait(short events, bool paced, error_code& ec) {
    pollfd fds[2] = {{FFd, events, 0}, {FStop, POLLIN, 0}};
    // The idle time starts anew with each call, so it measures one silence and not the whole
    // transfer.
    const TClock::time_point idleEnd = TClock::now() + std::chrono::milliseconds(FTimeout);
    while (true) {
      const TClock::time_point now = TClock::now();
      const TClock::time_point paceEnd = paced ? PaceDeadline() : TClock::time_point::max();
      // Checked before the idle time-out, so when both have passed the pace's error is the one
      // reported.
      if (now >= paceEnd) {
        ec = boost::beast::error::timeout;
        return false;
      }
      if (now >= idleEnd) {
        ec = net::error::timed_out;
        return false;
      }
      // Rounded up, so that a wait never ends a little before its deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(paceEnd, idleEnd) - now);
      const int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
      // Nothing happened in the time given: the top of the loop finds out which deadline has
      // passed.
      if (n == 0) continue;
      // The stop event comes first, even when the socket is ready too. A socket in an error state
      // also counts as ready: the recv or sendmsg that follows reports what is wrong.
      if (fds[1].revents != 0) {
        ec = net::error::operation_aborted;
        return false;
      }
      return true;
    }
  }

  int FFd;
  int FStop;
  uint32_t FTimeout;
  bool FPaced = false;
  TClock::time_point FPaceStart;
  uint32_t FAllowanceMs = 0;
  uint32_t FBytesPerSecond = 0;
  uint64_t FPacedBytes = 0;
};

// One accepted client. Its thread works on it by reference, so it may be freed only after that
// thread was joined; Reap sees to this. The socket is closed here and not by the thread, so the
// descriptor's number cannot pass to another connection while this one still uses it.
struct TCoreHttpServer::TConnection {
  int Fd = -1;
  std::string RemoteIP;
  TStream::TClock::time_point Accepted;
  std::thread Thread;
  // Set by the connection's thread as its last step. From then on the connection no longer counts
  // against the limits, and Reap can join it without a noticeable wait.
  std::atomic<bool> Done{false};
  ~TConnection() {
    if (Fd >= 0) ::close(Fd);
  }
};

// ---- the server ----

TCoreHttpServer::TCoreHttpServer() = default;

// A derived class's part is already gone when this runs, and connection threads call its virtual
// handlers. A server that may still be serving is therefore stopped before it is destroyed, as
// TCoreMain does with its servers.
TCoreHttpServer::~TCoreHttpServer() { Stop(); }

void TCoreHttpServer::RaiseHttpError(int32_t code, const std::string& text) { throw ECoreHttpException(code, text); }

// Called from the connection threads, so the sink must stand calls from several threads at once.
// Without a sink the text is dropped.
void TCoreHttpServer::Log(const std::string& text, Common::TLogItemSeverity severity) const {
  if (FLogSink) FLogSink(text, severity);
}

// The defaults refuse: a derived class that allows a method must override its handler, and its
// authentication too when AuthMethods asks for a login.
void TCoreHttpServer::HandlePost(TCoreHttpRequest&, TCoreHttpResponse&) { RaiseHttpError(405, "Method not allowed"); }
void TCoreHttpServer::HandleGet(TCoreHttpRequest&, TCoreHttpResponse&) { RaiseHttpError(405, "Method not allowed"); }
bool TCoreHttpServer::AuthenticatePost(const std::string&, const std::string&, const std::string&, int32_t&) {
  return false;
}
bool TCoreHttpServer::AuthenticateGet(const std::string&, const std::string&, const std::string&, int32_t&) {
  return false;
}

// Returns a copy taken under the lock. With port 0 configured it holds the port the system chose,
// and it is empty while the server is stopped.
std::vector<uint16_t> TCoreHttpServer::GetBoundPorts() const {
  std::lock_guard<std::mutex> guard(FConnectionsLock);
  return FBoundPorts;
}

// One client gets at most half of all places, so it cannot shut the others out, but at least one
// place. With MaxConnections 64 the half is 32: a setting of 0 gives 32, 10 gives 10 and 50 gives
// 32.
size_t THttpLimits::MaxConnectionsPerPeer() const {
  const size_t half = std::max<size_t>(1, MaxConnections / 2);
  return Peer.MaxConnections == 0 ? half : std::min(Peer.MaxConnections, half);
}

// Connections that have ended stay in the list until the next Reap, so they are left out by their
// flag.
size_t TCoreHttpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> guard(FConnectionsLock);
  size_t count = 0;
  for (const auto& connection : FConnections)
    if (!connection->Done.load()) ++count;
  return count;
}

void TCoreHttpServer::Start() {
  if (FActive.load()) return;
  // Undoes what Start has built so far and raises the error. The code below counts on it not
  // returning. It closes the sockets in FListeners only, so a socket not yet put there must be
  // closed before the call.
  auto fail = [this](const std::string& what) {
    const std::string text = General::Format("Cannot listen on port %u: %s", FPort, what.c_str());
    for (int fd : FListeners) ::close(fd);
    FListeners.clear();
    FBoundPorts.clear();
    if (FStopEvent >= 0) ::close(FStopEvent);
    FStopEvent = -1;
    Common::RaiseHardError(text);
  };
  // Made before the accepting thread starts, since that thread and the connections' threads poll
  // it.
  FStopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FStopEvent < 0) fail(std::strerror(errno));

  // One IPv6 socket takes IPv4 clients too; a machine without IPv6 gets an IPv4 socket.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  // Switching IPV6_V6ONLY off states the wish for IPv4 clients openly, as the system's default can
  // be set either way.
  const int zero = 0;
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(FPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // Kept before the close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      fd = -1;
      // Only a machine without IPv6 falls back; a port in use fails here.
      if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL) fail(std::strerror(error));
    }
  }
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail(std::strerror(errno));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(FPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd);
      fail(std::strerror(error));
    }
  }
  // Entered before listen, so that a failure from here on closes it through fail.
  FListeners.push_back(fd);
  if (::listen(fd, SOMAXCONN) != 0) fail(std::strerror(errno));
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // Asks the socket for its port, because with FPort 0 the system chose one at bind.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) fail(std::strerror(errno));
  const uint16_t port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  {
    std::lock_guard<std::mutex> guard(FConnectionsLock);
    FBoundPorts = {port};
  }
  FActive.store(true);
  FListener = std::thread([this] { Listen(); });
}

// The order matters: the event wakes the waits, the accepting thread is joined so that no
// connection can be added, then the connections are joined, and only then is the event closed,
// which they poll to the end. A handler that is running is waited for. Not to be called from a
// handler: it would wait for its own thread.
void TCoreHttpServer::Stop() {
  // Nothing was started or all is stopped already, so a second call does no harm.
  if (!FActive.load() && !FListener.joinable()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(FStopEvent, &one, sizeof one);
  if (FListener.joinable()) FListener.join();
  Reap(true);
  for (int fd : FListeners) ::close(fd);
  FListeners.clear();
  ::close(FStopEvent);
  FStopEvent = -1;
  {
    std::lock_guard<std::mutex> guard(FConnectionsLock);
    FBoundPorts.clear();
  }
  FActive.store(false);
}

// Joins and frees the connections that have ended, or with all every one. They are moved out of
// the list under the lock but joined after its release, since a handler that asks for
// ConnectionCount or GetBoundPorts needs that lock to finish. The sockets are closed when the
// local list goes.
void TCoreHttpServer::Reap(bool all) {
  std::list<std::unique_ptr<TConnection>> ended;
  {
    std::lock_guard<std::mutex> guard(FConnectionsLock);
    for (auto it = FConnections.begin(); it != FConnections.end();) {
      if (all || (*it)->Done.load()) {
        ended.push_back(std::move(*it));
        it = FConnections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : ended)
    if (connection->Thread.joinable()) connection->Thread.join();
}

void TCoreHttpServer::Listen() {
  std::vector<pollfd> fds;
  for (int fd : FListeners) fds.push_back({fd, POLLIN, 0});
  // The stop event is the last entry; the test of fds.back() and the bound of the loop over the
  // listeners depend on it.
  fds.push_back({FStopEvent, POLLIN, 0});
  while (true) {
    for (auto& p : fds) p.revents = 0;
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds.back().revents != 0) return;
    // Ended connections are collected when a new client arrives, so until then they keep their
    // descriptors.
    Reap(false);
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      // The listening socket is non-blocking, so a client that left between poll and here gives an
      // error and not a wait. The accepted socket does not inherit this and is a blocking one.
      const int client = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (client < 0) {
        // Too many open files, or a client that went before it was taken: the next poll tries again.
        if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
        continue;
      }
      // Without this the last small piece of an answer could be held back until the client has
      // acknowledged the piece before it.
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const std::string remoteIP = PeerAddress(peer);
      // Only this thread adds connections, so between this count and the entry into the list the
      // numbers can fall but not rise, and the limits hold although the lock is released in
      // between.
      size_t total = 0;
      size_t fromPeer = 0;
      {
        std::lock_guard<std::mutex> guard(FConnectionsLock);
        for (const auto& connection : FConnections) {
          if (connection->Done.load()) continue;
          ++total;
          if (connection->RemoteIP == remoteIP) ++fromPeer;
        }
      }
      if (total >= FLimits.MaxConnections || fromPeer >= FLimits.MaxConnectionsPerPeer()) {
        // Refused without a thread; the answer fits any socket buffer, so the send never waits.
        static const std::string busy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n"
            "Content-Length: 41\r\n\r\nToo many connections; try again shortly.\n";
        // The announced Content-Length of 41 is the sentence's 40 characters and the line break:
        // whoever changes the text must change the number with it.
        [[maybe_unused]] const ssize_t sent = ::send(client, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        ::close(client);
        continue;
      }
      auto connection = std::make_unique<TConnection>();
      connection->Fd = client;
      connection->RemoteIP = remoteIP;
      // Taken before the thread starts, so the time the thread needs to get going counts towards
      // the first head's time limit.
      connection->Accepted = TStream::TClock::now();
      // The reference stays good after the move: the list holds the pointer, and the object itself
      // does not move.
      TConnection& ref = *connection;
      std::lock_guard<std::mutex> guard(FConnectionsLock);
      FConnections.push_back(std::move(connection));
      ref.Thread = std::thread([this, &ref] {
        // An exception that left the thread's function would end the whole process.
        try {
          Serve(ref);
        } catch (...) {
        }
        ::shutdown(ref.Fd, SHUT_RDWR);
        // Comes after the shutdown and is the last use of ref: the client sees the end at once,
        // while the descriptor stays open until Reap frees the connection.
        ref.Done.store(true);
      });
    }
  }
}

// Handles the requests of one connection in turn until an error, a stop or an answer that does not
// keep it alive. Each round reads the head, then decides on method and login, and only then reads
// the body; whatever is raised on the way becomes an answer in the catch blocks, except
// TConnectionLost, which ends the connection silently.
void TCoreHttpServer::Serve(TConnection& connection) {
  TStream stream(connection.Fd, FStopEvent, FLimits.IdleTimeoutMs);
  // Lives across the requests: a client may send its next request before it has the answer, and
  // the bytes read ahead of the current one wait here.
  boost::beast::flat_buffer buffer;
  // A head is timed from its first byte, the first one from the connection's start: a connection
  // that sends nothing holds its place as much as one that dribbles. Between the requests of a
  // kept-alive connection the idle time-out alone applies.
  bool first = true;
  while (true) {
    error_code ec;
    if (first) {
      stream.Pace(connection.Accepted, FLimits.Peer.HeadTimeoutMs, 0);
      first = false;
    } else {
      // With bytes of the next request already in the buffer there is no pause to wait out, and
      // its head is timed at once.
      if (buffer.size() == 0) {
        stream.Unpace();
        if (!stream.WaitReadable(ec)) return;
      }
      stream.Pace(TStream::TClock::now(), FLimits.Peer.HeadTimeoutMs, 0);
    }
    http::request_parser<http::string_body> parser;
    // A head above 16 KB ends in header_limit and a 431 below. The body's cap is also set before
    // the head is read, so an announced length above it is refused with a 413 before any login or
    // body.
    parser.header_limit(16 * 1024);
    parser.body_limit(FLimits.MaxBody);
    http::read_header(stream, buffer, parser, ec);
    // Whether any of a head came before a failure: a silent connection is closed without a word.
    const bool headBegun = buffer.size() != 0 || stream.PacedBytes() != 0;
    // Stays false on every way out before the body was taken in full; it then forbids keeping the
    // connection alive and asks for the draining at the end.
    bool bodyRead = false;
    http::response<http::string_body> reply;
    reply.version(11);
    reply.result(http::status::ok);

    auto answerError = [&](int32_t code, const std::string& text) {
      reply.result(static_cast<http::status>(code));
      reply.set(http::field::content_type, "text/plain; charset=UTF-8");
      reply.body() = text + "\n";
    };

    // The head's own deadline has passed. A client that had begun a head is told so; one that sent
    // nothing is just closed.
    if (ec == boost::beast::error::timeout) {
      if (!headBegun) return;
      answerError(408, DefaultText(408));
    } else if (ec) {
      // The client has gone or fallen silent, the socket failed or the server stops: there is
      // nobody to answer. The errors after this are about what the client sent, and those are
      // answered.
      if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::timed_out ||
          ec == net::error::operation_aborted || ec == http::error::partial_message || ec.category() == boost::system::system_category())
        return;
      if (ec == http::error::body_limit)
        answerError(413, DefaultText(413));
      else if (ec == http::error::header_limit)
        answerError(431, DefaultText(431));
      else
        answerError(400, DefaultText(400));
    } else {
      auto& head = parser.get();
      // What the administrator reads of a request that failed: its path, never its query.
      auto logFailure = [&](const std::string& reason) {
        Log(General::Format("Request to %s from %s failed: %s",
                            LoggableText(std::string(head.target()).substr(0, head.target().find('?'))).c_str(),
                            connection.RemoteIP.c_str(), reason.c_str()),
            Common::TLogItemSeverity::isError);
      };
      try {
        // Method gate.
        const bool get = head.method() == http::verb::get;
        const bool post = head.method() == http::verb::post;
        if (!((get && (AllowedMethods & HttpGet)) || (post && (AllowedMethods & HttpPost))))
          RaiseHttpError(405, "Method not allowed");

        TCoreHttpRequest request;
        request.Method = get ? "GET" : "POST";
        request.URI = std::string(head.target());
        const size_t question = request.URI.find('?');
        // The query is cut off before the decoding, so a "%3F" in the path becomes a "?" of the
        // document and does not start a query. A "+" stays a plus here, unlike in the parameters.
        request.Document = Unescape(std::string_view(request.URI).substr(0, question), false);
        if (question != std::string::npos) ParseParams(std::string_view(request.URI).substr(question + 1), request.Params);
        request.RemoteIP = connection.RemoteIP;
        for (const auto& field : head) request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

        // The login, from the head alone: a body is read only for a client that may send one.
        std::string user = request.Param("user");
        std::string pass = request.Param("pass");
        if (AuthMethods != 0) {
          const bool hasAuthorization = request.HasHeader("Authorization");
          // Without any name a 401 goes out, which makes a browser ask for a login; a name that
          // was given but is not accepted gets a 403 below.
          if (!hasAuthorization && user.empty()) RaiseHttpError(401, "Login required");
          // An Authorization field outranks the query's user and pass. If it cannot be read, both
          // are emptied, so the query's login is not tried in its place.
          if (hasAuthorization && !BasicCredentials(request.Header("Authorization"), user, pass)) {
            user.clear();
            pass.clear();
          }
          int32_t level = 0;
          bool accepted = false;
          if (get)
            accepted = AuthenticateGet(user, pass, request.RemoteIP, level);
          else
            accepted = AuthenticatePost(user, pass, request.RemoteIP, level);
          if (!accepted) {
            // Carries the name the client tried and its address, not the password.
            Log(General::Format("Login failed for user \"%s\" from %s", LoggableText(user).c_str(),
                                request.RemoteIP.c_str()),
                Common::TLogItemSeverity::isWarning);
            RaiseHttpError(403, "Forbidden");
          }
          request.AccessLevel = level;
          request.User = user;
          request.Pass = pass;
        }

        // The body.
        if (!parser.is_done()) {
          // Such a client holds its body back until it is told to go on. It is told only here,
          // after the login was accepted, so a refused client need not send its body at all.
          if (SameText(request.Header("Expect"), "100-continue")) {
            http::response<http::empty_body> proceed{http::status::continue_, 11};
            http::write(stream, proceed, ec);
            if (ec) throw TConnectionLost();
          }
          // A body may take the grace and the time its bytes earn: with a grace of 10 seconds and
          // 500 bytes per second, a client that has sent 20000 bytes has 50 seconds from here.
          stream.Pace(TStream::TClock::now(), FLimits.Peer.BodyGraceMs, FLimits.Peer.MinBodyBytesPerSecond);
          http::read(stream, buffer, parser, ec);
          if (ec == http::error::body_limit) RaiseHttpError(413, DefaultText(413));
          if (ec == boost::beast::error::timeout) RaiseHttpError(408, DefaultText(408));
          // The client broke off in the middle of the body: no handler sees the part that came.
          if (ec) throw TConnectionLost();
        }
        // Also reached by a request without a body. From here on a failure, such as a handler's
        // 404, can leave the connection open, since the next request starts at a known place.
        bodyRead = true;
        request.Stream = std::move(parser.get().body());
        if (SameText(request.Header("Content-Encoding"), "gzip")) {
          try {
            // The cap on the body holds for the unpacked size as well: a small packed body that
            // would grow beyond MaxBody is refused with a 413.
            const Common::TBytes unpacked = Common::GZipDecompressStream(
                std::span(reinterpret_cast<const uint8_t*>(request.Stream.data()), request.Stream.size()),
                static_cast<size_t>(FLimits.MaxBody));
            request.Stream.assign(unpacked.begin(), unpacked.end());
          } catch (const Common::ECompressionLimitError&) {
            RaiseHttpError(413, DefaultText(413));
          } catch (const Common::ECompressionError&) {
            RaiseHttpError(400, "The request body is not valid gzip data");
          }
        }
        if (post) {
          const std::string type = request.Header("Content-Type");
          // Whatever follows the type, as in "; charset=UTF-8", is cut off before the comparison.
          // The login was settled before the body was read, so user and pass in a form do not
          // serve as one.
          if (SameText(type.substr(0, type.find(';')), "application/x-www-form-urlencoded"))
            ParseParams(request.Stream, request.Params);
        }

        TCoreHttpResponse response;
        if (get)
          HandleGet(request, response);
        else
          HandlePost(request, response);

        reply.set(http::field::content_type,
                  response.ContentType.empty() ? std::string("text/html; charset=UTF-8") : response.ContentType);
        for (const auto& [field, value] : response.Headers) {
          // Raises into the last catch block, so the client gets a 500 and not an answer with the
          // field missing.
          if (!SafeFieldValue(field) || !SafeFieldValue(value))
            Common::RaiseHardError("The answer's field \"" + LoggableText(field) + "\" holds control characters");
          // set replaces a field of the same name: a Content-Type among the handler's own fields
          // overrides the one above, and of two values for one name the last is sent.
          reply.set(field, value);
        }
        if (GzipReplies && AcceptsGzip(request)) {
          const Common::TBytes packed = Common::GZipCompressStream(
              std::span(reinterpret_cast<const uint8_t*>(response.Stream.data()), response.Stream.size()));
          reply.body().assign(packed.begin(), packed.end());
          reply.set(http::field::content_encoding, "gzip");
        } else {
          reply.body() = std::move(response.Stream);
        }
      } catch (const ECoreHttpException& e) {
        // Drops the fields and body that may already have been set for a good answer, so none of
        // them goes out with the error.
        reply = {};
        reply.version(11);
        switch (e.Code()) {
          case 302:
            // For a 302 the exception's text is the target address. It goes into a header field
            // and so has to pass the same test as a handler's fields.
            if (!SafeFieldValue(e.what())) {
              logFailure("the redirect target holds control characters");
              answerError(500, DefaultText(500));
              break;
            }
            reply.result(http::status::found);
            reply.set(http::field::location, e.what());
            break;
          case 401:
            answerError(401, DefaultText(401));
            // For a 401 the exception's text is the realm, the words a browser may show when it
            // asks: "Login required" is sent as realm="Login required".
            reply.set(http::field::www_authenticate, std::string("Basic realm=\"") + e.what() + "\"");
            break;
          case 403:
          case 404:
            // Only these two codes show the client the exception's own text; the default case
            // below sends the standard reason, so what a handler writes there stays unseen.
            answerError(e.Code(), e.what());
            break;
          default:
            answerError(e.Code(), DefaultText(e.Code()));
            break;
        }
      } catch (const TConnectionLost&) {
        return;
      } catch (const std::exception& e) {
        // The client learns only that the request failed; the reason is for the administrator.
        const auto* known = dynamic_cast<const General::Exception*>(&e);
        logFailure(std::string(known ? known->ClassName() : "") + (known ? " " : "") + e.what());
        reply = {};
        reply.version(11);
        answerError(500, DefaultText(500));
      }
    }

    // A body left unread cannot be skipped safely: the connection ends after the answer.
    const bool keepAlive = bodyRead && FKeepAlive && parser.is_header_done() && parser.get().keep_alive();
    // Tells the client in the Connection field whether another request may follow, to match what
    // is done after the write.
    reply.keep_alive(keepAlive);
    // Sets Content-Length from the body, so it must come after the body has its final, perhaps
    // packed, form.
    reply.prepare_payload();
    http::write(stream, reply, ec);
    if (ec || !keepAlive) {
      if (!ec && !bodyRead) {
        // Let the client read the answer before the close: a close with its unread body still
        // queued would reset the connection and lose the answer. Whatever it still sends is
        // dropped, for as long as a head may take at most.
        ::shutdown(connection.Fd, SHUT_WR);
        stream.Pace(TStream::TClock::now(), FLimits.Peer.HeadTimeoutMs, 0);
        char sink[4096];
        size_t drained = 0;
        // Three things end the draining: the client's close, the deadline set above (which no byte
        // extends, as the rate is 0) and 1 MB, that is 256 full reads of 4096 bytes.
        while (drained < (size_t{1} << 20)) {
          const size_t n = stream.read_some(net::buffer(sink), ec);
          if (ec) break;
          drained += n;
        }
      }
      return;
    }
  }
}

// ---- content types and gzip ----

bool TCoreHttpServer::AcceptsGzip(const TCoreHttpRequest& request) {
  // Splits the list at commas and blanks and looks for a bare "gzip". "deflate, gzip" is accepted;
  // an entry with a weight, such as "gzip;q=0", is one word that does not match, and the answer
  // goes out unpacked, which is no error in any case.
  const std::string list = request.Header("Accept-Encoding");
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
    const size_t start = i;
    while (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\t') ++i;
    if (i > start && SameText(std::string_view(list).substr(start, i - start), "gzip")) return true;
  }
  return false;
}

std::string TCoreHttpServer::GetMIMEType(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  const size_t slash = fileName.find_last_of("/\\");
  // A dot before the last slash belongs to a directory: "lib.d/readme" has no extension. Of
  // "a.tar.gz" only "gz" counts. Both kinds of slash are taken as separators.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  std::string extension = fileName.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::map<std::string, std::string> builtIn = {
      {"htm", "text/html"},         {"html", "text/html"},         {"css", "text/css"},
      {"js", "text/javascript"},    {"json", "application/json"}, {"xml", "text/xml"},
      {"txt", "text/plain"},        {"csv", "text/csv"},           {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},       {"webp", "image/webp"},
      {"bmp", "image/bmp"},         {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"pdf", "application/pdf"},    {"zip", "application/zip"},
      {"gz", "application/gzip"},   {"mp3", "audio/mpeg"},         {"mp4", "video/mp4"},
      {"wasm", "application/wasm"},
  };
  // The built-in types come first, so the system's table can add extensions but not change these.
  if (const auto it = builtIn.find(extension); it != builtIn.end()) return it->second;
  // The system's table, read once.
  static const std::map<std::string, std::string> system = [] {
    std::map<std::string, std::string> table;
    // If the file cannot be opened the table stays empty and unknown extensions get the general
    // type. As it is read only at the first look-up that needs it, a later change of the file
    // shows after a restart.
    std::ifstream file("/etc/mime.types");
    std::string line;
    while (std::getline(file, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type;
      std::string ext;
      // A line holds a type and then its extensions; a type without extensions adds nothing.
      words >> type;
      while (words >> ext) {
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        // An extension listed under two types keeps the first.
        table.emplace(ext, type);
      }
    }
    return table;
  }();
  if (const auto it = system.find(extension); it != system.end()) return it->second;
  return "application/octet-stream";
}

}  // namespace Core
