// pwengine: the traffic shaping and accounting daemon.
#include <cstdio>
#include <cstring>

#include "Version.h"

int main(int argc, char** argv) {
  // Other arguments are skipped, so --version works in any position and ends the run with the
  // version line alone; without it control reaches the final message.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("pwengine %d.%d.%d\n", PW_VERSION_MAJOR, PW_VERSION_MINOR, PW_VERSION_PATCH);
      return 0;
    }
  }
  std::printf("pwengine %d.%d.%d: the engine's service parts are not built yet.\n", PW_VERSION_MAJOR,
              PW_VERSION_MINOR, PW_VERSION_PATCH);
  return 0;
}
