#pragma once
// Where the engine keeps its files: the data folder with the database, and the configuration file.
// Both have fixed system locations that an administrator (command line) or a test (environment)
// can move.

#include <string>

namespace Platform {

// The data folder used when nothing overrides it.
inline constexpr const char* DefaultDataDir = "/var/lib/tervane/pacewell";
// The environment variable that moves the data folder (tests point it at a temporary folder).
inline constexpr const char* DataDirEnvVar = "PACEWELL_DATA_DIR";
// The database file's name inside the data folder.
inline constexpr const char* DatabaseName = "Pacewell.DB";

// The configuration file used when nothing overrides it, and the variable that moves it.
inline constexpr const char* DefaultConfigFile = "/etc/pacewell/pwengine.conf";
inline constexpr const char* ConfigFileEnvVar = "PACEWELL_CONF";

// The data folder given on the command line; it wins over the environment. An empty text
// clears it. The program's main calls this before any thread starts.
void SetDataDirOverride(const std::string& dir);

// The data folder: the command-line override, else $PACEWELL_DATA_DIR when set and not empty,
// else the default.
std::string DataDir();
// DataDir() joined with the database file's name.
std::string DatabaseFileName();
// The configuration file: $PACEWELL_CONF when set and not empty, else the default.
std::string ConfigFileName();

// Creates the folder with every missing parent. The folder itself is created with mode 0700
// (it holds the password-bearing database), missing parents with 0755; an existing folder keeps
// its mode. Raises std::system_error naming the path when a part cannot be created or is not a
// folder.
void CreatePrivateDir(const std::string& dir);

// Creates the file empty, readable and writable by its owner only (0600), when nothing is at the
// path yet, and returns true; returns false, changing nothing, when something is there already
// (a symbolic link too, even one that leads nowhere). Raises std::system_error naming the path on
// failure.
bool CreatePrivateFile(const std::string& fileName);

// Narrows an existing file's mode to 0600 and returns true. A symbolic link is not followed and
// nothing is changed (false): whoever made the link chose where the file lives and who may read
// it. Raises std::system_error naming the path on failure.
bool MakeFilePrivate(const std::string& fileName);

}  // namespace Platform
