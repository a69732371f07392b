#pragma once
// Rules with streams and stored usage, as the end-user page shows them: a rule with its end-user
// password and tracking, a stream of it made by a frame of a LAN host (by its address and MAC), and
// a day of usage stored for a stream on any day before today (the usage flush rewrites today's).
//
//   TCoreRuleItem* rule = TestSupport::AddUserRule(*Engine, "alice", "pw", TRuleTracking::rtSrcIPAddr);
//   TCoreRuleStreamItem* stream = TestSupport::HostStream(Engine, rule, "192.168.1.10");
//   Engine->Rules().FlushUsage();   // the stream's row is stored; its ID is final
//   TestSupport::StoreDay(raw, stream->ID(), "2024-02-27", 1000, 200);

#include <memory>
#include <string>

#include "common/Rule.h"
#include "common/Settings.h"
#include "core/Lock.h"
#include "engine/Frame.h"
#include "engine/Rules.h"
#include "support/FrameBuilder.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"

namespace TestSupport {

// Dates shown as yyyy-mm-dd while it lives, whatever the machine's locale.
class IsoDates {
public:
  IsoDates() {
    Common::TFormatSettings format;
    format.ShortDateFormat = "%Y-%m-%d";
    Common::SetFormatSettings(format);
  }
  ~IsoDates() { Common::SetFormatSettings(Common::UserFormatSettings()); }
  IsoDates(const IsoDates&) = delete;
  IsoDates& operator=(const IsoDates&) = delete;
};

inline const Mac UsageGatewayMAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

inline Core::TCoreRuleItem* AddUserRule(Core::TEngineContext& engine, const std::string& name,
                                        const std::string& password,
                                        Common::TRuleTracking tracking = Common::TRuleTracking::rtNone) {
  auto rule = std::make_unique<Core::TCoreRuleItem>();
  rule->SetName(name);
  rule->SetUserPassword(password);
  rule->SetEnabled(true);
  rule->SetTracking(tracking);
  return engine.Rules().AddObject(std::move(rule));
}

// The rule's stream for a frame the host (by address and MAC) sent through the gateway, counting
// recv and send bytes on it.
inline Core::TCoreRuleStreamItem* HostStream(TestEngine& engine, Core::TCoreRuleItem* rule, const std::string& host,
                                             uint32_t recv = 0, uint32_t send = 0,
                                             Mac hostMAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A}) {
  FrameBuilder builder;
  builder.Macs(UsageGatewayMAC, hostMAC).IPv4(host, "203.0.113.5").Tcp(40000, 443).PayloadSize(10);
  Core::TParsedFrame frame{};
  Core::ParseFrame(frame, ToBuffer(builder.Build(), Platform::DirectionReceived));
  Core::TLockGuard<Core::TCoreRuleList> guard(engine->Rules());
  Core::TCoreRuleStreamItem* stream = rule->GetStream(engine.Thread(), frame);
  stream->CountRecv(recv);
  stream->CountSend(send);
  return stream;
}

// A day of usage stored behind the engine's back, added to what the day has; day is "yyyy-mm-dd".
inline void StoreDay(RawDB& raw, uint32_t streamID, const std::string& day, uint64_t recv, uint64_t send) {
  raw.Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES (" + std::to_string(streamID) +
           ", '" + day + "', " + std::to_string(recv) + ", " + std::to_string(send) +
           ") ON CONFLICT(STREAM_ID, DAY) DO UPDATE SET RECV_BYTES = RECV_BYTES + excluded.RECV_BYTES, "
           "SEND_BYTES = SEND_BYTES + excluded.SEND_BYTES");
}

}  // namespace TestSupport
