#pragma once
// A frame's bytes parsed as the packet threads parse them, for tests that need only the record.

#include "engine/Frame.h"
#include "support/FrameBuilder.h"

namespace TestSupport {

inline Core::TParsedFrame Parsed(const Bytes& frame, uint32_t direction = Platform::DirectionReceived) {
  const Platform::INTERMEDIATE_BUFFER buffer = ToBuffer(frame, direction);
  Core::TParsedFrame parsed;
  Core::ParseFrame(parsed, buffer);
  return parsed;
}

}  // namespace TestSupport
