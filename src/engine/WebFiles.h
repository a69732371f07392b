#pragma once
// The files the end-user web page server offers by name (images, style sheets the administrator
// uploaded through the console), mirrored in the table WEBFILE. The page server copies a file's
// bytes out under the list's lock and serves them after releasing it.

#include <memory>
#include <string>
#include <string_view>

#include "common/WebFile.h"
#include "core/Types.h"

namespace Core {

class TCoreWebFileItem : public Common::TCommonWebFileItem {};

class TCoreWebFileList : public TCoreManagedObjectList<TCoreWebFileItem> {
public:
  using TCoreManagedObjectList::TCoreManagedObjectList;

  std::string GetTableName() const override { return "WEBFILE"; }

  // The file a request path names: the first, in list order, whose "/" and name equal the path,
  // letters compared without regard to case. Copies its name and bytes; false when no file has
  // that name. Takes the lock.
  bool CopyFile(std::string_view path, std::string& name, Common::TBytes& bytes);

protected:
  // NAME, then BYTES.
  void DescribeColumns(TColumns<TCoreWebFileItem>& columns) override;
};

}  // namespace Core
