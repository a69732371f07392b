#include "console/Install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace GUI {

namespace {

// Opens (making it when missing) and locks one marker; -1 when that is not possible. Nothing here
// can wait: the open does not block on a FIFO someone left at the path, and the lock is only tried.
int OpenMarker(const std::string& dir, const std::string& name) {
  if (dir.empty()) return -1;
  const std::string path = dir + "/" + MarkerFileName(name);
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // An existing marker is opened without O_CREAT: in a sticky folder such as /run/lock the kernel
  // refuses O_CREAT on another user's file (protected_regular), even though reading it is allowed.
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0)
      (void)::fchmod(fd, 0644);  // whatever the umask: every user's programs must be able to open it
    else if (errno == EEXIST)
      fd = ::open(path.c_str(), flags);  // another console made it meanwhile
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Shared, so that every console holds it at once; a failure leaves the file open, which still
  // marks nothing but costs nothing.
  (void)::flock(fd, LOCK_SH | LOCK_NB);
  return fd;
}

std::string UserMarkerDir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string MarkerFileName(const std::string& name) {
  std::string result;
  result.reserve(name.size() + 5);
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || (c == '.' && !result.empty());
    result += plain ? c : '_';
  }
  if (result.empty()) result = "_";
  return result + ".lock";
}

TInstallMutex::TInstallMutex(const std::string& name) : TInstallMutex(name, UserMarkerDir(), GlobalMarkerDir) {}

TInstallMutex::TInstallMutex(const std::string& name, const std::string& userDir, const std::string& globalDir)
    : FName(name) {
  try {
    FHandle = OpenMarker(userDir, FName);
    FGlobalHandle = OpenMarker(globalDir, "Global\\" + FName);
  } catch (...) {
    // Only memory can run out here; the markers are never a reason not to start.
  }
}

TInstallMutex::~TInstallMutex() {
  // The files stay: another console may hold them, and removing a file someone holds would hide
  // that console from whoever looks.
  if (FHandle >= 0) ::close(FHandle);
  if (FGlobalHandle >= 0) ::close(FGlobalHandle);
}

}  // namespace GUI
