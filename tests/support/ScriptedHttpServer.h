#pragma once
// A small HTTP server on a loopback address for the replies the engine cannot be made to give:
// broken documents, error statuses, a connection closed before or in the middle of a reply, a
// kept-alive connection closed between two requests. Each accepted connection runs the next script
// of the list on the server's thread (one connection at a time); connections beyond the list get
// the default script, which answers every request with a successful reply of its command. Every
// request is recorded as it came over the wire.
//
//   TestSupport::ScriptedHttpServer server({[](auto& c) { c.ReadRequest(); c.Reply(503, "Busy"); }});
//   client.SetHost(server.Host());

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Streaming.h"
#include "common/Types.h"

namespace TestSupport {

struct ScriptedRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The body as it travelled.
  std::string Body;

  // The first field of that name (any letter case), or empty; Has tells an empty field from none.
  std::string Header(std::string_view name) const {
    for (const auto& [field, value] : Headers)
      if (Same(field, name)) return value;
    return {};
  }
  bool Has(std::string_view name) const {
    return std::any_of(Headers.begin(), Headers.end(), [&](const auto& f) { return Same(f.first, name); });
  }
  // The body unpacked when it came gzip-compressed.
  std::string Document() const {
    if (!Same(Header("Content-Encoding"), "gzip")) return Body;
    const Common::TBytes text = Common::GZipDecompressStream(
        std::span(reinterpret_cast<const uint8_t*>(Body.data()), Body.size()), size_t{1} << 30);
    return std::string(text.begin(), text.end());
  }
  // The command named in the document, or XmlInvalidCommand.
  Common::TXMLCommand Command() const {
    try {
      const std::string document = Document();
      Common::TCMDReader reader(document);
      reader.Load();
      return reader.Command();
    } catch (const std::exception&) {
      return Common::TXMLCommand::XmlInvalidCommand;
    }
  }

  static bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }
};

// The reply document of a command: its payload, then the envelope with the given status.
inline std::string ReplyDocument(Common::TXMLCommand command, bool status = true, const std::string& message = {},
                                 const std::function<void(Common::TCMDWriter&)>& payload = {}) {
  std::string document;
  Common::TCMDWriter writer(document);
  writer.SetCommand(command);
  writer.SetStatus(status);
  writer.SetMessage(message);
  if (payload) payload(writer);
  writer.SelectRoot();
  writer.Save();
  return document;
}

class ScriptedHttpServer;

// The server's end of one connection. Every wait ends after 20 s, so a client at fault cannot hang
// the test run.
class ScriptedConnection {
public:
  ScriptedConnection(int fd, ScriptedHttpServer& server) : FFd(fd), FServer(server) {}

  // Reads one request (head and a body of Content-Length bytes) and records it; nullopt when the
  // client closed the connection or fell silent first.
  std::optional<ScriptedRequest> ReadRequest();

