/*
 * Turns a page's JSON data into a reply, as JSON text or as HTML through the Mustache library. For
 * HTML, Render passes the joined lines to RenderMustache, which parses them, converts the data
 * with ToMustache and renders into a string; parse and render errors end as EWebTemplateError.
 */
#include "service/WebTemplate.h"

#include <kainjow/mustache.hpp>

#include <sstream>

namespace Core {

namespace {

namespace mustache = kainjow::mustache;

// The library's context, except that it finds no partial: the default one would render a text of
// the data named like a partial tag as a template.
class TNoPartialContext : public mustache::context<std::string> {
public:
  explicit TNoPartialContext(const mustache::data* data) : context(data) {}
  const mustache::data* get_partial(const std::string&) const override { return nullptr; }
};

// Objects and arrays recurse, so nesting depth is stack depth; a string leaves the switch for the
// final return.
mustache::data ToMustache(const General::TJSONValue& value) {
  switch (value.Kind()) {
    case General::TJSONValue::TKind::jkObject: {
      mustache::data object{mustache::data::type::object};
      for (const auto& [name, member] : value.Members()) object.set(name, ToMustache(member));
      return object;
    }
    case General::TJSONValue::TKind::jkArray: {
      mustache::data list{mustache::data::type::list};
      for (const General::TJSONValue& item : value.Items()) list.push_back(ToMustache(item));
      return list;
    }
    case General::TJSONValue::TKind::jkString:
      break;
  }
  return mustache::data{value.Text()};
}

}  // namespace

std::string RenderMustache(const std::string& text, const General::TJSONValue& data) {
  mustache::mustache tmpl{text};
  if (!tmpl.is_valid()) throw EWebTemplateError("Template error: " + tmpl.error_message());
  const mustache::data root = ToMustache(data);
  // The context keeps a pointer to root, not a copy, so root has to outlive the render call.
  TNoPartialContext context{&root};
  std::ostringstream out;
  tmpl.render(context, out);
  // Rendering can set the error state too; this second check keeps partial output from being
  // returned.
  if (!tmpl.is_valid()) throw EWebTemplateError("Template error: " + tmpl.error_message());
  return out.str();
}

TWebPageReply TWebTemplate::Render(bool asJson) const {
  if (asJson) return {"application/json; charset=utf-8", Data.ToString()};
  return {"text/html; charset=utf-8", RenderMustache(Common::JoinLines(Lines), Data)};
}

}  // namespace Core
