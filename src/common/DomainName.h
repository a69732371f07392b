#pragma once
// A host or domain name held label by label, top level first, for the "at or below" test of rules with
// a domain-name address and of the engine's name cache.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Common {

class TDomainName {
public:
  TDomainName() = default;
  explicit TDomainName(std::string_view text) { SetAsString(text); }

  // Splits at "." (blanks separate too, double quotes group), top-level label first.
  void SetAsString(std::string_view text);
  // The labels joined by "." in written order (a.b.c); empty text for an empty name.
  std::string GetAsString() const;

  int32_t Count() const { return static_cast<int32_t>(FLabels.size()); }
  // Label 0 is the top-level label.
  const std::string& operator[](int32_t index) const { return FLabels.at(static_cast<size_t>(index)); }
  void Clear() { FLabels.clear(); }

  // True when other has a label and this name begins (top level first) with all of other's labels.
  // Letter case is ignored, as in DNS: a resolver may send any mix of cases.
  bool IsSubdomainOf(const TDomainName& other) const;

private:
  std::vector<std::string> FLabels;
};

}  // namespace Common
