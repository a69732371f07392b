/*
 * Holds a configuration as its raw text lines and scans them anew for every lookup and edit, so
 * there is no parsed copy to keep in step. Load reads a file whole and passes it to Parse, which
 * splits it into lines; Text joins them again for Save. Get and Set share the line classifiers
 * SectionOf and KeyOf, and the typed accessors are built on those two.
 */
#include "platform/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Platform {

namespace {

std::string Trim(const std::string& s) {
  // The carriage return counts as blank too, so a file with CRLF line ends yields the same keys
  // and values.
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

bool SameText(const std::string& a, const std::string& b) {
  // The size test must come first: std::equal gets no end for b and would read past a shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The section a line opens, or false when it opens none.
bool SectionOf(const std::string& line, std::string& section) {
  const std::string t = Trim(line);
  // Testing the size first keeps front and back off an empty string. "[ Adapters ]" opens
  // "Adapters"; on false, section keeps its old value, which Get relies on.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  section = Trim(t.substr(1, t.size() - 2));
  return true;
}

// The key and value of a "Key=Value" line; false for comments, blank lines and sections.
bool KeyOf(const std::string& line, std::string& key, std::string& value) {
  const std::string t = Trim(line);
  if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') return false;
  // Only the first '=' splits, so "a = b=c" gives key "a" and value "b=c".
  const auto eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return true;
}

}  // namespace

bool ConfigFile::Load(const std::string& path, std::string& error) {
  // Cleared before opening, so a missing or unreadable file leaves an empty configuration, not the
  // previous one.
  FLines.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  // Saved at once because close may overwrite errno.
  const int readError = errno;
  close(fd);
  if (got < 0) {
    error = path + ": " + std::strerror(readError);
    return false;
  }
  Parse(text);
  return true;
}

bool ConfigFile::Save(const std::string& path, std::string& error) const {
  const auto slash = path.rfind('/');
  // No folder is made for a bare file name (the current directory) or for a file directly under
  // the root.
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    // One level is enough for /etc/pacewell; a deeper missing path is the administrator's choice.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      error = dir + ": " + std::strerror(errno);
      return false;
    }
  }
  // Sits beside the target because rename cannot cross file systems.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << Text();
    // Flushing brings a write error, such as a full disk, into the stream's state while the old
    // file is still in place.
    out.flush();
    if (!out) {
      error = temporary + ": cannot be written";
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

void ConfigFile::Parse(const std::string& text) {
  FLines.clear();
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) FLines.push_back(line);
}

std::string ConfigFile::Text() const {
  std::string text;
  // Each line gets a newline, so a last line that lacked one gains it on saving.
  for (const auto& line : FLines) text += line + "\n";
  return text;
}

bool ConfigFile::Get(const std::string& section, const std::string& key, std::string& value) const {
  std::string current, k, v;
  // The first match wins, also across repeated sections of the same name. Keys above any header
  // belong to the section named "".
  for (const auto& line : FLines) {
    if (SectionOf(line, current)) continue;
    if (SameText(current, section) && KeyOf(line, k, v) && SameText(k, key)) {
      value = v;
      return true;
    }
  }
  return false;
}

bool ConfigFile::GetBool(const std::string& section, const std::string& key, bool defaultValue, bool& value) const {
  std::string text;
  if (!Get(section, key, text) || text.empty()) {
    value = defaultValue;
    return true;
  }
  for (const char* yes : {"yes", "true", "on", "1"})
    if (SameText(text, yes)) {
      value = true;
      return true;
    }
  for (const char* no : {"no", "false", "off", "0"})
    if (SameText(text, no)) {
      value = false;
      return true;
    }
  return false;
}

// Replaces the key's first line in the first section of that name, or adds the key there, or
// appends a new section at the end.
void ConfigFile::Set(const std::string& section, const std::string& key, const std::string& value) {
  std::string current, k, v;
  size_t header = FLines.size();
  for (size_t i = 0; i < FLines.size() && header == FLines.size(); ++i)
    if (SectionOf(FLines[i], current) && SameText(current, section)) header = i;
  if (header == FLines.size()) {
    if (!FLines.empty() && !Trim(FLines.back()).empty()) FLines.push_back("");
    FLines.push_back("[" + section + "]");
    FLines.push_back(key + "=" + value);
    return;
  }
  // A new key goes after the section's last line, before the blank lines that part it from the next.
  size_t insertAt = header + 1;
  // Stops at the next header of any name. For "[A]", "x=1", "", "[B]" insertAt ends at 2, so the
  // new key lands right after "x=1".
  for (size_t i = header + 1; i < FLines.size() && !SectionOf(FLines[i], current); ++i) {
    if (KeyOf(FLines[i], k, v) && SameText(k, key)) {
      FLines[i] = key + "=" + value;
      return;
    }
    if (!Trim(FLines[i]).empty()) insertAt = i + 1;
  }
  FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(insertAt), key + "=" + value);
}

std::vector<std::string> ConfigFile::AttachedInterfaces() const {
  std::string value;
  std::vector<std::string> names;
  if (!Get("Adapters", "Attached", value)) return names;
  // With commas turned into spaces, "eth0, eth1,eth0" reads as eth0 and eth1; the repeat is
  // dropped.
  std::replace(value.begin(), value.end(), ',', ' ');
  std::istringstream in(value);
  for (std::string name; in >> name;)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

void ConfigFile::SetAttachedInterfaces(const std::vector<std::string>& names) {
  std::string value;
  for (const auto& n : names) value += (value.empty() ? "" : " ") + n;
  // An empty list writes "Attached=", which reads back as no interfaces.
  Set("Adapters", "Attached", value);
}

}  // namespace Platform
