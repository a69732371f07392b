/*
 * Adds the file's content to what the base item describes.
 */
#include "common/WebFile.h"

namespace Common {

void TCommonWebFileItem::Describe(TPropertyVisitor& v) {
  TManagedItem::Describe(v);
  v.Value("Bytes", FBytes);
}

}  // namespace Common
