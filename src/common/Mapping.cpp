/*
 * Passes a port mapping's fields to a visitor. The URL goes through the virtual accessors instead
 * of the field, so an override's locking covers these accesses too.
 */
#include "common/Mapping.h"

namespace Common {

void TCommonMappingItem::Describe(TPropertyVisitor& v) {
  TManagedItem::Describe(v);
  v.Enum("MappingType", FMappingType, LastMember(TMappingType{}));
  v.Value("LocalPort", FLocalPort);
  v.Text("RedirectURL", {[this] { return GetRedirectURL(); }, [this](const std::string& s) { SetRedirectURL(s); }});
}

std::string TCommonMappingItem::GetRedirectURL() const { return FRedirectURL; }

void TCommonMappingItem::SetRedirectURL(const std::string& value) { FRedirectURL = value; }

}  // namespace Common
