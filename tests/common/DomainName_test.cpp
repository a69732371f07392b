#include "common/DomainName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Common::TDomainName;

namespace {

std::vector<std::string> Labels(const TDomainName& name) {
  std::vector<std::string> labels;
  for (int32_t i = 0; i < name.Count(); ++i) labels.push_back(name[i]);
  return labels;
}

}  // namespace

TEST(DomainName, HoldsLabelsTopLevelFirst) {
  struct Case {
    std::string text;
    std::vector<std::string> labels;
    std::string written;
  } cases[] = {
      {"a.b.c", {"c", "b", "a"}, "a.b.c"},
      {"", {}, ""},
      {"localhost", {"localhost"}, "localhost"},
      {"  www.example.org  ", {"org", "example", "www"}, "www.example.org"},
      {"a b.c", {"c", "b", "a"}, "a.b.c"},        // blanks separate like the dot
      {"\"x.y\".z", {"z", "x.y"}, "x.y.z"},        // a quoted run is one label
      {"example.org.", {"", "org", "example"}, "example.org."},
      {"a..b", {"b", "", "a"}, "a..b"},
      {std::string("evil\0.com", 9), {"com", "evil"}, "evil.com"},  // control bytes count as blanks
  };
  for (const auto& c : cases) {
    TDomainName name;
    name.SetAsString(c.text);
    EXPECT_EQ(Labels(name), c.labels) << c.text;
    EXPECT_EQ(name.GetAsString(), c.written) << c.text;
  }
}

TEST(DomainName, SubdomainTest) {
  struct Case {
    const char* name;
    const char* other;
    bool under;
  } cases[] = {
      {"a.b.c", "b.c", true},
      {"a.b.c", "c", true},
      {"b.c", "b.c", true},
      {"b.c", "a.b.c", false},
      {"a.b.c", "", false},
      {"", "", false},
      {"ab.c", "b.c", false},  // label by label, not by suffix
      {"www.example.org", "example.com", false},
      // DNS names ignore letter case, and resolvers randomise it: a rule must not be dodged that way.
      {"B.c", "b.c", true},
      {"WWW.Example.ORG", "example.org", true},
      {"www.example.org", "EXAMPLE.ORG", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TDomainName(c.name).IsSubdomainOf(TDomainName(c.other)), c.under) << c.name << " under " << c.other;
}
