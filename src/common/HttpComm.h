#pragma once
// Common base of the engine's HTTP servers and the console's HTTP clients.

namespace Common {

class TCommonHttpComm {
public:
  virtual ~TCommonHttpComm() = default;
};

}  // namespace Common
