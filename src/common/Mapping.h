#pragma once
// Port mapping: frames matched by a mapped rule go to a local port or are redirected to a URL.

#include <cstdint>
#include <string>

#include "common/Remoting.h"

namespace Common {

enum class TMappingType : uint8_t { mtLocalPort, mtRedirectURL };
// The bound of checked conversions from stored ordinals.
constexpr TMappingType LastMember(TMappingType) { return TMappingType::mtRedirectURL; }

class TCommonMappingItem : public TManagedItem {
public:
  void Describe(TPropertyVisitor& v) override;

  TMappingType MappingType() const { return FMappingType; }
  void SetMappingType(TMappingType value) { FMappingType = value; }
  uint16_t LocalPort() const { return FLocalPort; }
  void SetLocalPort(uint16_t value) { FLocalPort = value; }
  // The engine guards the URL with a lock of its own, so both accessors are overridable.
  virtual std::string GetRedirectURL() const;
  virtual void SetRedirectURL(const std::string& value);

protected:
  TMappingType FMappingType = TMappingType::mtLocalPort;
  uint16_t FLocalPort = 0;
  std::string FRedirectURL;
};

}  // namespace Common
