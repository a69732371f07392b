#pragma once
// The built-in texts of the end-user web page: the engine starts with them, and the console's
// template editor puts them back on request. Lines end with CR LF.

#include <string>

namespace Common {

// An HTML document head with the product's title and the table styles, ending with the body start
// and a comment where a custom header goes.
std::string DefaultWebPageHeader();
// A comment where a custom footer goes, then the body and document end.
std::string DefaultWebPageFooter();
// The usage template (Mustache over the page's data): a summary table and a table per day.
std::string DefaultWebPageUsage();

}  // namespace Common
