#include "common/DomainName.h"

#include <algorithm>

#include "general/SysUtils.h"

namespace Common {

void TDomainName::SetAsString(std::string_view text) {
  // The delimited-text rules of a string list, "." as the delimiter; control bytes from a frame count
  // as blanks, so they cannot stall the split.
  FLabels.clear();
  General::SplitDelimitedText(text, '.', FLabels);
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
