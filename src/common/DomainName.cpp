#include "common/DomainName.h"

#include <algorithm>

#include "general/SysUtils.h"

namespace Common {

namespace {

// Every control character, NUL included, counts as a blank, so odd bytes from a frame cannot stall the split.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

void TDomainName::SetAsString(std::string_view text) {
  // The delimited-text rules of a string list: blanks separate like the delimiter, a double-quoted
  // run is one label with doubled quotes standing for one, and a trailing "." leaves an empty label.
  FLabels.clear();
  const size_t n = text.size();
  size_t p = 0;
  while (p < n && IsBlank(text[p])) ++p;
  while (p < n) {
    std::string label;
    if (text[p] == '"') {
      ++p;
      while (p < n) {
        if (text[p] == '"') {
          if (p + 1 < n && text[p + 1] == '"') {
            label += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        label += text[p++];
      }
    } else {
      const size_t start = p;
      while (p < n && !IsBlank(text[p]) && text[p] != '.') ++p;
      label.assign(text.substr(start, p - start));
    }
    FLabels.push_back(std::move(label));
    while (p < n && IsBlank(text[p])) ++p;
    if (p < n && text[p] == '.') {
      if (p + 1 == n) FLabels.emplace_back();
      ++p;
      while (p < n && IsBlank(text[p])) ++p;
    }
  }
  std::reverse(FLabels.begin(), FLabels.end());
}

std::string TDomainName::GetAsString() const {
  std::string out;
  for (auto it = FLabels.rbegin(); it != FLabels.rend(); ++it) {
    if (it != FLabels.rbegin()) out += '.';
    out += *it;
  }
  return out;
}

bool TDomainName::IsSubdomainOf(const TDomainName& other) const {
  if (other.FLabels.empty() || FLabels.size() < other.FLabels.size()) return false;
  for (size_t i = 0; i < other.FLabels.size(); ++i)
    if (!General::SameText(FLabels[i], other.FLabels[i])) return false;
  return true;
}

}  // namespace Common
