#include "service/WebTemplate.h"

#include <gtest/gtest.h>

#include <string>

#include "support/ErrorOf.h"

using Core::EWebTemplateError;
using Core::RenderMustache;
using Core::TWebTemplate;
using General::TJSONValue;

namespace {

// A page like the usage page: one rule with a name learnt from the network.
TJSONValue RuleData(const std::string& name) {
  TJSONValue data = TJSONValue::Object();
  TJSONValue& rule = data.AddArray("rule").AppendObject();
  rule.AddString("name", name);
  rule.AddArray("perday");
  return data;
}

TEST(WebTemplate, DoubleBracesEscapeHtmlTripleBracesDoNot) {
  const TJSONValue data = RuleData("<b>\"a&b\"</b>");
  EXPECT_EQ(RenderMustache("{{#rule}}{{name}}|{{{name}}}|{{&name}}{{/rule}}", data),
            "&lt;b&gt;&quot;a&amp;b&quot;&lt;/b&gt;|<b>\"a&b\"</b>|<b>\"a&b\"</b>");
  // An empty array is a false section, its inversion renders.
  EXPECT_EQ(RenderMustache("{{#rule}}{{#perday}}day{{/perday}}{{^perday}}none{{/perday}}{{/rule}}", data), "none");
}

TEST(WebTemplate, APartialRendersNothingWhateverTheDataHoldsUnderItsName) {
  // A text of the data named like the partial would otherwise be parsed and rendered as a template:
  // a host name such as "{{#rule}}..." would turn into template code.
  TJSONValue data = RuleData("{{#rule}}LEAK{{/rule}}");
  data.AddString("name", "{{#rule}}LEAK{{/rule}}");
  for (const char* tmpl : {"[{{>name}}]", "[{{#rule}}{{> name}}{{/rule}}]", "[{{>missing}}]"})
    EXPECT_EQ(RenderMustache(tmpl, data), "[]") << tmpl;
}

TEST(WebTemplate, ATemplateThatDoesNotParseRaises) {
  const TJSONValue data = RuleData("x");
  for (const char* tmpl : {"{{#rule}}never closed", "{{/rule}} never opened", "{{#rule}}{{/perday}}", "{{name",
                           "{{=<% %>=}}<%name"}) {
    const std::string error = TestSupport::ErrorOf([&] { RenderMustache(tmpl, data); });
    EXPECT_EQ(error.rfind("Template error: ", 0), 0u) << tmpl << ": " << error;
  }
  EXPECT_THROW(RenderMustache("{{#rule}}", data), EWebTemplateError);
}

TEST(WebTemplate, RepliesAsHtmlOrAsTheJsonOfItsData) {
  TWebTemplate page;
  page.Lines = {"<p>", "{{#rule}}{{name}}{{/rule}}", "</p>"};
  page.Data = RuleData("a<b");

  const Core::TWebPageReply html = page.Render(false);
  EXPECT_EQ(html.ContentType, "text/html; charset=utf-8");
  EXPECT_EQ(html.Body, "<p>\r\na&lt;b\r\n</p>\r\n");

  // The template plays no part in the JSON reply, so a broken one does not stop it.
  page.Lines = {"{{#rule}}"};
  const Core::TWebPageReply json = page.Render(true);
  EXPECT_EQ(json.ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(json.Body, R"({"rule":[{"name":"a<b","perday":[]}]})");
  EXPECT_THROW(page.Render(false), EWebTemplateError);
}

}  // namespace
