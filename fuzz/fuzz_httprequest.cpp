// The command server's request side over arbitrary bytes: a real server on loopback gets either
// the bytes as they are, or a request built from them (extra head fields, Basic credentials, a
// body sent plain, gzip-packed, or claimed to be gzip without being so). Whatever comes, the
// server answers or closes the connection, never crashes, and still serves the next client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/Streaming.h"
#include "common/Types.h"
#include "service/CommandServer.h"
#include "support/TestEngine.h"

namespace {

struct TFuzzServer {
  TestSupport::TestEngine Engine{"pw-fuzz-http", {.Timer = false}};
  std::unique_ptr<Core::TCoreHttpCommandServer> Server;
  uint16_t Port = 0;

  TFuzzServer() {
    {
      Core::TCoreSettingsLock lock(Engine->Settings());
      Engine->Settings().SetUserPassword("pw");
      Engine->Settings().SetLimitedPassword("lim");
      Engine->Settings().SetLimitedEnabledSet(0x0055);
    }
    // Handlers that read typed arguments as real ones do.
    Core::TCommandTable table;
    for (int i = 1; i <= static_cast<int>(Common::XmlLastCommand); ++i)
      table.Add(static_cast<Common::TXMLCommand>(i), [](Core::TCommandEnv&, Core::TCMDReader& reader, Common::TCMDWriter& writer) {
        writer.WriteInteger("id", reader.ReadInteger("id"));
        writer.WriteString("text", Common::XMLSafeText(reader.ReadString("item")));
        writer.WriteBoolean("enabled", reader.ReadBoolean("enabled"));
      });
    Server = std::make_unique<Core::TCoreHttpCommandServer>(Core::TCommandEnv{Engine.Engine(), {}}, std::move(table));
    Server->SetPort(0);
    Core::THttpLimits limits;
    limits.MaxBody = 1 << 20;
    limits.IdleTimeoutMs = 2000;
    Server->SetLimits(limits);
    Server->Start();
    Port = Server->GetBoundPorts().at(0);
  }
};

TFuzzServer& Server() {
  static TFuzzServer* server = new TFuzzServer();  // lives until the process ends
  return *server;
}

// libFuzzer's time-out alarm interrupts system calls (its handler is installed without SA_RESTART),
// so an interrupted connect is tried again on a fresh socket rather than read as an unreachable
// server.
int Connect(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    ::close(fd);
    // A burst of short connections can also leave no local port free for a moment.
    if (error != EINTR && error != EADDRNOTAVAIL && error != EAGAIN) {
      std::fprintf(stderr, "connect to the command server failed: %s\n", std::strerror(error));
      return -1;
    }
    ::usleep(20000);
  }
  std::fprintf(stderr, "connect to the command server kept being interrupted\n");
  return -1;
}

// Sends the bytes, closes the sending side and reads until the server closes; false when the
// server could not be reached.
bool Exchange(uint16_t port, const std::string& bytes, std::string* answer = nullptr) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (answer) answer->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// A connection's thread may still be at work after the client saw the end of the answer (the
// server half-closes first when it leaves a body unread, then drains). Each input ends only when
// every connection has, so the per-input leak check never sees another input's objects in flight.
void WaitIdle(const Core::TCoreHttpServer& server) {
  for (int i = 0; i < 100000 && server.ConnectionCount() != 0; ++i) ::usleep(50);
  if (server.ConnectionCount() != 0) {
    std::fprintf(stderr, "a connection of the command server never ended\n");
    std::abort();
  }
}

std::string Base64(std::string_view text) {
  std::string encoded = Common::EncodeBase64(text);
  std::erase(encoded, '\r');
  std::erase(encoded, '\n');
  return encoded;
}

std::string_view Take(std::string_view& rest) {
  const size_t cut = rest.find('\0');
  const std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzServer& server = Server();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string request;
  if (flags & 1) {
    request.assign(rest);  // the bytes as they are
  } else {
    const std::string_view fields = Take(rest);
    const std::string_view credentials = Take(rest);
    std::string body(rest);
    request = (flags & 2) ? "GET " : "POST ";
    request += (flags & 4) ? "/?user=sysop&pass=" + std::string(credentials.substr(credentials.find(':') + 1)) : "/";
    request += " HTTP/1.1\r\nHost: fuzz\r\n";
    if (!(flags & 4)) request += "Authorization: Basic " + Base64(credentials) + "\r\n";
    if (flags & 8) {
      const Common::TBytes packed = Common::GZipCompressStream(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      body.assign(packed.begin(), packed.end());
    }
    if (flags & (8 | 16)) request += "Content-Encoding: gzip\r\n";
    if (flags & 32) request += "Accept-Encoding: gzip\r\n";
    request += std::string(fields);
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  if (!Exchange(server.Port, request)) std::abort();
  WaitIdle(*server.Server);
  // The server still serves: a well-formed command gets its reply.
  static const std::string probe = [] {
    const std::string document = [] {
      std::string text;
      Common::TCMDWriter writer(text);
      writer.SetCommand(Common::TXMLCommand::XmlGetRules);
      writer.Save();
      return text;
    }();
    return "POST / HTTP/1.1\r\nHost: fuzz\r\nAuthorization: Basic " + Base64("sysop:pw") +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n" + document;
  }();
  static unsigned runs = 0;
  if (++runs % 64 == 0) {
    std::string answer;
    if (!Exchange(server.Port, probe, &answer)) std::abort();
    WaitIdle(*server.Server);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) {
      std::fprintf(stderr, "the command server no longer serves: %.200s\n", answer.c_str());
      std::abort();
    }
  }
  return 0;
}
