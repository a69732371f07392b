// pwengine: the traffic shaping and accounting daemon.
//
// The service parts (controller, packet threads, command server) are not here yet; for now the
// program opens its database (creating or migrating it) and reports where it lives.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "common/Types.h"
#include "core/Context.h"
#include "platform/Paths.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: pwengine [--data-dir DIR] [--version]\n"
               "  --data-dir DIR  keep the database in DIR instead of %s (also $%s)\n"
               "  --version       print the version and exit\n",
               Platform::DefaultDataDir, Platform::DataDirEnvVar);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--version") {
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
