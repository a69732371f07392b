/*
 * Checks that a console holds a lock on two marker files, one in a user's folder and one in a
 * global folder, for as long as its TInstallMutex lives. The lock is one that several consoles can
 * hold together, yet it keeps out anyone asking for an exclusive one. The marker names come from
 * the mutex name through MarkerFileName. A marker that cannot be made is reported by the Holds
 * methods and never stops the console from starting.
 */
#include "console/Install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/TempDir.h"

using namespace GUI;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Whether another program could take the marker for itself: it cannot while a console holds it.
bool CanLockExclusively(const std::string& path) {
  // flock belongs to the open file description, so this separate open conflicts with a marker held
  // in the same process. A missing file gives false as well.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a held marker an immediate failure instead of a wait. Closing the descriptor
  // drops a lock gained here.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

}  // namespace

TEST(InstallMutex, MarkerNamesAreSafeFileNames) {
  // A leading dot and each byte that is not allowed become an underscore. In "../../etc/passwd"
  // the first dot and the slashes change while the later dots stay. The ü is two bytes in UTF-8,
  // hence two underscores.
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"Tervane Pacewell", "Tervane_Pacewell.lock"},
      {"Global\\Tervane Pacewell", "Global_Tervane_Pacewell.lock"},
      {"../../etc/passwd", "_._.._etc_passwd.lock"},
      {".hidden", "_hidden.lock"},
      {"a/b:c*d", "a_b_c_d.lock"},
      {"", "_.lock"},
      {"Büro-1.2", "B__ro-1.2.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = MarkerFileName(c.name);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(file.find('/'), std::string::npos);
  }
}

TEST(InstallMutex, EveryConsoleHoldsBothMarkersUntilItEnds) {
  const TempDir user("pw-run-user");
  const TempDir global("pw-run-lock");
  const std::string userFile = user / "Tervane_Pacewell.lock";
  const std::string globalFile = global / "Global_Tervane_Pacewell.lock";
  {
    TInstallMutex first(InstallMutexName, user.Path(), global.Path());
    EXPECT_TRUE(first.HoldsUserMarker());
    EXPECT_TRUE(first.HoldsGlobalMarker());
    {
      // A second console starts as well and holds them too.
      TInstallMutex second(InstallMutexName, user.Path(), global.Path());
      EXPECT_TRUE(second.HoldsUserMarker());
      EXPECT_TRUE(second.HoldsGlobalMarker());
    }
    // The second console has ended by now, and its end must not release what the first still
    // holds.
    EXPECT_FALSE(CanLockExclusively(userFile));
    EXPECT_FALSE(CanLockExclusively(globalFile));
  }
  // The exclusive lock succeeds only on a file that exists, so this also shows that the markers
  // stay on disk after release.
  EXPECT_TRUE(CanLockExclusively(userFile));
  EXPECT_TRUE(CanLockExclusively(globalFile));
}

TEST(InstallMutex, AMarkerThatCannotBeMadeIsLeftOut) {
  const TempDir dir("pw-run");
  std::ofstream(dir / "file") << "x";
  const std::string markerPath = dir / "taken";
  fs::create_directory(markerPath);
  // The user marker's path becomes a FIFO and the global marker's path a folder, so one case
  // covers both obstacles.
  ASSERT_EQ(::mkfifo((markerPath + "/Tervane_Pacewell.lock").c_str(), 0600), 0);
  fs::create_directory(markerPath + "/Global_Tervane_Pacewell.lock");
  struct Case {
    const char* name;
    std::string userDir;
    std::string globalDir;
  } cases[] = {
      {"no folders", "", ""},
      {"missing folders", dir / "missing", dir / "missing/too"},
      {"files where folders should be", dir / "file", dir / "file"},
      // A FIFO would block an ordinary open until someone writes to it.
      {"a FIFO and a folder where the markers should be", markerPath, markerPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TInstallMutex> marker;
    EXPECT_NO_THROW(marker = std::make_unique<TInstallMutex>(InstallMutexName, c.userDir, c.globalDir));
    EXPECT_FALSE(marker->HoldsUserMarker());
    EXPECT_FALSE(marker->HoldsGlobalMarker());
  }
  // One marker failing does not keep the other.
  const TempDir good("pw-run-good");
  TInstallMutex half(InstallMutexName, dir / "missing", good.Path());
  EXPECT_FALSE(half.HoldsUserMarker());
  EXPECT_TRUE(half.HoldsGlobalMarker());
}

TEST(InstallMutex, EveryUserMayOpenTheMarkers) {
  const TempDir dir("pw-run-shared");
  // With this umask, a mode given only at creation would come out as 0600. The umask belongs to
  // the whole process, so it is put back straight after the constructor.
  const mode_t previous = ::umask(077);
  TInstallMutex marker(InstallMutexName, dir.Path(), dir.Path());
  ::umask(previous);
  for (const char* name : {"Tervane_Pacewell.lock", "Global_Tervane_Pacewell.lock"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    // The mask strips the file type and leaves the permission bits with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}
