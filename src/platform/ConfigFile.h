#pragma once
// The engine's configuration file (Paths.h names it): sections of "Key=Value" lines.
// Writing it back keeps every line it does not change as it was (comments, other sections and
// keys that later parts of the engine read), so an edit by the administrator is never lost.

#include <string>
#include <vector>

namespace Platform {


class ConfigFile {
public:
  // Reads the file; a missing file is an empty configuration. False with a reason when it exists
  // but cannot be read.
  bool Load(const std::string& path, std::string& error);
  // Writes the file (and its folder) through a temporary file renamed over it, so a crash leaves
  // the old or the new file, never half of one.
  bool Save(const std::string& path, std::string& error) const;
  // Parses text as the file's content.
  void Parse(const std::string& text);
  std::string Text() const;

  // Keys and sections compare without regard to case, as the administrator may write them.
  bool Get(const std::string& section, const std::string& key, std::string& value) const;
  void Set(const std::string& section, const std::string& key, const std::string& value);
  // A yes/no key: yes, true, on or 1 and no, false, off or 0 in any case; the default when the key
  // is missing or empty. False, leaving value alone, when the key holds anything else.
  bool GetBool(const std::string& section, const std::string& key, bool defaultValue, bool& value) const;

  // The interfaces to attach when the engine starts: [Adapters] Attached=, names separated by
  // spaces or commas.
  std::vector<std::string> AttachedInterfaces() const;
  void SetAttachedInterfaces(const std::vector<std::string>& names);

private:
  std::vector<std::string> FLines;
};

}  // namespace Platform
