#pragma once
// Hands a table-backed list an edit the way a console command carries it: the item's XML inside
// <item> of a command envelope, read from there by the list's EditObject.

#include <string>

#include "common/Streaming.h"

namespace TestSupport {

template <class L>
void EditByCommand(L& list, const std::string& command, const std::string& itemBody) {
  const std::string doc = "<root><item>" + itemBody + "</item><command>" + command + "</command><status/></root>";
  Common::TCMDReader reader(doc);
  reader.Load();
  Common::TNodeGuard guard(reader);
  reader.EnterElement("item");
  list.EditObject(reader);
}

}  // namespace TestSupport
