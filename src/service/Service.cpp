/*
 * Finds the install and uninstall switches and carries them out by writing or deleting a systemd
 * unit file and running systemctl as a child process. Installing and removing both begin by
 * looking for the unit file, whose existence alone counts as installed. Each systemctl call goes
 * through RunSystemctl, which polls the child against a deadline and leaves the reason of a
 * failure in a string that is handed up to the caller. The order matters: systemd must reload
 * after the file appears and before the unit is enabled or started, and again once the file is
 * gone.
 */
#include "service/Service.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

// POSIX leaves this declaration to the program. Passing it on gives systemctl the same environment
// as this process.
extern char** environ;

namespace Core {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Name must be given in lower case, since only the argument is lowered. "/SInstall" matches
// "sinstall"; "--sinstall" does not, because one leading character is dropped and "-sinstall"
// remains.
bool HasSwitch(const std::vector<std::string>& Arguments, const std::string& Name) {
  for (size_t i = 1; i < Arguments.size(); ++i) {
    const std::string& arg = Arguments[i];
    if (arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') && Lower(arg.substr(1)) == Name) return true;
  }
  return false;
}

// Runs systemctl with the arguments and waits at most the options' time; a child still running
// then is killed. Returns the exit code, or -1 with the reason in Error.
int RunSystemctl(const TServiceInstallOptions& Options, const std::vector<std::string>& Arguments, std::string& Error) {
  std::vector<std::string> args{Options.Systemctl};
  args.insert(args.end(), Arguments.begin(), Arguments.end());
  // argv points into the strings of args, so args must be complete before this loop and stay
  // unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string line = "systemctl";
  for (const std::string& a : Arguments) line += " " + a;

  pid_t pid = 0;
  // posix_spawnp returns the error number itself, which is why the message below uses the result
  // and not errno.
  const int spawned = posix_spawnp(&pid, Options.Systemctl.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    Error = line + ": " + std::strerror(spawned);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Options.WaitSeconds);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs; the loop then sleeps 20 ms and asks again, as
    // it does after an interrupted call.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      Error = line + ": " + std::strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child is still waited for, or it would remain as a zombie.
      waitpid(pid, &status, 0);
      Error = line + ": no answer within " + std::to_string(Options.WaitSeconds) + " s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status)) {
    Error = line + ": ended by a signal";
    return -1;
  }
  return WEXITSTATUS(status);
}

// Runs systemctl and wants exit code 0.
bool Systemctl(const TServiceInstallOptions& Options, const std::vector<std::string>& Arguments, std::string& Error) {
  const int code = RunSystemctl(Options, Arguments, Error);
  if (code == 0) return true;
  // A positive code comes from systemctl itself and has no text yet; for -1 RunSystemctl has
  // already set Error.
  if (code > 0) {
    Error = "systemctl";
    for (const std::string& a : Arguments) Error += " " + a;
    Error += " failed with exit code " + std::to_string(code);
  }
  return false;
}

std::filesystem::path UnitPath(const TServiceInstallOptions& Options) {
  return std::filesystem::path(Options.UnitDir) / ServiceUnitName;
}

bool IsServiceInstalled(const TServiceInstallOptions& Options) {
  std::error_code ec;
  return std::filesystem::exists(UnitPath(Options), ec);
}

bool IsServiceRunning(const TServiceInstallOptions& Options) {
  std::string ignored;
  // A systemctl that cannot be run or does not answer in time also counts as not running.
  return RunSystemctl(Options, {"is-active", "--quiet", ServiceUnitName}, ignored) == 0;
}

std::string ProgramPath(const TServiceInstallOptions& Options) {
  if (!Options.ProgramPath.empty()) return Options.ProgramPath;
  std::error_code ec;
  // The link leads to the running executable. A failure gives an empty path, which the
  // installation reports.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

// A path with a space or a quote is quoted for the unit's command line.
std::string UnitQuoted(const std::string& Path) {
  // A backslash alone also calls for quotes. /opt/my app/svc becomes "/opt/my app/svc", and a
  // quote or backslash inside gets a backslash in front.
  if (Path.find_first_of(" \t\"\\") == std::string::npos) return Path;
  std::string quoted = "\"";
  for (char c : Path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

TServiceSwitch FindServiceSwitch(const std::vector<std::string>& Arguments) {
  if (HasSwitch(Arguments, "sinstall")) return TServiceSwitch::ssInstall;
  if (HasSwitch(Arguments, "suninstall")) return TServiceSwitch::ssUninstall;
  return TServiceSwitch::ssNone;
}

std::string ServiceUnitText(const std::string& ProgramPath) {
  return "# Monitors and controls bandwidth usage.\n"
         "[Unit]\n"
         "Description=Tervane Pacewell Service\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" + UnitQuoted(ProgramPath) + "\n"
         // A critical event ends the engine with exit code 31: it is restarted.
         "Restart=on-failure\n"
         "RestartSec=2\n"
         // Packet sockets, the TAP devices and nftables of the attached interfaces; the
         // command port.
         "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE\n"
         "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE\n"
         "StateDirectory=tervane/pacewell\n"
         "PrivateTmp=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string InstallServiceSilently(const TServiceInstallOptions& Options) {
  if (IsServiceInstalled(Options)) return {};
  const std::string program = ProgramPath(Options);
  if (program.empty()) return "the program's own path cannot be read";
  const std::filesystem::path unit = UnitPath(Options);
  {
    std::ofstream out(unit, std::ios::binary | std::ios::trunc);
    out << ServiceUnitText(program);
    // Closing flushes the buffer, so a full disk shows in the stream's state before it is tested.
    out.close();
    if (!out) {
      std::error_code ec;
      // A partly written unit would make the next installation believe the service is already
      // there.
      std::filesystem::remove(unit, ec);
      return "cannot write " + unit.string();
    }
  }
  std::string error;
  if (!Systemctl(Options, {"daemon-reload"}, error) || !Systemctl(Options, {"enable", ServiceUnitName}, error))
    return error;
  // A notify service's start returns once the engine has said it is ready.
  if (!Systemctl(Options, {"start", ServiceUnitName}, error)) return error;
  if (!IsServiceRunning(Options)) return std::string(ServiceUnitName) + " is installed but not running";
  return {};
}

std::string UninstallServiceSilently(const TServiceInstallOptions& Options) {
  if (!IsServiceInstalled(Options)) return {};
  // The removal goes on when the stop or the disabling fails: the unit is gone at the next reload,
  // and the first failure is reported.
  std::string error;
  // Keeps the first failure of stop, disable and reload. A unit file that cannot be deleted ends
  // the removal at once and is reported instead of it.
  std::string failure;
  if (IsServiceRunning(Options) && !Systemctl(Options, {"stop", ServiceUnitName}, error)) failure = error;
  if (!Systemctl(Options, {"disable", ServiceUnitName}, error) && failure.empty()) failure = error;
  std::error_code ec;
  std::filesystem::remove(UnitPath(Options), ec);
  if (ec) return "cannot remove " + UnitPath(Options).string() + ": " + ec.message();
  if (!Systemctl(Options, {"daemon-reload"}, error) && failure.empty()) failure = error;
  return failure;
}

}  // namespace Core
