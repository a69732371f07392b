#pragma once
// The service program's side of systemd: the switches that install or remove the engine as the unit
// PWService.service, and the unit's text. Installing writes the unit, enables it and starts it;
// removing stops a running service first, then disables it and deletes the unit. systemctl runs as
// child processes, each waited for at most a bounded time. An installer calls these silently: the
// program ends with exit code 0 either way, and the reason of a failure is returned for stderr.

#include <string>
#include <vector>

namespace Core {

constexpr const char* ServiceUnitName = "PWService.service";

enum class TServiceSwitch { ssNone, ssInstall, ssUninstall };

// "sinstall" or "suninstall" after "-" or "/", in any letter case, as a whole argument ("-sinstallx"
// is neither). "sinstall" wins when both are given. Arguments[0] is the program.
TServiceSwitch FindServiceSwitch(const std::vector<std::string>& Arguments);

struct TServiceInstallOptions {
  // The folder of the unit file.
  std::string UnitDir = "/etc/systemd/system";
  // The program the unit starts; the running program's own path when empty.
  std::string ProgramPath;
  // Looked up on PATH unless it names a path.
  std::string Systemctl = "systemctl";
  // The longest wait for one systemctl call.
  int WaitSeconds = 30;
};

// The unit file's text for the program.
std::string ServiceUnitText(const std::string& ProgramPath);

// Installs, enables and starts the service; an installed service is left as it is. Returns the
// reason of a failure, empty on success.
std::string InstallServiceSilently(const TServiceInstallOptions& Options);
// Stops a running service, then disables and removes it; without an installed service nothing
// happens. Returns the reason of a failure, empty on success.
std::string UninstallServiceSilently(const TServiceInstallOptions& Options);

}  // namespace Core
