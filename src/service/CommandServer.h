#pragma once
// The engine's end of the command protocol: the HTTP server on which a console (or curl) posts
// one command document per request and gets one reply document back. POST only, a login for every
// request ("sysop" with the full-access or the limited password), keep-alive, gzip replies when
// asked for. A limited login runs only the commands its rights allow; every command goes to its
// handler in the command table, which every family of handlers fills (BuildCommandTable).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/StateBudget.h"
#include "common/Settings.h"
#include "service/CommandTable.h"
#include "service/HttpServer.h"

namespace Platform {
class ConfigFile;
}

namespace Core {

constexpr uint16_t DefaultCommandPort = 8701;
// The most bytes of a request body, and of a gzip body once unpacked, unless the configuration
// file says otherwise: well above the largest database a console restores.
constexpr uint32_t DefaultMaxRequestMiB = 256;

// The command server's settings from the daemon's configuration file ([Parameters] CommandPort=,
// MaxRequestMiB=). A missing file or key gives the default silently; a value that is no whole
// number in range gives the default and a line in Problems, for the event log once it exists.
struct TCommandServerConfig {
  uint16_t Port = DefaultCommandPort;
  uint64_t MaxRequest = uint64_t{DefaultMaxRequestMiB} << 20;
  std::vector<std::string> Problems;
};
TCommandServerConfig ReadCommandServerConfig(const Platform::ConfigFile& Config);

// What one client may take of every HTTP server of the engine (the command server, the end-user
// page server, the redirectors), from the configuration file's [Parameters]
// MaxConnectionsPerAddress=, RequestHeadSeconds=, RequestBodyGraceSeconds= and
// MinBodyBytesPerSecond=; missing keys and wrong values as above ("Custom client limit is
// invalid", with the key).
struct THttpServersConfig {
  THttpPeerLimits Peer;
  std::vector<std::string> Problems;
};
THttpServersConfig ReadHttpServersConfig(const Platform::ConfigFile& Config);

// The memory budget of the engine's state per address and connection ([Parameters]
// StateBudgetMiB=, TStateBudget); a missing key gives the default, a wrong value the default and
// "Memory budget value is invalid" in Problems.
struct TStateBudgetConfig {
  uint64_t Bytes = uint64_t{TStateBudget::DefaultMiB} << 20;
  std::vector<std::string> Problems;
};
TStateBudgetConfig ReadStateBudgetConfig(const Platform::ConfigFile& Config);

// Compares two secrets in a time that does not depend on where they differ.
bool SameSecret(std::string_view A, std::string_view B);
// 127.0.0.0/8 and ::1.
bool IsLoopbackAddress(const std::string& IP);
// While the full-access password is empty (a fresh install), only this machine may log in: a
// remote console needs a password first.
bool LoginAllowedFrom(const std::string& UserPassword, const std::string& RemoteIP);

// Whether a limited login with the rights Granted may run the reader's command; raises
// ESoftException "Forbidden command in limited session" when not. Reads the usage reports' "id"
// (0, every rule, needs the global-report right).
void CheckLimitedCommand(TCMDReader& Reader, Common::TLimitedEnabledSet Granted);

// Every family's handlers in one table.
TCommandTable BuildCommandTable();

class TCoreHttpCommandServer : public TCoreHttpServer {
public:
  // POST only, a login for it, keep-alive and gzip replies on. The owner sets the port, the limits
  // and the log sink, then starts it.
  explicit TCoreHttpCommandServer(TCommandEnv Env, TCommandTable Table = BuildCommandTable());
  ~TCoreHttpCommandServer() override;

protected:
  bool AuthenticatePost(const std::string& User, const std::string& Pass, const std::string& RemoteIP,
                        int32_t& AccessLevel) override;
  // A document that cannot be read (empty, a root other than "root", no "status") raises out of
  // here: no reply document, the server answers 500. Otherwise the reply names the command and
  // carries status 1, or 0 with the failure's message after whatever the handler wrote.
  void HandlePost(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override;

private:
  TCommandEnv FEnv;
  TCommandTable FTable;
};

}  // namespace Core
