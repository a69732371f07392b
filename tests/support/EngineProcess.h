#pragma once
// The engine built beside the console's tests (PW_ENGINE_PATH) as a child process: a data folder and
// a configuration file of its own (PACEWELL_CONF, a free command port, no interface attached), so it
// needs no adapter and touches nothing of this machine's. Ready once its command port takes a
// connection; stopped with SIGTERM when the object goes (SIGKILL if it does not end), and told to
// end with its parent, so a crashed test leaves no engine behind.
//
// Seeding goes through the engine's real commands, logged in as the fixture knows how:
//
//   TestSupport::EngineProcess engine;
//   engine.SetPasswords("full", "limited", rights);
//   Common::TCommonGroupItem group;  ...
//   engine.AddItem(Common::TXMLCommand::XmlAddGroup, group);
//   client.SetHost(engine.Host());

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Adapter.h"
#include "common/Remoting.h"
#include "common/Settings.h"
#include "common/Streaming.h"
#include "common/Types.h"
#include "support/TempDir.h"

extern char** environ;

namespace TestSupport {

class EngineProcess {
public:
  // On a free command port, or on the port given (in a network namespace of the test's own, where
  // the default port is sure to be free).
  explicit EngineProcess(uint16_t port = 0) : FDir("pw-console-engine") {
    FDataDir = FDir / "data";
    FConfig = FDir / "pwengine.conf";
    FLog = FDir / "engine.log";
    // A port found free can be taken by someone else before the engine binds it: then try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      FPort = port != 0 ? port : FreePort();
      std::ofstream(FConfig) << "[Parameters]\nCommandPort=" << FPort << "\n";
      Spawn();
      if (WaitReady()) return;
      const std::string output = Output();
      Stop();
      if (port != 0 || output.find("Cannot listen on port") == std::string::npos)
        throw std::runtime_error("pwengine did not start:\n" + output);
    }
    throw std::runtime_error("pwengine found no free command port");
  }
  ~EngineProcess() { Stop(); }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  uint16_t Port() const { return FPort; }
  // The host text a console is given for it (a loopback address: compressed bodies).
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  const std::string& DataDir() const { return FDataDir; }
  pid_t Pid() const { return FPid; }
  // What the engine wrote to stdout and stderr so far.
  std::string Output() const {
    std::ifstream in(FLog);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The password the fixture logs in with when it seeds (the access password as it set it).
  const std::string& SeedPassword() const { return FSeedPassword; }

  // One command posted as a console would, logged in as sysop with the seed password; the reply
  // document. An HTTP error or a reply with status 0 raises std::runtime_error with the reason.
  std::string Command(Common::TXMLCommand command, const std::function<void(Common::TCMDWriter&)>& payload = {}) {
    std::string document;
    {
      Common::TCMDWriter writer(document);
      writer.SetCommand(command);
      if (payload) payload(writer);
      writer.SelectRoot();
      writer.Save();
    }
    const std::string reply = Post(document);
    Common::TCMDReader reader(reply);
    reader.Load();
    if (!reader.Status())
      throw std::runtime_error(std::string(Common::XMLCommandName(command)) + " failed: " + reader.Message());
    return reply;
  }

  // An Add or Edit command with the record as its "item".
  void AddItem(Common::TXMLCommand command, Common::TRemotable& record) {
    Command(command, [&](Common::TCMDWriter& writer) {
      writer.EnterElement("item");
      record.SaveToXML(writer);
    });
  }

  // The settings as the engine holds them (a full login).
  void GetSettings(Common::TCommonSettings& settings) {
    const std::string reply = Command(Common::TXMLCommand::XmlGetSettings);
    Common::TCMDReader reader(reply);
    reader.Load();
    reader.EnterElement("item");
    settings.LoadFromXML(reader);
  }

  // Fetches the settings, lets `change` edit them and stores them again.
  void ChangeSettings(const std::function<void(Common::TCommonSettings&)>& change) {
    Common::TCommonSettings settings;
    GetSettings(settings);
    change(settings);
    AddItem(Common::TXMLCommand::XmlSetSettings, settings);
  }

  // Sets the access password, the limited password and the limited login's rights.
  void SetPasswords(const std::string& full, const std::string& limited, Common::TLimitedEnabledSet rights) {
    ChangeSettings([&](Common::TCommonSettings& settings) {
      settings.SetUserPassword(full);
      settings.SetLimitedPassword(limited);
      settings.SetLimitedEnabledSet(rights);
    });
    FSeedPassword = full;
  }

  // Stops the engine and starts it again with the same port, data folder and configuration, so
  // that it loads what was written into its database while it was stopped.
  void Restart() {
    Stop();
    Spawn();
    if (!WaitReady()) throw std::runtime_error("pwengine did not start again:\n" + Output());
  }

  // A bridge between two adapter IDs (the engine takes IDs of adapters it does not have).
  void AddBridge(const std::string& name, uint32_t srcAdapterID, uint32_t dstAdapterID) {
    Common::TCommonBridgeItem bridge;
    bridge.SetName(name);
    bridge.SetSrcAdapterID(srcAdapterID);
    bridge.SetDstAdapterID(dstAdapterID);
    AddItem(Common::TXMLCommand::XmlAddBridge, bridge);
  }

private:
  static uint16_t FreePort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no socket for a free port");
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin6_port);
  }

  void Spawn() {
    std::vector<std::string> args = {PW_ENGINE_PATH, "--data-dir", FDataDir};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "PACEWELL_", 9) != 0) env.emplace_back(*e);
    env.push_back("PACEWELL_CONF=" + FConfig);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int log = ::open(FLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    FPid = ::fork();
    if (FPid == 0) {
      // Only async-signal-safe calls from here on.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(null, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(log);
    ::close(null);
    if (FPid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  }

  // True once the command port takes a connection; false when the engine ended first.
  bool WaitReady() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return false;
      }
      // A port found free may be taken meanwhile by another test's engine, which would then answer
      // our connections while ours fails to listen and ends.
      if (Accepts() && ListensHere()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool Accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(FPort);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  // Whether the socket listening on the port is one of our engine's (by its inode, in the engine's
  // own network namespace's tables).
  bool ListensHere() const {
    std::set<std::string> listening;
    for (const char* table : {"tcp", "tcp6"}) {
      std::ifstream in("/proc/" + std::to_string(FPid) + "/net/" + table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const size_t colon = local.rfind(':');
        if (state == "0A" && colon != std::string::npos &&
            std::strtoul(local.c_str() + colon + 1, nullptr, 16) == FPort)
          listening.insert("socket:[" + inode + "]");
      }
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(FPid) + "/fd", error)) {
      std::error_code linkError;
      if (listening.count(std::filesystem::read_symlink(entry.path(), linkError).string()) != 0) return true;
    }
    return false;
  }

  void Stop() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(FPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FPid = -1;
  }

  // One request on a connection of its own, plain, with the seed login; a hung engine fails the
  // read after 60 s instead of hanging the test.
  std::string Post(const std::string& document) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(FPort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot connect to the engine");
    }
    std::string login = Common::EncodeBase64("sysop:" + FSeedPassword);
    std::erase(login, '\r');
    std::erase(login, '\n');
    std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Basic " + login +
                          "\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n" + document;
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buffer[65536];
    while (true) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t head = reply.find("\r\n\r\n");
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || head == std::string::npos)
      throw std::runtime_error("the engine's reply is no HTTP reply: " + reply.substr(0, 200));
    if (reply.compare(9, 3, "200") != 0) throw std::runtime_error("the engine answered " + reply.substr(0, head));
    // The engine ends a Connection: close reply at the close, so the body is the rest.
    return reply.substr(head + 4);
  }

  TempDir FDir;
  std::string FDataDir;
  std::string FConfig;
  std::string FLog;
  uint16_t FPort = 0;
  pid_t FPid = -1;
  std::string FSeedPassword;
};

}  // namespace TestSupport
