/*
 * Adds the stored bytes to the base list's columns and finds files by request path under the
 * list's lock.
 */
#include "engine/WebFiles.h"

#include "core/Lock.h"
#include "general/SysUtils.h"

namespace Core {

void TCoreWebFileList::DescribeColumns(TColumns<TCoreWebFileItem>& columns) {
  TCoreManagedObjectList::DescribeColumns(columns);
  columns.Blob("BYTES", &TCoreWebFileItem::Bytes, &TCoreWebFileItem::SetBytes);
}

bool TCoreWebFileList::CopyFile(std::string_view path, std::string& name, Common::TBytes& bytes) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  TLockGuard<TCoreWebFileList> guard(*this);
  for (const auto& file : *this)
    if (General::SameText(file->Name(), path)) {
      // The stored spelling is returned, so /LOGO.PNG can yield Logo.png; on false both outputs
      // keep their old contents.
      name = file->Name();
      bytes = file->Bytes();
      return true;
    }
  return false;
}

}  // namespace Core
