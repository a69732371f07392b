/*
 * Builds the default page texts from fixed lines that JoinLines puts together on each call. The
 * header opens the html and body elements and the footer closes them, so the usage template is a
 * bare fragment that fits between the two.
 */
#include "common/WebPageDefaults.h"

#include "common/Remoting.h"

namespace Common {

std::string DefaultWebPageHeader() {
  static const TStringList lines = {
      "<!DOCTYPE html>",
      "<html>",
      "<head>",
      "  <meta charset=\"UTF-8\">",
      "  <title>Pacewell</title>",
      "  <style type=\"text/css\">",
      "    th { background-color: gold; }",
      "    td { background-color: lightyellow; padding: 10px; }",
      "    table { border-spacing: 2px; }",
      "    .sum {font-weight: bold; }",
      "  </style>",
      "</head>",
      "<body>",
      "<!-- Insert your custom header here -->",
  };
  return JoinLines(lines);
}

// Closes exactly the elements that DefaultWebPageHeader leaves open, so the two texts must change
// together.
std::string DefaultWebPageFooter() { return "<!-- Insert your custom footer here -->\r\n</body>\r\n</html>"; }

std::string DefaultWebPageUsage() {
  // The quota section appears twice, once in the heading row and once in the value row, and both
  // need the same columns in the same order or the cells shift. Inside that section a name is
  // looked up in the quota first, outside it in the rule.
  static const TStringList lines = {
      "{{#rule}}",
      "<table>",
      "  <caption>Usage summary for {{name}}</caption>",
      "  <tr>",
      "    <th>Current rate</th>",
      "    {{#quota}}",
      "    <th>Quota name</th>",
      "    <th>Quota type</th>",
      "    <th>Quota expires</th>",
      "    <th>Quota used</th>",
      "    {{/quota}}",
      "    <th>Received</th>",
      "    <th>Sent</th>",
      "    <th>Total</th>",
      "  </tr>",
      "  <tr>",
      "    <td>{{rate}}</td>",
      "    {{#quota}}",
      "    <td>{{name}}</td>",
      "    <td>{{type}}</td>",
      "    <td>{{expire}}</td>",
      "    <td>{{used}}</td>",
      "    {{/quota}}",
      "    <td>{{recv}}</td>",
      "    <td>{{send}}</td>",
      "    <td>{{total}}</td>",
      "  </tr>",
      "</table>",
      "<table>",
      "  <caption>Usage per day for {{name}}</caption>",
      "  <tr>",
      "    <th>Date</th>",
      "    <th>Received</th>",
      "    <th>Sent</th>",
      "    <th>Total</th>",
      "  </tr>",
      "  {{#perday}}",
      "  <tr>",
      "    <td>{{date}}</td>",
      "    <td>{{recv}}</td>",
      "    <td>{{send}}</td>",
      "    <td>{{total}}</td>",
      "  </tr>",
      "  {{/perday}}",
      "</table>",
      "{{/rule}}",
  };
  return JoinLines(lines);
}

}  // namespace Common
