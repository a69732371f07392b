#pragma once
// One page of the end-user web server: the template text and the data it is filled with, rendered
// into a reply as HTML or, on request, as the data's JSON text. The data is collected under the
// engine's locks; rendering runs after they are released.
//
// Templates are Mustache with partials disabled: a partial tag renders nothing, whatever the data
// holds under its name, so no text of the data (a host name learnt from the network, a rule's name)
// is ever read as template code. The data holds texts, objects and arrays only, never lambdas.

#include <string>

#include "common/Remoting.h"
#include "general/Json.h"
#include "general/SysUtils.h"

namespace Core {

// A template that does not parse or render; the request it serves fails.
PW_DECLARE_EXCEPTION(EWebTemplateError, General::Exception);

struct TWebPageReply {
  std::string ContentType;
  std::string Body;
};

class TWebTemplate {
public:
  TWebTemplate() : Data(General::TJSONValue::Object()) {}

  // The template's lines; joined with CR LF when rendered.
  Common::TStringList Lines;
  // The root object of the values the template is rendered with.
  General::TJSONValue Data;

  // The JSON text of Data when asJson, otherwise the template rendered with Data (double braces
  // escape HTML, triple braces do not). EWebTemplateError when the template does not parse or
  // render.
  TWebPageReply Render(bool asJson) const;
};

// The template text rendered with the data, partials disabled; EWebTemplateError on a template
// that does not parse or render.
std::string RenderMustache(const std::string& text, const General::TJSONValue& data);

}  // namespace Core
