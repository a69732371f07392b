#pragma once
// Marks that a console runs, for other programs (an installer, an updater) to see: one lock file
// for the current user under $XDG_RUNTIME_DIR and one for the whole machine under /run/lock, each
// held open with a shared lock until the marker goes. A program that cannot take an exclusive lock
// on the file knows a console is running. Nothing waits on the markers: a second console starts
// and runs as the first, and a marker that cannot be made is simply left out.

#include <string>

namespace GUI {

// The name the console's markers carry.
inline constexpr const char* InstallMutexName = "Tervane Pacewell";
// The machine-wide marker's folder when nothing else is given.
inline constexpr const char* GlobalMarkerDir = "/run/lock";

// The file name of a marker: every character but letters, digits, '-', '_' and '.' becomes '_'
// (a leading '.' too, so no name is hidden or leads out of its folder), then ".lock".
std::string MarkerFileName(const std::string& name);

class TInstallMutex {
public:
  // The user's marker is name under $XDG_RUNTIME_DIR (none when that is not set), the machine's
  // "Global\" + name under /run/lock.
  explicit TInstallMutex(const std::string& name = InstallMutexName);
  // The same with the folders given; an empty folder leaves that marker out.
  TInstallMutex(const std::string& name, const std::string& userDir, const std::string& globalDir);
  ~TInstallMutex();
  TInstallMutex(const TInstallMutex&) = delete;
  TInstallMutex& operator=(const TInstallMutex&) = delete;

  const std::string& Name() const { return FName; }
  // Whether each marker is held (for tests and diagnostics; a start never depends on them).
  bool HoldsUserMarker() const { return FHandle >= 0; }
  bool HoldsGlobalMarker() const { return FGlobalHandle >= 0; }

private:
  std::string FName;
  int FHandle = -1;
  int FGlobalHandle = -1;
};

}  // namespace GUI
