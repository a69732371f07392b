#pragma once
// A fresh folder under the system's temporary directory, removed with all it holds when the object
// goes; permissions a test took away are given back first so that the removal cannot stop half-way.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace TestSupport {

class TempDir {
public:
  // The folder is named prefix plus a unique suffix.
  explicit TempDir(const std::string& prefix = "pw-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    FPath = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return FPath; }
  // The path of name inside the folder.
  std::string operator/(const std::string& name) const { return (std::filesystem::path(FPath) / name).string(); }

private:
  std::string FPath;
};

}  // namespace TestSupport
