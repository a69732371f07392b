#pragma once
// A frame between a LAN host and a server, as the gateway's LAN adapter sees it, parsed: received
// frames come from the host, sent frames go to it. Tests of the streams and of the quota step count
// a host's traffic with it.

#include <cstdint>
#include <string>

#include "engine/Frame.h"
#include "platform/PacketDriver.h"
#include "support/FrameBuilder.h"

namespace TestSupport {

inline const Mac HostMAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
inline const Mac GatewayMAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

inline Core::TParsedFrame HostFrame(uint32_t direction, const std::string& host = "192.168.1.10") {
  const bool v6 = host.find(':') != std::string::npos;
  const std::string server = v6 ? "2001:db8::5" : "203.0.113.5";
  const std::string& src = direction == Platform::DirectionReceived ? host : server;
  const std::string& dst = direction == Platform::DirectionReceived ? server : host;
  FrameBuilder builder;
  if (direction == Platform::DirectionReceived)
    builder.Macs(GatewayMAC, HostMAC);
  else
    builder.Macs(HostMAC, GatewayMAC);
  if (v6)
    builder.IPv6(src, dst);
  else
    builder.IPv4(src, dst);
  builder.Tcp(40000, 443).PayloadSize(10);
  Core::TParsedFrame frame{};
  Core::ParseFrame(frame, ToBuffer(builder.Build(), direction));
  return frame;
}

}  // namespace TestSupport