  // Sends the bytes as they are.
  void Write(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(FFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // A reply with a Content-Length; extra fields as given, the body gzip-compressed when asked (with
  // a Content-Encoding field unless the fields hold one).
  void Reply(int status, const std::string& body, std::vector<std::pair<std::string, std::string>> fields = {},
             bool keepAlive = true, bool gzip = false, const std::string& reason = "Reason") {
    std::string payload = body;
    if (gzip) {
      const Common::TBytes packed =
          Common::GZipCompressStream(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      payload.assign(packed.begin(), packed.end());
      if (std::none_of(fields.begin(), fields.end(),
                       [](const auto& f) { return ScriptedRequest::Same(f.first, "Content-Encoding"); }))
        fields.emplace_back("Content-Encoding", "gzip");
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [field, value] : fields) head += field + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
    head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    Write(head + "\r\n" + payload);
  }

  // A successful reply document of the request's command.
  void ReplySuccess(const ScriptedRequest& request, bool gzip = false) {
    Reply(200, ReplyDocument(request.Command()), {{"Content-Type", "text/xml"}}, true, gzip);
  }

  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

  ~ScriptedConnection() { Close(); }
  ScriptedConnection(const ScriptedConnection&) = delete;
  ScriptedConnection& operator=(const ScriptedConnection&) = delete;

private:
  // Waits for bytes; false when the client closed, failed or stayed silent.
  bool Receive(std::string& buffer) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int FFd;
  ScriptedHttpServer& FServer;
  std::string FBuffer;
};

using ConnectionScript = std::function<void(ScriptedConnection&)>;

class ScriptedHttpServer {
public:
  // The default script: answers every request with success until the client closes.
  static void ServeSuccess(ScriptedConnection& connection) {
    while (auto request = connection.ReadRequest()) connection.ReplySuccess(*request, request->Has("Accept-Encoding"));
  }

  // Listens on the address ("127.0.0.1", "::1", or another of this machine's) on the port (0: a
  // free one).
  explicit ScriptedHttpServer(std::vector<ConnectionScript> scripts, const std::string& address = "127.0.0.1",
                              uint16_t port = 0)
      : FScripts(std::move(scripts)) {
    const bool v6 = address.find(':') != std::string::npos;
    FListener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(storage);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
      size = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(storage);
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      size = sizeof a;
    }
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(FListener, 16) != 0) {
      ::close(FListener);
      throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
    }
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&storage), &size);
    FPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                     : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    FAddress = v6 ? "[" + address + "]" : address;
    FStop = ::eventfd(0, EFD_CLOEXEC);
    FThread = std::thread([this] { Serve(); });
  }
  ~ScriptedHttpServer() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FStop, &one, sizeof one);
    FThread.join();
    ::close(FListener);
    ::close(FStop);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  uint16_t Port() const { return FPort; }
  // The host text a console is given: address and port.
  std::string Host() const { return FAddress + ":" + std::to_string(FPort); }
  // The connections taken so far.
  int Accepted() const { return FAccepted.load(); }
  std::vector<ScriptedRequest> Requests() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FRequests;
  }

private:
  friend class ScriptedConnection;

  void Record(const ScriptedRequest& request) {
    std::lock_guard<std::mutex> guard(FLock);
    FRequests.push_back(request);
  }

  void Serve() {
    while (true) {
      pollfd fds[2] = {{FListener, POLLIN, 0}, {FStop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const size_t index = static_cast<size_t>(FAccepted.fetch_add(1));
      ScriptedConnection connection(fd, *this);
      if (index < FScripts.size())
        FScripts[index](connection);
      else
        ServeSuccess(connection);
    }
  }

  std::vector<ConnectionScript> FScripts;
  int FListener = -1;
  int FStop = -1;
  uint16_t FPort = 0;
  std::string FAddress;
  std::atomic<int> FAccepted{0};
  mutable std::mutex FLock;
  std::vector<ScriptedRequest> FRequests;
  std::thread FThread;
};

inline std::optional<ScriptedRequest> ScriptedConnection::ReadRequest() {
  size_t end;
  while ((end = FBuffer.find("\r\n\r\n")) == std::string::npos)
    if (!Receive(FBuffer)) return std::nullopt;
  ScriptedRequest request;
  const std::string head = FBuffer.substr(0, end);
  FBuffer.erase(0, end + 4);
  size_t line = head.find("\r\n");
  const std::string first = head.substr(0, line);
  const size_t space1 = first.find(' ');
  const size_t space2 = first.find(' ', space1 + 1);
  request.Method = first.substr(0, space1);
  request.Target = first.substr(space1 + 1, space2 - space1 - 1);
  while (line != std::string::npos) {
    const size_t start = line + 2;
    line = head.find("\r\n", start);
    const std::string field = head.substr(start, line == std::string::npos ? std::string::npos : line - start);
    const size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.Headers.emplace_back(field.substr(0, colon), value);
  }
  const std::string length = request.Header("Content-Length");
  const size_t size = length.empty() ? 0 : std::stoul(length);
  while (FBuffer.size() < size)
    if (!Receive(FBuffer)) return std::nullopt;
  request.Body = FBuffer.substr(0, size);
  FBuffer.erase(0, size);
  FServer.Record(request);
  return request;
}

}  // namespace TestSupport
