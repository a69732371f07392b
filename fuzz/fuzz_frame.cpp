// Parses arbitrary bytes as a frame and writes the record back, the way port mapping does. The
// bytes of the packet buffer past the frame are poisoned, so reading or writing beyond the
// frame's length is reported even though the buffer itself goes on.
//
// Input: one control byte, then (when bit 0x80 of it is set) a whole parsed-frame record that
// replaces the parsed one before rebuilding, then the frame (at most 1514 bytes are used).

#include "engine/Frame.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Core::TParsedFrame;
using Platform::INTERMEDIATE_BUFFER;
using Platform::MaxFrameSize;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const uint8_t control = data[0];
  ++data;
  --size;
  TParsedFrame replacement;
  const bool replace = (control & 0x80) != 0;
  if (replace) {
    if (size < sizeof replacement) {
      return 0;
    }
    std::memcpy(&replacement, data, sizeof replacement);
    data += sizeof replacement;
    size -= sizeof replacement;
  }
  const size_t length = size < MaxFrameSize ? size : MaxFrameSize;

  auto buffer = std::make_unique<INTERMEDIATE_BUFFER>();
  buffer->Direction = control & 0x03;
  buffer->NdisFlags = 0;
  buffer->Length = (control & 0x40) != 0 ? 0xFFFFFFFF : static_cast<uint32_t>(length);
  std::memcpy(buffer->Buffer, data, length);
  const size_t visible = (control & 0x40) != 0 ? MaxFrameSize : length;
  ASAN_POISON_MEMORY_REGION(buffer->Buffer + visible, MaxFrameSize - visible);

  TParsedFrame frame;
  const Core::TFrameResult result = Core::ParseFrame(frame, *buffer);
  Check(static_cast<size_t>(result) < Core::FrameResultCount);
  Check((result == Core::TFrameResult::frOversize) == ((control & 0x40) != 0));
  Check(frame.PayloadOffset <= visible);
  Check((frame.Flags & Core::PF_TRANSPORT) == 0 || (frame.Flags & Core::PF_IP) != 0);
  Check(frame.Direction == buffer->Direction);
  // A TCP or UDP frame that parsed without a fault has its ports.
  if (result == Core::TFrameResult::frOk && (frame.Flags & Core::PF_IP) != 0 &&
      (frame.Protocol == Core::ProtocolTCP || frame.Protocol == Core::ProtocolUDP)) {
    Check((frame.Flags & Core::PF_TRANSPORT) != 0);
  }
  Core::TFrameCounters counters;
  counters.Count(result);
  Check(counters.Frames() == 1 && counters.Of(result) == 1);

  if (replace) {
    Core::RebuildFrame(*buffer, replacement);
  } else {
    // Writing back an unchanged record only fixes checksums, which the parser does not read.
    Core::RebuildFrame(*buffer, frame);
    TParsedFrame again;
    Check(Core::ParseFrame(again, *buffer) == result);
    Check(std::memcmp(&frame, &again, sizeof frame) == 0);
  }
  ASAN_UNPOISON_MEMORY_REGION(buffer->Buffer, MaxFrameSize);
  return 0;
}
