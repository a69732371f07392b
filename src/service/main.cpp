// pwengine: the traffic shaping and accounting daemon.
//
// The service parts (controller, packet threads, command server) are not here yet; for now the
// program attaches the interfaces its configuration file names, opens its database (creating or
// migrating it) and reports where it lives. `pwengine attach IFACE` and `pwengine detach IFACE`
// put an interface behind the engine or take it back, and record that in the configuration file.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <algorithm>
#include <vector>

#include "common/Types.h"
#include "core/Context.h"
#include "platform/Attachment.h"
#include "platform/ConfigFile.h"
#include "platform/Paths.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: pwengine [--data-dir DIR] [--config FILE] [--version]\n"
               "       pwengine [--config FILE] attach|detach IFACE\n"
               "  --data-dir DIR  keep the database in DIR instead of %s (also $%s)\n"
               "  --config FILE   the configuration file instead of %s (also $%s)\n"
               "  --version       print the version and exit\n"
               "  attach IFACE    put the interface behind the engine (root); kept across restarts\n"
               "  detach IFACE    give the interface back to this machine's stack as it was found\n",
               Platform::DefaultDataDir, Platform::DataDirEnvVar, Platform::DefaultConfigFile,
               Platform::ConfigFileEnvVar);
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
    if (attach) Platform::DetachInterface(iface);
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

}  // namespace

int main(int argc, char** argv) {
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

  ReapplyAttachments(configPath);
  try {
    // Only the database so far: the controller that builds the whole engine comes later.
    Core::TCoreContextOptions parts;
    parts.Logger = false;
    parts.Timer = false;
    parts.Settings = false;
    Core::TCoreContext engine(std::move(parts));
    std::printf("pwengine %s: database %s at schema %d\n", Common::GetFileVersionString().c_str(),
                Platform::DatabaseFileName().c_str(), static_cast<int>(Core::TCoreDB::SchemaVersion));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pwengine: %s\n", e.what());
    return 1;
  }
  return 0;
}
