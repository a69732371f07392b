#include "platform/PacketDriver.h"

namespace Platform {

// Anchors the interface's virtual table in this library.
PacketDriver::~PacketDriver() = default;

}  // namespace Platform
