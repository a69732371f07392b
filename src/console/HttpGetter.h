#pragma once
// A plain HTTP download into memory with percent progress, for the address-to-country tables the
// group import reads. Synchronous, like the command client; every wait has a time limit and the
// body a size cap, so a stalled or endless server cannot hold the console.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/HttpComm.h"

namespace GUI {

struct TGetterLimits {
  std::chrono::milliseconds Connect{10'000};
  // The longest silence while the reply comes in.
  std::chrono::milliseconds Read{30'000};
  uint64_t MaxBytes = uint64_t{256} << 20;
};

class TGUIHttpGetter : public Common::TCommonHttpComm {
public:
  // Downloads the URL ("http://host[:port]/path", the host a name, an IPv4 address or an IPv6
  // address in brackets) into Body(). progress gets (bytes so far x 100) / the announced length,
  // or 0 while the reply announces none. Raises EConnectionError when the host cannot be reached,
  // falls silent or breaks off, EHttpProtocolError for a status of 400 or more, and
  // General::Exception for a URL it cannot read or a body larger than the cap.
  void Get(const std::string& url, const std::function<void(int percent)>& progress = {});
  const std::string& Body() const { return FBody; }

  void SetLimits(const TGetterLimits& value) { FLimits = value; }
  const TGetterLimits& Limits() const { return FLimits; }

private:
  TGetterLimits FLimits;
  std::string FBody;
};

}  // namespace GUI
