// pwengine: the traffic shaping and accounting daemon.
//
// Without a command it runs the engine in the foreground, as systemd starts it: it attaches the
// interfaces its configuration file names, builds the engine (the controller), tells systemd it is
// ready, and runs until SIGTERM or SIGINT, when it takes the engine down and ends with exit code 0.
// A start that fails ends with exit code 1; a critical event ends the process with exit code 31,
// which makes systemd restart it. Start and stop failures also go to syslog.
//
// `pwengine attach IFACE` and `pwengine detach IFACE` put an interface behind the engine or take it
// back, and record that in the configuration file; "-sinstall" and "-suninstall" install or remove
// the systemd unit (an installer calls them: they end with exit code 0 and report a failure on
// stderr).
#include <signal.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <exception>
#include <string>
#include <utility>

#include <algorithm>
#include <vector>

#include "common/Types.h"
#include "platform/Attachment.h"
#include "platform/ConfigFile.h"
#include "platform/LinuxDriver.h"
#include "platform/Paths.h"
#include "service/CoreMain.h"
#include "service/Service.h"

namespace {

void Usage(FILE* out) {
  const Core::THttpPeerLimits peer;
  std::fprintf(out,
               "usage: pwengine [--data-dir DIR] [--config FILE]\n"
               "       pwengine [--config FILE] attach|detach IFACE\n"
               "       pwengine -sinstall|-suninstall\n"
               "       pwengine --version|--help\n"
               "  without a command the engine runs in the foreground until SIGTERM or SIGINT\n"
               "  --data-dir DIR  keep the database in DIR instead of %s (also $%s)\n"
               "  --config FILE   the configuration file instead of %s (also $%s)\n"
               "  --version       print the version and exit\n"
               "  attach IFACE    put the interface behind the engine (root); kept across restarts\n"
               "  detach IFACE    give the interface back to this machine's stack as it was found\n"
               "  -sinstall       install, enable and start the systemd unit %s (root)\n"
               "  -suninstall     stop, disable and remove it\n"
               "the configuration file's [Parameters] section:\n"
               "  CommandPort=N     the console's command port (default %u)\n"
               "  MaxRequestMiB=N   the largest command request, and its size unpacked, in MiB (default %u)\n"
               "  MaxConnectionsPerAddress=N  the most connections one address holds on each HTTP server\n"
               "                    (default and most: half of the server's)\n"
               "  RequestHeadSeconds=N  a request's head is whole within N seconds, or 408 (default %u)\n"
               "  RequestBodyGraceSeconds=N, MinBodyBytesPerSecond=R  a body may take N seconds and one\n"
               "                    more for every R bytes, or 408 (defaults %u, %u)\n"
               "  StateBudgetMiB=N  the memory the streams of tracking rules, tracked connections, inspected\n"
               "                    flows and mapped connections may take, in MiB (default %u, at least %u)\n",
               Platform::DefaultDataDir, Platform::DataDirEnvVar, Platform::DefaultConfigFile,
               Platform::ConfigFileEnvVar, Core::ServiceUnitName, Core::DefaultCommandPort, Core::DefaultMaxRequestMiB,
               peer.HeadTimeoutMs / 1000, peer.BodyGraceMs / 1000, peer.MinBodyBytesPerSecond,
               Core::TStateBudget::DefaultMiB, Core::TStateBudget::MinMiB);
}

// Attaches or detaches one interface and records it in the configuration file. A refusal changes
// nothing: the file is read before the interface is touched, and an interface whose change
// cannot be recorded is put back.
int AttachCommand(const std::string& verb, const std::string& iface, const std::string& configPath) {
  Platform::ConfigFile config;
  std::string error;
  if (!Platform::CanAttach(error) || !config.Load(configPath, error)) {
    std::fprintf(stderr, "pwengine: %s %s: %s\n", verb.c_str(), iface.c_str(), error.c_str());
    return 1;
  }
  const bool attach = verb == "attach";
  Platform::TAttachResult result = attach ? Platform::AttachInterface(iface) : Platform::DetachInterface(iface);
  if (!result.Warning.empty()) std::fprintf(stderr, "pwengine: warning: %s\n", result.Warning.c_str());
  if (!result.Ok) {
    std::fprintf(stderr, "pwengine: %s %s: %s\n", verb.c_str(), iface.c_str(), result.Error.c_str());
    return 1;
  }
  std::vector<std::string> names = config.AttachedInterfaces();
  names.erase(std::remove(names.begin(), names.end(), iface), names.end());
  if (attach) names.push_back(iface);
  config.SetAttachedInterfaces(names);
  if (!config.Save(configPath, error)) {
    if (attach) {
      const Platform::TAttachResult undone = Platform::DetachInterface(iface);
      if (!undone.Ok) error += "; " + iface + " stays attached: " + undone.Error;
    }
    std::fprintf(stderr, "pwengine: %s %s: %s\n", verb.c_str(), iface.c_str(), error.c_str());
    return 1;
  }
  std::printf("pwengine: %s %s\n", iface.c_str(), attach ? "attached" : "detached");
  return 0;
}

// Attaches what the configuration file names and is not attached yet; a failure is reported and
// the rest goes on.
void ReapplyAttachments(const std::string& configPath) {
  Platform::ConfigFile config;
  std::string error;
  if (!config.Load(configPath, error)) {
    std::fprintf(stderr, "pwengine: warning: %s\n", error.c_str());
    return;
  }
  for (const std::string& iface : config.AttachedInterfaces()) {
    const Platform::TAttachResult result = Platform::AttachInterface(iface, true);
    if (!result.Warning.empty()) std::fprintf(stderr, "pwengine: warning: %s\n", result.Warning.c_str());
    if (!result.Ok) std::fprintf(stderr, "pwengine: warning: attach %s: %s\n", iface.c_str(), result.Error.c_str());
  }
}

// The command server's port and request cap from the configuration file; the defaults when it
// cannot be read (that is reported; a wrong value is logged by the engine).
Core::TCommandServerConfig CommandServerConfig(const std::string& configPath) {
  Platform::ConfigFile config;
  std::string error;
  if (!config.Load(configPath, error)) {
    std::fprintf(stderr, "pwengine: warning: %s\n", error.c_str());
    return {};
  }
  return Core::ReadCommandServerConfig(config);
}

// What one client may take of the engine's HTTP servers, from the configuration file; the defaults
// when it cannot be read (CommandServerConfig reports that; a wrong value is logged by the engine).
Core::THttpServersConfig HttpServersConfig(const std::string& configPath) {
  Platform::ConfigFile config;
  std::string error;
  if (!config.Load(configPath, error)) return {};
  return Core::ReadHttpServersConfig(config);
}

// The memory budget of the engine's state from the configuration file; the default when it cannot
// be read (CommandServerConfig reports that; a wrong value is logged by the engine).
Core::TStateBudgetConfig StateBudgetConfig(const std::string& configPath) {
  Platform::ConfigFile config;
  std::string error;
  if (!config.Load(configPath, error)) return {};
  return Core::ReadStateBudgetConfig(config);
}

// The mail client's TLS policy from the configuration file's [Mail] section: certificates are
// checked unless AcceptUnverifiedCertificate says yes (an internal relay without a usable
// certificate); TrustFile names authorities trusted beside the system's. A value that is no yes or
// no is reported and the certificates are checked.
Core::TSmtpClientOptions MailOptions(const std::string& configPath) {
  Core::TSmtpClientOptions options;
  Platform::ConfigFile config;
  std::string error;
  if (!config.Load(configPath, error)) return options;
  bool unverified = false;
  if (!config.GetBool("Mail", "AcceptUnverifiedCertificate", false, unverified))
    std::fprintf(stderr, "pwengine: warning: AcceptUnverifiedCertificate in %s is neither yes nor no\n",
                 configPath.c_str());
  options.VerifyCertificate = !unverified;
  config.Get("Mail", "TrustFile", options.TrustFile);
  return options;
}

void Failure(const char* what, const std::string& message) {
  syslog(LOG_ERR, "Unexpected %s error occurred. Error message: %s\n", what, message.c_str());
  std::fprintf(stderr, "pwengine: %s failed: %s\n", what, message.c_str());
}

int RunDaemon(const std::string& configPath) {
  // Blocked before any thread starts, so every thread inherits it and the signals wait for sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A shell starts a background job with SIGINT ignored, and an ignored signal never reaches
  // sigwait: the default disposition is put back (the signals stay blocked, so it kills nothing).
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // A peer that closes its end while a server or the mailer writes must fail that write, not end the
  // engine.
  signal(SIGPIPE, SIG_IGN);
  openlog("pwengine", LOG_PID, LOG_DAEMON);

  ReapplyAttachments(configPath);
  Platform::LinuxDriver driver;
  std::unique_ptr<Core::TCoreMain> engine;
  try {
    Core::TCoreMainOptions options;
    options.Driver = &driver;
    options.CommandServer = CommandServerConfig(configPath);
    options.HttpServers = HttpServersConfig(configPath);
    options.StateBudget = StateBudgetConfig(configPath);
    options.Mail = MailOptions(configPath);
    engine = std::make_unique<Core::TCoreMain>(std::move(options));
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (!driver.LastError().empty()) message += " (" + driver.LastError() + ")";
    Failure("startup", message);
    return 1;
  }
  std::printf("pwengine %s: running; database %s at schema %d; commands on port %u\n",
              Common::GetFileVersionString().c_str(), Platform::DatabaseFileName().c_str(),
              static_cast<int>(Core::TCoreDB::SchemaVersion), engine->Engine()->CommandPort());
  std::fflush(stdout);
  sd_notify(0, "READY=1");

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  sd_notify(0, "STOPPING=1");
  try {
    engine->Shutdown();
  } catch (const std::exception& e) {
    Failure("shutdown", e.what());
  }
  engine.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Core::TServiceSwitch serviceSwitch = Core::FindServiceSwitch(std::vector<std::string>(argv, argv + argc));
  if (serviceSwitch != Core::TServiceSwitch::ssNone) {
    const Core::TServiceInstallOptions options;
    const std::string failure = serviceSwitch == Core::TServiceSwitch::ssInstall ? Core::InstallServiceSilently(options)
                                                                                 : Core::UninstallServiceSilently(options);
    if (!failure.empty()) std::fprintf(stderr, "pwengine: %s\n", failure.c_str());
    return 0;
  }
  std::string configPath = Platform::ConfigFileName();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "attach" || arg == "detach") {
      if (i + 2 != argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "pwengine: %s needs one interface name\n", arg.c_str());
        return 2;
      }
      return AttachCommand(arg, argv[i + 1], configPath);
    } else if (arg == "--config") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "pwengine: --config needs a file\n");
        return 2;
      }
      configPath = argv[++i];
    } else if (arg == "--version") {
      std::printf("pwengine %s\n", Common::GetFileVersionString().c_str());
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--data-dir" || arg.rfind("--data-dir=", 0) == 0) {
      std::string dir;
      if (arg != "--data-dir") {
        dir = arg.substr(std::strlen("--data-dir="));
      } else if (i + 1 < argc) {
        dir = argv[++i];
      } else {
        std::fprintf(stderr, "pwengine: --data-dir needs a folder\n");
        return 2;
      }
      // An empty folder would fall back to the default one: the administrator asked for another.
      if (dir.empty()) {
        std::fprintf(stderr, "pwengine: --data-dir needs a folder, not an empty text\n");
        return 2;
      }
      Platform::SetDataDirOverride(dir);
    } else {
      std::fprintf(stderr, "pwengine: unknown argument \"%s\"\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }

  return RunDaemon(configPath);
}
