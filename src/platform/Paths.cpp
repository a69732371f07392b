#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace Platform {

namespace {

std::mutex gOverrideMutex;
std::string gDataDirOverride;

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

[[noreturn]] void RaiseErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void SetDataDirOverride(const std::string& dir) {
  std::lock_guard<std::mutex> guard(gOverrideMutex);
  gDataDirOverride = dir;
}

std::string DataDir() {
  {
    std::lock_guard<std::mutex> guard(gOverrideMutex);
    if (!gDataDirOverride.empty()) return gDataDirOverride;
  }
  return EnvOr(DataDirEnvVar, DefaultDataDir);
}

std::string DatabaseFileName() { return (std::filesystem::path(DataDir()) / DatabaseName).string(); }

std::string ConfigFileName() { return EnvOr(ConfigFileEnvVar, DefaultConfigFile); }

void CreatePrivateDir(const std::string& dir) {
  if (dir.empty()) RaiseErrno(ENOENT, "Cannot create the folder ''");
  const std::filesystem::path target = std::filesystem::path(dir).lexically_normal();
  // Walk from the root down so that each missing part is made with its own mode.
  std::filesystem::path current;
  for (auto it = target.begin(); it != target.end(); ++it) {
    if (it->empty()) continue;  // the empty last element of a path with a trailing separator
    current /= *it;
    const bool leaf = std::next(it) == target.end() || std::next(it)->empty();
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) RaiseErrno(ENOTDIR, "Cannot create the folder '" + dir + "'");
      continue;
    }
    if (errno != ENOENT) RaiseErrno(errno, "Cannot create the folder '" + dir + "'");
    if (::mkdir(current.c_str(), leaf ? 0700 : 0755) != 0 && errno != EEXIST)
      RaiseErrno(errno, "Cannot create the folder '" + dir + "'");
    if (leaf) {
      // mkdir applies the umask; the mode is the point of making the folder here.
      if (::chmod(current.c_str(), 0700) != 0) RaiseErrno(errno, "Cannot set the mode of '" + dir + "'");
    }
  }
}

bool CreatePrivateFile(const std::string& fileName) {
  // O_EXCL fails on anything already at the path and never follows a symbolic link there.
  int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    RaiseErrno(errno, "Cannot create the file '" + fileName + "'");
  }
  // open applies the umask, which could only narrow the mode further; fchmod states it exactly.
  int rc = ::fchmod(fd, 0600);
  int error = errno;
  ::close(fd);
  if (rc != 0) RaiseErrno(error, "Cannot set the mode of '" + fileName + "'");
  return true;
}

bool MakeFilePrivate(const std::string& fileName) {
  // Opened without following a link, so the mode changed is the one of the file that was checked,
  // even if the path is swapped for a link in between.
  int fd = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return false;
    RaiseErrno(errno, "Cannot open the file '" + fileName + "'");
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int error = errno;
  if (rc == 0 && !S_ISREG(st.st_mode)) {
    rc = -1;
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if (rc == 0 && (st.st_mode & 07777) != 0600) {
    rc = ::fchmod(fd, 0600);
    error = errno;
  }
  ::close(fd);
  if (rc != 0) RaiseErrno(error, "Cannot set the mode of '" + fileName + "'");
  return true;
}

}  // namespace Platform
