#include "general/Json.h"

#include <gtest/gtest.h>

#include <string>

#include "general/SysUtils.h"

using General::TJSONValue;

namespace {

TEST(Json, MembersKeepTheOrderTheyWereAddedIn) {
  TJSONValue root = TJSONValue::Object();
  TJSONValue& rules = root.AddArray("rule");
  TJSONValue& first = rules.AppendObject();
  // References stay valid while siblings are added.
  TJSONValue& quota = first.AddObject("quota");
  first.AddString("zeta", "1");
  first.AddString("alpha", "2");
  quota.AddString("used", "45%");
  rules.AppendString("x");
  rules.AppendObject();
  root.AddArray("empty");
  EXPECT_EQ(root.ToString(),
            R"({"rule":[{"quota":{"used":"45%"},"zeta":"1","alpha":"2"},"x",{}],"empty":[]})");
  EXPECT_EQ(root.Find("rule"), &rules);
  EXPECT_EQ(root.Find("missing"), nullptr);
  EXPECT_EQ(rules.Find("rule"), nullptr);
}

TEST(Json, MembersGoOnlyIntoObjectsAndItemsOnlyIntoArrays) {
  TJSONValue root = TJSONValue::Object();
  TJSONValue& list = root.AddArray("list");
  TJSONValue text = TJSONValue::String("t");
  EXPECT_THROW(list.AddString("a", "b"), General::EListError);
  EXPECT_THROW(root.AppendObject(), General::EListError);
  EXPECT_THROW(text.AddObject("a"), General::EListError);
  EXPECT_THROW(text.AppendString("a"), General::EListError);
  EXPECT_EQ(root.ToString(), R"({"list":[]})");
}

TEST(Json, TextsAreEscapedAndAlwaysValidUtf8) {
  struct Case {
    std::string Text;
    std::string Json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"</script>", R"("</script>")"},
      // Valid UTF-8 passes unchanged: two, three and four bytes.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Bytes that are no UTF-8 become U+FFFD one by one, and what follows them is kept.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},                        // a stray continuation byte
      {"a\xC3", "\"a\xEF\xBF\xBD\""},                          // cut at the end
      {"\xE2\x82z", "\"\xEF\xBF\xBD\xEF\xBF\xBDz\""},          // cut before a plain byte
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},            // an overlong NUL
      {"\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an overlong slash
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TJSONValue::String(c.Text).ToString(), c.Json) << c.Text;
    // Names are escaped the same way.
    TJSONValue object = TJSONValue::Object();
    object.AddString(c.Text, "");
    EXPECT_EQ(object.ToString(), "{" + c.Json + ":\"\"}") << c.Text;
  }
}

}  // namespace
