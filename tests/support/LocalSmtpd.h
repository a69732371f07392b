#pragma once
// A real SMTP server on 127.0.0.1 (or ::1) for delivery tests: Debian's aiosmtpd, run by the system's Python
// (the python3 first on PATH may be another build that lacks it), storing what it receives in a
// maildir of the test's own. Available() says whether it can run here; the test skips otherwise.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

extern char** environ;

namespace TestSupport {

class LocalSmtpd {
public:
  static constexpr const char* Python = "/usr/bin/python3";

  static bool Available() {
    return access(Python, X_OK) == 0 && std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") == 0;
  }

  // Whether this machine's loopback takes IPv6 (::1), for a server on it.
  static bool IPv6Available() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    const TAddress any = Loopback(true, 0);
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&any.Addr), any.Size) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }

  explicit LocalSmtpd(bool ipv6 = false) : FDir("pw-smtpd"), FIPv6(ipv6) {
    FPort = FreePort();
    // aiosmtpd takes the port after the last colon: an IPv6 address goes without brackets.
    const std::string listen = (ipv6 ? "::1:" : "127.0.0.1:") + std::to_string(FPort);
    const std::string maildir = FDir / "maildir";
    std::vector<std::string> args = {Python, "-m", "aiosmtpd", "-n", "-l", listen, "-c", "aiosmtpd.handlers.Mailbox", maildir};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, Python, nullptr, nullptr, argv.data(), environ) != 0) FPid = -1;
    // Ready once it accepts a connection; it starts within a second or two.
    for (int i = 0; i < 200 && FPid > 0 && !Accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FMaildir = maildir;
  }
  ~LocalSmtpd() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      int status = 0;
      waitpid(FPid, &status, 0);
    }
  }
  LocalSmtpd(const LocalSmtpd&) = delete;
  LocalSmtpd& operator=(const LocalSmtpd&) = delete;

  bool Running() const { return FPid > 0; }
  uint16_t Port() const { return FPort; }

  // The messages stored so far, as received (headers and body, as the maildir keeps them).
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(FMaildir + "/new", ec)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      messages.push_back(text.str());
    }
    return messages;
  }

private:
  struct TAddress {
    sockaddr_storage Addr{};
    socklen_t Size = 0;
  };
  static TAddress Loopback(bool ipv6, uint16_t port) {
    TAddress address;
    if (ipv6) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&address.Addr);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_loopback;
      addr->sin6_port = htons(port);
      address.Size = sizeof(sockaddr_in6);
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&address.Addr);
      addr->sin_family = AF_INET;
      addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr->sin_port = htons(port);
      address.Size = sizeof(sockaddr_in);
    }
    return address;
  }

  uint16_t FreePort() const {
    const int fd = socket(FIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    TAddress address = Loopback(FIPv6, 0);
    socklen_t size = address.Size;
    bind(fd, reinterpret_cast<sockaddr*>(&address.Addr), address.Size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address.Addr), &size);
    close(fd);
    return FIPv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address.Addr)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&address.Addr)->sin_port);
  }

  bool Accepts() const {
    const int fd = socket(FIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const TAddress address = Loopback(FIPv6, FPort);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address.Addr), address.Size) == 0;
    close(fd);
    return ok;
  }

  TempDir FDir;
  bool FIPv6 = false;
  std::string FMaildir;
  uint16_t FPort = 0;
  pid_t FPid = -1;
};

}  // namespace TestSupport
