#pragma once
// Streams and their usage written into the database of an engine (EngineProcess) behind its back, as
// if traffic had been counted on earlier days. The engine loads streams when it starts, so the rows
// are written between its rules being added and a restart:
//
//   {
//     TestSupport::StoredUsage usage(engine);
//     usage.Stream(1001, ruleID, "192.168.1.10");
//     usage.Day(1001, TestSupport::StoredUsage::DaysAgo(1), 5000, 700);
//   }
//   engine.Restart();

#include <cstdint>
#include <cstdio>
#include <string>

#include "general/SysUtils.h"
#include "support/EngineProcess.h"
#include "support/RawDB.h"

namespace TestSupport {

class StoredUsage {
public:
  explicit StoredUsage(const EngineProcess& engine) : FDB(engine.DataDir() + "/Pacewell.DB") {
    // The engine holds its file now and then; wait for it rather than fail.
    FDB.WaitWhenBusy(30000);
  }

  // An IP address stream of the rule.
  void Stream(uint32_t id, uint32_t ruleID, const std::string& address) {
    Exec("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (" + std::to_string(id) + ", " +
         std::to_string(ruleID) + ", 0, '" + address + "')");
  }

  // Bytes of a day ("yyyy-mm-dd", or any text for a row no one can read), added to what the day
  // has; the hours are left out, as the maintenance leaves them after their time.
  void Day(uint32_t streamID, const std::string& day, uint64_t recv, uint64_t send) {
    Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES (" + std::to_string(streamID) + ", '" +
         day + "', " + std::to_string(recv) + ", " + std::to_string(send) +
         ") ON CONFLICT(STREAM_ID, DAY) DO UPDATE SET RECV_BYTES = RECV_BYTES + excluded.RECV_BYTES, "
         "SEND_BYTES = SEND_BYTES + excluded.SEND_BYTES");
  }

  void Exec(const std::string& sql) { FDB.Exec(sql); }

  // The day n days before today as yyyy-mm-dd.
  static std::string DaysAgo(int n) { return Iso(General::Today() - n); }
  static std::string Iso(General::TDate day) {
    int year = 0, month = 0, dayOfMonth = 0;
    General::DecodeDate(day, year, month, dayOfMonth);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, dayOfMonth);
    return text;
  }

private:
  RawDB FDB;
};

}  // namespace TestSupport
