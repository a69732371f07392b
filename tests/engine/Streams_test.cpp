/*
 * Exercises the life of a rule's traffic streams: a frame leads to the stream of its host, bytes
 * add up in memory, a flush stores them, and a load brings them back. The StreamTest cases share
 * an engine over a database file, a second raw connection on that file, and a clock that stands
 * still until a test moves it. A new stream has just a provisional ID until FlushUsage stores its
 * row together with the hour and day usage, so tests flush before they query the tables. What they
 * write through the raw connection reaches the engine's lists at the next reload or flush. The
 * cases at the end check the record queue and the stream list by themselves, without an engine.
 */
#include "engine/Streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Streaming.h"
#include "common/Types.h"
#include "core/DB.h"
#include "core/Logger.h"
#include "engine/Rules.h"
#include "core/Timer.h"
#include "support/CoreLog.h"
#include "support/ErrorOf.h"
#include "support/FixedClock.h"
#include "support/FrameBuilder.h"
#include "support/HostFrame.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"

using namespace Core;
using Common::TCommonRuleStreamAddrType;
using Common::TRuleRateType;
using Common::TRuleTracking;
using General::TIPAddr;
using Platform::DirectionReceived;
using Platform::DirectionSent;
using TestSupport::ErrorOf;
using TestSupport::HostFrame;
using TestSupport::GatewayMAC;
using TestSupport::HostMAC;
using TestSupport::Rows;

namespace {


// Builds a frame with the ARP EtherType, which carries no IP header, so a rule that tracks by IP
// address has no address to key on and falls back to its shared stream.
TParsedFrame ARPFrame(uint32_t direction) {
  TestSupport::FrameBuilder builder;
  builder.Macs(GatewayMAC, HostMAC).EtherType(0x0806).PayloadSize(28);
  TParsedFrame frame{};
  ParseFrame(frame, TestSupport::ToBuffer(builder.Build(), direction));
  return frame;
}

// A rule list over a database of its own in a data folder of its own, with a stepped timer, a clock
// standing at 2024-03-01 13:05:09 and the engine's event log.
class StreamTest : public testing::Test {
protected:
  // The quota is inserted through the raw connection, behind the engine's back, so the quota list
  // has to be reloaded before a rule can refer to it. Its ID 3 is the one AddRule gives to quota
  // rules.
  void SetUp() override {
    Attach();
    Raw->Exec(
        "INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
        "THRESHOLD_IN, THRESHOLD_OUT, PERIOD, COUNT_METHOD) VALUES (3, 'q', 1, 1, 1, 1, 1, 1, 0, 0)");
    Engine->Quotas().Reload();
    List().Reload();
  }
  // Any test that leaves the database or the rule list locked fails here, whatever else it
  // checked. The raw connection is closed before the engine and its data folder go.
  void TearDown() override {
    EXPECT_EQ(Engine->DB().LockCount(), 0);
    EXPECT_EQ(List().LockDepth(), 0);
    List().Clear();
    CloseDB();
  }

  // The test's own connection on the open database.
  void Attach() { Raw = std::make_unique<TestSupport::RawDB>(Engine.Data().DatabaseFileName()); }
  // Closes just the raw connection. The engine keeps its own until Rebuild.
  void CloseDB() { Raw.reset(); }
  // The engine built again over its file, as a restart does.
  void OpenDB() {
    Engine.Rebuild();
    Attach();
  }
  // Asks the engine afresh on each call, so after OpenDB it gives the new engine's list. Rule and
  // stream pointers taken before a restart must not be used after it; tests keep IDs instead.
  TCoreRuleList& List() { return Engine->Rules(); }

  // Moves the wall clock, which decides the hour and day that bytes are booked on. The tick behind
  // name lookups and connection idling is stepped separately through Engine.Timer().
  void SetTime(int day, int hour, int min, int sec = 0) {
    Clock.Value = General::EncodeDateTime(2024, 3, day, hour, min, sec);
  }

  // The list takes ownership and the returned pointer is borrowed: it ends with DeleteObject,
  // DeleteAll, Clear or a reload of the rules.
  TCoreRuleItem* AddRule(const std::string& name, TRuleTracking tracking,
                         TRuleRateType rateType = TRuleRateType::rtValue) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName(name);
    rule->SetEnabled(true);
    rule->SetTracking(tracking);
    rule->SetRateType(rateType);
    if (rateType == TRuleRateType::rtQuota) rule->SetQuotaID(3);
    return List().AddObject(std::move(rule));
  }
  // Finds or creates the stream under the list's lock. The lock is gone on return, so the pointer
  // is good until the streams are cleared or loaded again.
  TCoreRuleStreamItem* Stream(TCoreRuleItem* rule, const TParsedFrame& frame) {
    TLockGuard<TCoreRuleList> guard(List());
    return rule->GetStream(Engine.Thread(), frame);
  }
  // Finds or creates the host's stream and counts both directions under one lock. With 0 and 0 it
  // still creates the stream, which gives tests a stream row without usage rows.
  TCoreRuleStreamItem* Count(TCoreRuleItem* rule, uint32_t recv, uint32_t send,
                             const std::string& host = "192.168.1.10") {
    TLockGuard<TCoreRuleList> guard(List());
    // The frame serves only to find the host. Its direction has no bearing on the counts, which
    // are passed in for both ways.
    TCoreRuleStreamItem* stream = rule->GetStream(Engine.Thread(), HostFrame(DirectionReceived, host));
    stream->CountRecv(recv);
    stream->CountSend(send);
    return stream;
  }
  // STREAM_ID|DAY|HOUR|RECV|SEND of every hour row.
  Rows Hours() { return Raw->Query("SELECT * FROM HOUR_USAGE ORDER BY DAY, HOUR, STREAM_ID"); }
  // The columns are STREAM_ID|DAY|RECV|SEND, one row per stream and day.
  Rows Days() { return Raw->Query("SELECT * FROM DAY_USAGE ORDER BY DAY, STREAM_ID"); }
  // ReadLog takes a bit mask of severities, so shifting 1 by the severity reads entries of that
  // kind alone.
  std::vector<std::string> Logged(Common::TLogItemSeverity severity) {
    TCoreLogList log;
    Engine->Logger()->ReadLog(log, 1 << static_cast<int>(severity));
    std::vector<std::string> texts;
    for (const auto& item : log) texts.push_back(item->Msg());
    return texts;
  }
  std::vector<std::string> Errors() { return Logged(Common::TLogItemSeverity::isError); }
  // Gives the rule as the XML a console would fetch, a snapshot that does not follow later
  // counting. ApplyEdit sends it back.
  std::string Edit(TCoreRuleItem* rule) {
    std::string xml;
    Common::TXMLWriter writer(xml);
    {
      // The guard's scope ends before Save, so the item element is complete when the text is
      // written.
      Common::TNodeGuard guard(writer);
      writer.EnterElement("item");
      rule->SaveToXML(writer);
    }
    writer.Save();
    return xml;
  }
  // Hands the rule list a reader standing on the item element, the same element that Edit wrote.
  void ApplyEdit(const std::string& xml) {
    Common::TXMLReader reader(xml);
    reader.Load();
    Common::TNodeGuard guard(reader);
    reader.EnterElement("item");
    List().EditObject(reader);
  }

  // The order of these three matters: members are built from top to bottom and destroyed from
  // bottom to top. The clock is in place before the engine starts and outlives it, and the raw
  // connection closes before the engine goes.
  TestSupport::FixedClock Clock;
  TestSupport::TestEngine Engine{"pw-streams"};
  std::unique_ptr<TestSupport::RawDB> Raw;
};

// Puts a stream ID in front of an expected row. IDs are given at run time, so they cannot stand in
// the literals.
std::string Row(uint32_t streamID, const std::string& rest) { return std::to_string(streamID) + "|" + rest; }

}  // namespace

// ---- finding and creating streams ----

struct TKeyCase {
  TRuleTracking Tracking;
  // The host at the far end, for which one received and one sent frame are built.
  const char* Host;
  TCommonRuleStreamAddrType Type;
  // Expected both as the stream's AddrData and as the stored ADDR_VALUE. A MAC address is written
  // as twelve hex digits without separators.
  const char* Address;
};

// The far host is the source of a received frame and the destination of a sent one. Both frames
// must still give one stream, keyed by that host, whether the rule tracks source or destination;
// otherwise the two directions of a host would be counted apart.
TEST_F(StreamTest, AFramesStreamIsTheFarEndOfTheAdapterWhicheverEndTheTrackingNames) {
  const TKeyCase cases[] = {
      {TRuleTracking::rtSrcIPAddr, "192.168.1.10", TCommonRuleStreamAddrType::atIPAddr, "192.168.1.10"},
      {TRuleTracking::rtDstIPAddr, "192.168.1.10", TCommonRuleStreamAddrType::atIPAddr, "192.168.1.10"},
      {TRuleTracking::rtSrcIPAddr, "fd00::10", TCommonRuleStreamAddrType::atIPAddr, "fd00::10"},
      {TRuleTracking::rtSrcHWAddr, "192.168.1.10", TCommonRuleStreamAddrType::atHWAddr, "02000000000A"},
      {TRuleTracking::rtDstHWAddr, "192.168.1.10", TCommonRuleStreamAddrType::atHWAddr, "02000000000A"},
      {TRuleTracking::rtNone, "192.168.1.10", TCommonRuleStreamAddrType::atIPAddr, "0.0.0.0"},
  };
  for (const TKeyCase& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.Tracking)) + " " + c.Host);
    TCoreRuleItem* rule = AddRule("R", c.Tracking);
    TCoreRuleStreamItem* received = Stream(rule, HostFrame(DirectionReceived, c.Host));
    TCoreRuleStreamItem* sent = Stream(rule, HostFrame(DirectionSent, c.Host));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(sent, received);
    EXPECT_EQ(rule->Streams().Count(), 1);
    EXPECT_EQ(received->AddrType(), c.Type);
    EXPECT_EQ(received->AddrData(), c.Address);
    EXPECT_EQ(received->Owner(), rule);
    // The list must hold the stream under its own hash, since that is how the next frame finds it.
    EXPECT_EQ(rule->Streams().GetItem(received->GetHash()), received);
    // Creating a stream leaves the table alone, so the row can be read only after a flush.
    List().FlushUsage();
    EXPECT_EQ(Raw->Query("SELECT ID, RULE_ID, ADDR_TYPE, ADDR_VALUE FROM STREAM"),
              Rows{Row(received->ID(), std::to_string(rule->ID()) + "|" + std::to_string(static_cast<int>(c.Type)) +
                                           "|" + c.Address)});
    // The query above reads the whole table and expects one row, so the streams of this case must
    // be gone before the next one starts.
    List().DeleteAll();
  }
}

// Two hosts give two streams even though one was first seen in a received frame and the other in a
// sent one. ARP frames have no IP address and meet in a third stream, kept under SharedStreamKey.
TEST_F(StreamTest, EachHostGetsItsOwnStreamAndFramesWithoutIPShareOne) {
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  TCoreRuleStreamItem* first = Stream(rule, HostFrame(DirectionReceived, "192.168.1.10"));
  TCoreRuleStreamItem* second = Stream(rule, HostFrame(DirectionSent, "192.168.1.11"));
  TCoreRuleStreamItem* arp = Stream(rule, ARPFrame(DirectionReceived));
  EXPECT_NE(first, second);
  EXPECT_TRUE(arp->IsNullAddr());
  EXPECT_EQ(arp->ToString(), "---");
  // The direction makes no difference to the shared stream either: the sent ARP frame finds the
  // one that the received frame created.
  EXPECT_EQ(Stream(rule, ARPFrame(DirectionSent)), arp);
  EXPECT_EQ(rule->Streams().Count(), 3);
  EXPECT_EQ(rule->Streams().GetItem(TCoreRuleStreamItem::SharedStreamKey()), arp);
  EXPECT_EQ(Raw->Query("SELECT COUNT(*) FROM STREAM"), Rows{"0"});  // the flush stores them
  List().FlushUsage();
  EXPECT_EQ(Raw->Query("SELECT COUNT(*) FROM STREAM"), Rows{"3"});
}

// A stream that is created again cannot know that its address already has a row, because creating
// one runs no SQL. It gets a fresh provisional ID, and the flush must find the stored row by
// address and move the stream and its bytes to that row's ID.
TEST_F(StreamTest, AStreamCreatedAgainTakesTheIDOfItsStoredRowAndItsBytesGoThere) {
  struct TCase {
    const char* Title;
    // Drops the stream of 192.168.1.10 from memory, before or after its row was stored.
    std::function<void(TCoreRuleItem* rule)> Drop;
  };
  const TCase cases[] = {
      {"row stored, then the stream left memory",
       [&](TCoreRuleItem* rule) {
         // Stores the row first, then drops the streams from memory, so the table knows the
         // address and the list does not.
         List().FlushUsage();
         TLockGuard<TCoreRuleList> guard(List());
         rule->Streams().Clear();
       }},
      {"the streams were loaded again before its row was stored",
       [&](TCoreRuleItem*) {
         // Here no row exists yet when the streams go. The 100 and 10 bytes counted so far must
         // survive the load under the first ID, so that the later flush can join the two halves.
         TLockGuard<TCoreRuleList> guard(List());
         List().LoadStreams();
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
    // A second host that counts nothing. It gets a row of its own but adds nothing to the sum over
    // the whole table below.
    Stream(rule, HostFrame(DirectionReceived, "192.168.1.9"));
    TCoreRuleStreamItem* first = Count(rule, 100, 10);
    const uint32_t id = first->ID();
    c.Drop(rule);

    TCoreRuleStreamItem* again = Count(rule, 5, 6);
    EXPECT_NE(again->ID(), id);  // numbered before the flush finds the row
    // The two halves meet in one row: 100 + 5 received and 10 + 6 sent give 105|16.
    List().FlushUsage();
    EXPECT_EQ(again->ID(), id);
    EXPECT_EQ(Raw->Query("SELECT COUNT(*) FROM STREAM WHERE ADDR_VALUE = '192.168.1.10'"), Rows{"1"});
    EXPECT_EQ(Raw->Query("SELECT SUM(RECV_BYTES), SUM(SEND_BYTES) FROM HOUR_USAGE WHERE STREAM_ID = " +
                         std::to_string(id)),
              Rows{"105|16"});
    EXPECT_EQ(Raw->Query("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE"), Rows{"105"});
    // From now on it counts on that row.
    Count(rule, 1, 1);
    // One more received byte makes 106. The query has no SUM, so a second hour row for the stream
    // would show up as a second result.
    List().FlushUsage();
    EXPECT_EQ(Raw->Query("SELECT RECV_BYTES FROM HOUR_USAGE WHERE STREAM_ID = " + std::to_string(id)), Rows{"106"});
    List().DeleteAll();
  }
}

// Counting happens on the path of each frame, so a database that refuses inserts must not disturb
// it. The stream lives in memory with an ID and NeedsRow set until a flush gets through.
TEST_F(StreamTest, ANewStreamRunsNoSQLItsRowIsStoredByTheNextFlushThatSucceeds) {
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  // RAISE(ABORT) in a BEFORE INSERT trigger makes SQLite fail the statement, which stands in for a
  // full or broken disk.
  Raw->Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON STREAM BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");

  TCoreRuleStreamItem* stream = nullptr;
  EXPECT_NO_THROW(stream = Count(rule, 1500, 60));
  ASSERT_NE(stream, nullptr);
  const uint32_t id = stream->ID();
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(stream->NeedsRow());
  EXPECT_EQ(stream->RecvBytes(), 1500u);
  EXPECT_EQ(Stream(rule, HostFrame(DirectionSent)), stream);  // found, not created twice
  EXPECT_EQ(Errors(), std::vector<std::string>{});  // the refused insert never ran

  // While the database still refuses, the flush fails and keeps the bytes and the row.
  EXPECT_NE(ErrorOf([&] { List().FlushUsage(); }), "(no error)");
  // The bytes of the one stream have been set aside as a single kept entry, waiting for the next
  // flush.
  EXPECT_EQ(List().KeptUsageCount(), 1u);
  Raw->Exec("DROP TRIGGER REFUSE");
  List().FlushUsage();
  // The failed attempt must not use up the ID: the row is stored under the number given at
  // creation.
  EXPECT_EQ(stream->ID(), id);
  EXPECT_FALSE(stream->NeedsRow());
  EXPECT_EQ(Raw->Query("SELECT ID, ADDR_VALUE FROM STREAM"), Rows{Row(id, "192.168.1.10")});
  EXPECT_EQ(Hours(), Rows{Row(id, "2024-03-01|13|1500|60")});
}

// Were the stream rows committed on their own, a failure on the hours would leave rows without
// their bytes. The trigger lets the STREAM inserts through and refuses the first hour row, so a
// count of 0 shows that both share one transaction.
TEST_F(StreamTest, StreamRowsAndTheirBytesAreStoredInOneTransaction) {
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  const uint32_t a = Count(rule, 1000, 100, "192.168.1.10")->ID();
  const uint32_t b = Count(rule, 0, 0, "192.168.1.11")->ID();  // a row without bytes
  Raw->Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON HOUR_USAGE BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(List().FlushUsage(), General::ESQLiteException);
  EXPECT_EQ(Raw->Query("SELECT COUNT(*) FROM STREAM"), Rows{"0"});  // rolled back with the bytes

  Raw->Exec("DROP TRIGGER REFUSE");
  // Both stream rows appear under the IDs given before the failure, while the hours get a single
  // row, because the second host counted no bytes.
  List().FlushUsage();
  EXPECT_EQ(Raw->Query("SELECT ID, ADDR_VALUE FROM STREAM ORDER BY ID"),
            (Rows{Row(a, "192.168.1.10"), Row(b, "192.168.1.11")}));
  EXPECT_EQ(Hours(), Rows{Row(a, "2024-03-01|13|1000|100")});
  EXPECT_EQ(List().KeptUsageCount(), 0u);
}

// Usage rows refer to streams by ID, so an ID that came back would mix the bytes of two hosts.
// Each step changes the table or the lists in a way that could upset the numbering, then asks for
// one more stream.
TEST_F(StreamTest, StreamIDsStayUniqueAndIncreasingAcrossReloadsRestartsAndDeletedRows) {
  // Keeps the rule's ID and not its pointer, as the restart below replaces the rule objects.
  const uint32_t ruleID = AddRule("R", TRuleTracking::rtSrcIPAddr)->ID();
  const std::string r = std::to_string(ruleID);
  uint32_t host = 0;
  uint32_t last = 0;
  // A stream of a new host: its ID is above every one before, and its row is stored under it.
  const auto next = [&](const char* step) {
    SCOPED_TRACE(step);
    const std::string addr = "192.168.2." + std::to_string(++host);
    // Without bytes, so that maintenance may delete its row.
    TCoreRuleStreamItem* stream = Count(List().GetByID(ruleID), 0, 0, addr);
    const uint32_t id = stream->ID();
    EXPECT_GT(id, last);
    List().FlushUsage();
    EXPECT_EQ(Raw->Query("SELECT ID FROM STREAM WHERE ADDR_VALUE = '" + addr + "'"), Rows{std::to_string(id)});
    last = id;
  };
  next("first");
  next("second");
  List().ReloadStreams();
  next("after the streams were reloaded");
  // Maintenance deletes the highest row: its ID is not given again in this run.
  Raw->Exec("DELETE FROM STREAM WHERE ID = " + std::to_string(last));
  // Numbering that took the highest stored ID plus one would hand out the deleted number again
  // here.
  next("after the highest row was deleted");
  // Another program stored higher IDs (a restore): the next load goes on above them.
  Raw->Exec("INSERT INTO STREAM VALUES (" + std::to_string(last + 40) + ", " + r + ", 0, '10.9.9.9')");
  List().ReloadStreams();
  // With last at 3, for example, the stored row has ID 43 and the new stream must get at least 44.
  next("after a reload found higher IDs");
  // A restart in its proper order: empty the list, close the raw connection, build the engine
  // again, load. The numbering in memory is lost, so it has to be found again from the table.
  List().Clear();
  CloseDB();
  OpenDB();
  List().Reload();
  next("after a restart");
  // Six streams were stored, one was deleted and one was inserted by hand, which leaves six rows,
  // and the distinct count shows that no two share an ID.
  EXPECT_EQ(Raw->Query("SELECT COUNT(*), COUNT(DISTINCT ID) FROM STREAM"), Rows{"6|6"});
}

// The provisional ID is a guess that nobody else writes to the table. When the flush finds it
// taken by another address, the stream must be renumbered and its bytes must follow, or they would
// be booked on the wrong host.
TEST_F(StreamTest, AStreamWhoseIDAnotherRowTookIsStoredUnderANewOne) {
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  TCoreRuleStreamItem* stream = Count(rule, 70, 7);
  const uint32_t provisional = stream->ID();
  // Stored behind the engine's back before the flush: a database put in place of the old one.
  Raw->Exec("INSERT INTO STREAM VALUES (" + std::to_string(provisional) + ", " + std::to_string(rule->ID()) +
            ", 0, '10.9.9.9'), (" + std::to_string(provisional + 5) + ", " + std::to_string(rule->ID()) +
            ", 0, '10.9.9.8')");
  List().FlushUsage();
  // The new ID must lie above the highest row, not in the gap. If the provisional ID was 1, rows 1
  // and 6 are taken and the stream has to end up above 6, not at 2.
  EXPECT_GT(stream->ID(), provisional + 5);
  EXPECT_FALSE(stream->NeedsRow());
  EXPECT_EQ(Raw->Query("SELECT ID, ADDR_VALUE FROM STREAM ORDER BY ID"),
            (Rows{Row(provisional, "10.9.9.9"), Row(provisional + 5, "10.9.9.8"), Row(stream->ID(), "192.168.1.10")}));
  // The 70 and 7 bytes went with the stream to its new ID, and nothing was booked on the row that
  // took the old one.
  EXPECT_EQ(Hours(), Rows{Row(stream->ID(), "2024-03-01|13|70|7")});
  // The next new stream is numbered above it.
  EXPECT_GT(Count(rule, 1, 1, "192.168.1.11")->ID(), stream->ID());
}

// Follows three hosts through a failed flush, more traffic, a final flush and a restart. One
// counted before and after the failure, one never carried a byte, and one appeared only after it.
TEST_F(StreamTest, NothingCountedOnNewStreamsIsLostWhenTheEngineStopsBeforeTheirRowsAreStored) {
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  const uint32_t ruleID = rule->ID();
  Count(rule, 1000, 100, "192.168.1.10");
  Count(rule, 0, 0, "192.168.1.11");
  // The last timer flush before the stop failed.
  Raw->Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON STREAM BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // The job form logs the error instead of raising it, so the engine runs on with the bytes kept.
  List().FlushUsageJob();
  Raw->Exec("DROP TRIGGER REFUSE");
  Count(rule, 5, 5, "192.168.1.10");
  Count(rule, 3, 0, "192.168.1.12");

  // The stop: the final flush, then the engine goes and starts again over its file.
  List().FlushUsage();
  // From here on the totals can come only from the file, since the old engine and its lists are
  // gone.
  List().Clear();
  CloseDB();
  OpenDB();
  List().Reload();
  const TCoreRuleStreamList& streams = List().GetByID(ruleID)->Streams();
  ASSERT_EQ(streams.Count(), 3);
  std::vector<std::string> loaded;
  for (int32_t i = 0; i < streams.Count(); ++i) {
    TCoreRuleStreamItem* s = streams.ValueAt(i);
    loaded.push_back(s->AddrData() + "|" + std::to_string(s->RecvBytes()) + "|" + std::to_string(s->SendBytes()));
  }
  // The list walks its streams in the order of their keys, which are hashes, so the texts are
  // sorted before they are compared. The first host shows 1000 + 5 and 100 + 5.
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"192.168.1.10|1005|105", "192.168.1.11|0|0", "192.168.1.12|3|0"}));
}

// ---- counting and samples ----

TEST_F(StreamTest, CountingAddsToTotalsPendingBytesAndSamples) {
  // A stream on the stack without an owner or a list: counting touches nothing beyond the stream
  // itself.
  TCoreRuleStreamItem stream(TIPAddr::Create("10.0.0.1"));
  stream.CountRecv(100);
  stream.CountRecv(20);
  stream.CountSend(7);
  EXPECT_EQ(stream.RecvBytes(), 120u);
  EXPECT_EQ(stream.SendBytes(), 7u);
  EXPECT_EQ(stream.PendingRecv(), 120);
  EXPECT_EQ(stream.PendingSend(), 7);
  EXPECT_EQ(stream.CoreRecvSamples().RunningTotal(), 120);
  EXPECT_EQ(stream.CoreSendSamples().RunningTotal(), 7);

  // Reset clears the pending bytes along with the totals and samples, so bytes not yet flushed are
  // dropped on purpose and do not reach the database.
  stream.Reset();
  EXPECT_EQ(stream.RecvBytes(), 0u);
  EXPECT_EQ(stream.PendingRecv(), 0);
  EXPECT_EQ(stream.CoreRecvSamples().RunningTotal(), 0);
  EXPECT_EQ(stream.CoreRecvSamples().RollCount(), 0);
}

// A sample is the growth of the running total between two rolls, so the first roll has nothing to
// compare with. The 100 bytes before it become the baseline; the next three rolls give 50, 0 and
// 5, oldest first.
TEST_F(StreamTest, TheFirstRollTakesTheBaselineAndLaterRollsTheBytesOfEachSecond) {
  TCoreRuleStreamItem stream(TIPAddr::Create("10.0.0.1"));
  stream.CountRecv(100);
  stream.RollSamples();
  EXPECT_EQ(stream.RecvSamples().AsString(), "");
  stream.CountRecv(50);
  stream.RollSamples();
  stream.RollSamples();
  stream.CountRecv(5);
  stream.RollSamples();
  EXPECT_EQ(stream.RecvSamples().AsString(), "50,0,5");
  // The roll that took the baseline is counted too, so three samples mean four rolls.
  EXPECT_EQ(stream.CoreRecvSamples().RollCount(), 4);
  for (int i = 0; i < 30; ++i) stream.RollSamples();
  EXPECT_EQ(stream.RecvSamples().AsString(), "");
}

// A single burst, such as a stray packet, must not mark a host as active. The first stream has
// traffic before one roll only and stays at 0.0; the second has traffic before two rolls in a row.
TEST_F(StreamTest, LastActiveNeedsTrafficInTwoConsecutiveSeconds) {
  TCoreRuleStreamItem once(TIPAddr::Create("10.0.0.1"));
  once.CountSend(100);
  once.RollSamples();
  once.RollSamples();
  once.RollSamples();
  EXPECT_EQ(once.LastActive(), 0.0);

  TCoreRuleStreamItem twice(TIPAddr::Create("10.0.0.2"));
  twice.CountSend(100);
  twice.RollSamples();
  twice.CountSend(1);
  twice.RollSamples();
  // LastActive is a day without a time: the clock stands at 13:05:09, yet the value equals the
  // bare date.
  EXPECT_EQ(twice.LastActive(), General::EncodeDate(2024, 3, 1));
}

// ---- the usage flush ----

TEST_F(StreamTest, TheFlushBooksPendingBytesOnTheHourAndRecomputesTheDay) {
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  // Tracks nothing, so whatever it sees goes to its one shared stream.
  TCoreRuleItem* other = AddRule("S", TRuleTracking::rtNone);
  const uint32_t a = Count(rule, 1000, 100, "192.168.1.10")->ID();
  const uint32_t b = Count(rule, 2000, 200, "192.168.1.11")->ID();
  Count(other, 0, 0);  // a stream without traffic writes no row

  // The clock stands at 13:05:09, so the bytes go to hour 13 of March 1.
  List().FlushUsage();
  EXPECT_EQ(Hours(), (Rows{Row(a, "2024-03-01|13|1000|100"), Row(b, "2024-03-01|13|2000|200")}));
  EXPECT_EQ(Days(), (Rows{Row(a, "2024-03-01|1000|100"), Row(b, "2024-03-01|2000|200")}));

  // Later in the same hour the same row grows.
  SetTime(1, 13, 59, 50);
  // Ten seconds before the hour ends this still belongs to hour 13: 1000 + 1 and 100 + 2 give
  // 1001|102.
  Count(rule, 1, 2, "192.168.1.10");
  List().FlushUsage();
  // The next hour gets a row of its own; the day is the sum of its hours.
  SetTime(1, 14, 0, 20);
  Count(rule, 10, 20, "192.168.1.10");
  // The day is worked out from its hours: 1001 + 10 received and 102 + 20 sent give 1011|122.
  List().FlushUsage();
  EXPECT_EQ(Hours(), (Rows{Row(a, "2024-03-01|13|1001|102"), Row(b, "2024-03-01|13|2000|200"),
                           Row(a, "2024-03-01|14|10|20")}));
  EXPECT_EQ(Days(), (Rows{Row(a, "2024-03-01|1011|122"), Row(b, "2024-03-01|2000|200")}));

  // A flush without traffic writes no hour but still makes today's days the sums of its hours.
  Raw->Exec("UPDATE DAY_USAGE SET RECV_BYTES = 0");
  // The days were zeroed by hand, so the right values can come back only by summing the hours
  // again, not by adding pending bytes to the old figure.
  List().FlushUsage();
  EXPECT_EQ(Hours().size(), 3u);
  EXPECT_EQ(Days(), (Rows{Row(a, "2024-03-01|1011|122"), Row(b, "2024-03-01|2000|200")}));

  // After midnight: yesterday's rows stay as they were.
  SetTime(2, 0, 0, 10);
  Count(rule, 5, 5, "192.168.1.11");
  // Ten seconds into March 2 the bytes start a new day row for the second host. The first host
  // counted nothing that day and gets none.
  List().FlushUsage();
  EXPECT_EQ(Days(), (Rows{Row(a, "2024-03-01|1011|122"), Row(b, "2024-03-01|2000|200"),
                          Row(b, "2024-03-02|5|5")}));
}

// With the triggers active, two mechanisms write the day: the triggers add to it and the flush
// sets it to the sum of its hours. The result must still be 1000 + 1 and 100 + 2, not bytes
// counted twice.
TEST_F(StreamTest, DaysStayTheSumOfTheirHoursOnceTheSummingTriggersAreBack) {
  // The schema's triggers return from the second open of a file on; they add to the days too.
  List().Clear();
  CloseDB();
  OpenDB();
  // The precondition of this test: without the triggers the rest would pass and prove nothing.
  ASSERT_EQ(Raw->Query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), Rows{"4"});
  List().Reload();
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  const uint32_t a = Count(rule, 1000, 100)->ID();
  List().FlushUsage();
  Count(rule, 1, 2);
  List().FlushUsage();
  EXPECT_EQ(Hours(), Rows{Row(a, "2024-03-01|13|1001|102")});
  EXPECT_EQ(Days(), Rows{Row(a, "2024-03-01|1001|102")});
}

// Slot 0 of the ring holds the bytes of the latest flushed minute and the slots behind it those of
// earlier steps. A flush in the same minute adds to slot 0; one in another minute shifts the ring
// by one slot first.
TEST_F(StreamTest, TheFlushStepsTheMinuteRingOfQuotaStreams) {
  TCoreRuleItem* quota = AddRule("Q", TRuleTracking::rtSrcIPAddr, TRuleRateType::rtQuota);
  TCoreRuleItem* plain = AddRule("P", TRuleTracking::rtSrcIPAddr);
  TCoreRuleStreamItem* q = Count(quota, 100, 1);
  TCoreRuleStreamItem* p = Count(plain, 100, 1);
  List().FlushUsage();  // 13:05
  Count(quota, 50, 2);
  SetTime(1, 13, 5, 40);
  List().FlushUsage();
  EXPECT_EQ(q->RingMinute(), 5);
  // Both flushes fell in minute 5, so 100 and 50 share the slot.
  EXPECT_EQ(q->RecvRing()[0], 150);

  SetTime(1, 13, 9, 0);  // four minutes on: still one slot
  Count(quota, 10, 3);
  List().FlushUsage();
  EXPECT_EQ(q->RingMinute(), 9);
  EXPECT_EQ(q->RecvRing()[0], 10);
  EXPECT_EQ(q->RecvRing()[1], 150);
  EXPECT_EQ(q->RecvRing()[2], 0);
  // The first two flushes sent 1 and 2 bytes in the same minute, and their 3 has moved back one
  // slot.
  EXPECT_EQ(q->SendRing()[1], 3);

  SetTime(1, 13, 10, 0);  // a flush without bytes still steps
  List().FlushUsage();
  EXPECT_EQ(q->RecvRing()[0], 0);
  EXPECT_EQ(q->RecvRing()[1], 10);
  // The rule without a quota keeps no ring, though its bytes were booked like the others, as the
  // empty pending count shows.
  EXPECT_EQ(p->RecvRing()[0], 0);
  EXPECT_EQ(p->PendingRecv(), 0);
}

// Skipping idle streams saves work, but the ring must read as if none had been skipped. The test
// drives one idle stream through the engine, steps a plain array by the simple rule beside it, and
// compares the two.
TEST_F(StreamTest, AnIdleStreamsRingStepsByTheFlushesItMissedAsIfEachHadVisitedIt) {
  // The flush visits only streams that counted; the others step their rings when next read. The
  // reference steps a ring at every flush and reset, as the flush once did for every stream.
  struct Event {
    // The minute of the hour at which the event happens. Repeated minutes must not step the ring,
    // and a jump such as 9 to 12 must step it once.
    int minute;
    int64_t bytes;  // counted on the idle stream just before; 0: none
    bool reset;     // a command resets the stream instead of a flush
  };
  // The reset events carry no bytes, because Reset would drop bytes still pending while the
  // reference would add them.
  const Event events[] = {
      {5, 100, false}, {5, 0, false},  {6, 0, false},  {6, 0, false},  {7, 40, false}, {7, 0, true},
      {8, 0, false},   {9, 0, false},  {9, 3, false},  {12, 0, false}, {12, 0, true},  {12, 0, false},
      {13, 0, false},  {20, 0, false}, {20, 9, false}, {21, 0, false}, {22, 0, true},  {23, 0, false},
      {24, 0, true},   {24, 0, false}, {25, 0, false},
  };
  TCoreRuleItem* quota = AddRule("Q", TRuleTracking::rtSrcIPAddr, TRuleRateType::rtQuota);
  TCoreRuleStreamItem::TMinuteRing expected{};
  int expectedMinute = 0;
  // The reference rule: a change of minute shifts the ring by one slot, whatever the distance, and
  // the last slot falls off. After the first five events it reads 40, 0, 100 from the front.
  const auto step = [&](int minute, int64_t bytes) {
    if (minute != expectedMinute) {
      std::move_backward(expected.begin(), expected.end() - 1, expected.end());
      expected[0] = 0;
      expectedMinute = minute;
    }
    expected[0] += bytes;
  };
  TCoreRuleStreamItem* idle = Count(quota, 0, 0, "192.168.1.50");
  for (size_t i = 0; i < std::size(events); ++i) {
    const Event& e = events[i];
    SCOPED_TRACE(i);
    SetTime(1, 13, e.minute, static_cast<int>(i));
    Count(quota, 1, 1, "192.168.1.60");  // the flush always has a busy stream to visit
    if (e.bytes != 0) Count(quota, static_cast<uint32_t>(e.bytes), 0, "192.168.1.50");
    if (e.reset) {
      // A reset touches a stream that belongs to a live rule, so it is done under the list's lock.
      // It steps the ring like a flush but keeps what the ring holds.
      TLockGuard<TCoreRuleList> guard(List());
      idle->Reset();
    } else {
      List().FlushUsage();
    }
    // The same step serves flushes and resets, for both count as a visit to the ring.
    step(e.minute, e.bytes);
    // Reading makes the ring catch up. If it were read after each event, the stream would never
    // have more than one step to make up, so it is read after every fifth event, where several
    // steps have piled up.
    if (i % 5 == 4) {  // read now and then, as the quota step will
      EXPECT_EQ(idle->RingMinute(), expectedMinute);
      EXPECT_EQ(idle->RecvRing(), expected);
    }
  }
  EXPECT_EQ(idle->RingMinute(), expectedMinute);
  EXPECT_EQ(idle->RecvRing(), expected);
  // A long idle stretch empties the ring.
  for (int minute = 30; minute < 100; ++minute) {
    // Runs from 14:30 to 15:39, one flush a minute; minute 75, for example, is 15:15. The idle
    // stream is not read in between, so it has 70 steps to make up at once.
    SetTime(1, 14 + minute / 60, minute % 60);
    Count(quota, 1, 1, "192.168.1.60");
    List().FlushUsage();
    step(minute % 60, 0);
  }
  EXPECT_EQ(idle->RingMinute(), expectedMinute);
  EXPECT_EQ(idle->RecvRing(), expected);
  // The idle stream was given received bytes only, so its send ring must hold zeros, however often
  // it was stepped.
  EXPECT_EQ(idle->SendRing(), TCoreRuleStreamItem::TMinuteRing{});
}

TEST_F(StreamTest, TheFlushVisitsOnlyStreamsThatCountedOrHaveNoRow) {
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  for (int host = 1; host <= 20; ++host) Count(rule, 10, 10, "192.168.1." + std::to_string(host));
  List().FlushUsage();
  // A flush that succeeds leaves no stream waiting. After that, the waiting set grows only with
  // streams that count again.
  EXPECT_EQ(rule->StreamClock().Flushing.Size(), 0u);
  Count(rule, 5, 0, "192.168.1.7");
  EXPECT_EQ(rule->StreamClock().Flushing.Size(), 1u);
  List().FlushUsage();
  // Twenty hosts with 10 bytes each and 5 more on one of them make 205. The count stays at 20, as
  // the 5 went into a row that was there.
  EXPECT_EQ(Raw->Query("SELECT SUM(RECV_BYTES), COUNT(*) FROM HOUR_USAGE"), Rows{"205|20"});
}

// ---- no counted byte is lost ----

TEST_F(StreamTest, BytesCountedBeforeAnEditAReloadOrADeleteReachTheDatabase) {
  // Each action replaces or rearranges streams while they hold bytes that no flush has seen yet.
  // Those bytes must be carried over, not lost with the old objects.
  struct TCase {
    const char* Title;
    std::function<void(TCoreRuleItem* rule, TCoreRuleItem* other, const std::string& fetched)> Action;
  };
  // The edit sends back XML that is older than the last 500 bytes. It may change the rule's
  // settings but must not set its streams back to the fetched state.
  const TCase cases[] = {
      {"edit by command", [&](TCoreRuleItem*, TCoreRuleItem*, const std::string& fetched) { ApplyEdit(fetched); }},
      {"rules reloaded", [&](TCoreRuleItem*, TCoreRuleItem*, const std::string&) { List().Reload(); }},
      {"streams reloaded", [&](TCoreRuleItem*, TCoreRuleItem*, const std::string&) { List().ReloadStreams(); }},
      {"another rule deleted",
       [&](TCoreRuleItem*, TCoreRuleItem* other, const std::string&) { List().DeleteObject(other->ID()); }},
      {"all rules disabled", [&](TCoreRuleItem*, TCoreRuleItem*, const std::string&) { List().SetAllEnabled(false); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
    TCoreRuleItem* other = AddRule("O", TRuleTracking::rtSrcIPAddr);
    const uint32_t id = Count(rule, 1000, 100)->ID();
    Count(other, 7, 7);
    List().FlushUsage();
    const std::string fetched = Edit(rule);  // what the console last read
    Count(rule, 500, 50);
    Count(rule, 0, 0, "192.168.1.77");  // a stream the console has not seen

    c.Action(rule, other, fetched);
    // The action may have destroyed the rule and stream objects, so from here the stream is known
    // by its ID alone. The 1000 bytes flushed before and the 500 counted after make 1500.
    List().FlushUsage();
    EXPECT_EQ(Raw->Query("SELECT RECV_BYTES, SEND_BYTES FROM HOUR_USAGE WHERE STREAM_ID = " + std::to_string(id)),
              Rows{"1500|150"});
    // Nothing may be left waiting either, such as an entry for the host that had no bytes.
    EXPECT_EQ(List().KeptUsageCount(), 0u);
    List().DeleteAll();
  }
}

TEST_F(StreamTest, ReloadedStreamsShowTheirStoredAndUnstoredBytes) {
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  Count(rule, 1000, 100);
  List().FlushUsage();
  Count(rule, 5, 6);
  // Replaces the stream objects but not the rules, so the rule pointer still holds and the next
  // count finds the loaded stream.
  List().ReloadStreams();
  Count(rule, 1, 1);
  TLockGuard<TCoreRuleList> guard(List());
  TCoreRuleStreamItem* stream = List().GetByID(rule->ID())->Streams().ValueAt(0);
  // The total joins three sources: 1000 stored, 5 counted but not flushed when the reload came,
  // and 1 counted after it.
  EXPECT_EQ(stream->RecvBytes(), 1006u);
  EXPECT_EQ(stream->SendBytes(), 107u);
}

TEST_F(StreamTest, BytesOfADeletedRuleAreDroppedWithoutStoppingTheFlush) {
  TCoreRuleItem* gone = AddRule("Gone", TRuleTracking::rtSrcIPAddr);
  TCoreRuleItem* kept = AddRule("Kept", TRuleTracking::rtSrcIPAddr);
  Count(gone, 10, 10);
  const uint32_t id = Count(kept, 20, 20)->ID();
  // Takes the rule away while 10 bytes each way wait on its stream. They have no row left to go
  // to, and the flush has to pass them over and still book those of the other rule.
  List().DeleteObject(gone->ID());
  List().FlushUsage();
  EXPECT_EQ(Hours(), Rows{Row(id, "2024-03-01|13|20|20")});
  EXPECT_EQ(List().KeptUsageCount(), 0u);
}

// The trigger refuses just the second host's row, the one with 3 bytes. The first host's row could
// have been written, so this shows that a flush is all or nothing and that its bytes are neither
// lost nor booked twice.
TEST_F(StreamTest, AFailedFlushKeepsEveryByteForTheNextOne) {
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  const uint32_t a = Count(rule, 1000, 100, "192.168.1.10")->ID();
  const uint32_t b = Count(rule, 3, 4, "192.168.1.11")->ID();
  Raw->Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON HOUR_USAGE WHEN NEW.RECV_BYTES = 3 "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  EXPECT_THROW(List().FlushUsage(), General::ESQLiteException);
  EXPECT_EQ(Hours(), Rows{});  // one transaction: a's row went back as well
  EXPECT_EQ(List().KeptUsageCount(), 2u);
  Count(rule, 1, 1, "192.168.1.10");
  List().FlushUsageJob();  // the job logs instead of raising
  // The call that raised left no entry in the log; the job, which swallows the exception, left
  // one.
  EXPECT_EQ(Errors().size(), 1u);
  // The byte counted between the two failures joined the entry already kept for its stream.
  // Otherwise a database that stays out of order would make the kept list grow with each flush.
  EXPECT_EQ(List().KeptUsageCount(), 2u);  // one row per stream, however often a flush fails

  Raw->Exec("DROP TRIGGER REFUSE");
  Count(rule, 1, 1, "192.168.1.10");
  List().FlushUsage();
  // The first host counted 1000, 1 and 1 received across the two failed flushes and the good one,
  // which makes 1002.
  EXPECT_EQ(Hours(), (Rows{Row(a, "2024-03-01|13|1002|102"), Row(b, "2024-03-01|13|3|4")}));
  EXPECT_EQ(List().KeptUsageCount(), 0u);
}

// ---- loading ----

TEST_F(StreamTest, AfterARestartTotalsAreTheSumsOfTheDays) {
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  // Neither host counts a byte, so the totals below come from the day rows inserted by hand.
  const uint32_t used = Count(rule, 0, 0, "192.168.1.10")->ID();
  const uint32_t unused = Count(rule, 0, 0, "192.168.1.11")->ID();
  List().FlushUsage();
  const std::string u = std::to_string(used);
  Raw->Exec("INSERT INTO DAY_USAGE VALUES (" + u + ", '2024-02-10', 100, 1), (" + u + ", '2024-02-27', 20, 2)");

  // A second list over the same engine stands in for the restart: it starts empty and has to take
  // everything from the database.
  TCoreRuleList loaded(*Engine);
  loaded.Reload();
  TCoreRuleStreamList& streams = loaded.GetByID(rule->ID())->Streams();
  ASSERT_EQ(streams.Count(), 2);
  for (int32_t i = 0; i < streams.Count(); ++i) {
    TCoreRuleStreamItem* s = streams.ValueAt(i);
    EXPECT_EQ(s->Owner(), loaded.GetByID(rule->ID()));
    // The walk goes by hash, so the two streams are told apart by ID and not by position.
    if (s->ID() == used) {
      EXPECT_EQ(s->RecvBytes(), 120u);
      EXPECT_EQ(s->SendBytes(), 3u);
      // The earliest day with usage is the start and the latest is the last activity, while the
      // totals are the sums 100 + 20 and 1 + 2.
      EXPECT_EQ(s->SinceDate(), General::EncodeDate(2024, 2, 10));
      EXPECT_EQ(s->LastActive(), General::EncodeDate(2024, 2, 27));
      EXPECT_EQ(s->AddrData(), "192.168.1.10");
    } else {
      EXPECT_EQ(s->ID(), unused);
      EXPECT_EQ(s->RecvBytes(), 0u);
      // Without a day row there is no start to take from the table, so the stream counts from the
      // clock's today.
      EXPECT_EQ(s->SinceDate(), General::EncodeDate(2024, 3, 1));
    }
  }
}

// One bad row must not cost the rule its other streams. Row 51 has an address type the loader
// refuses, 53 repeats an address and 54 is no address at all, which makes three errors and leaves
// rows 50 and 52.
TEST_F(StreamTest, UnreadableStreamRowsAreLoggedAndSkipped) {
  const uint32_t id = AddRule("R", TRuleTracking::rtSrcIPAddr)->ID();
  const std::string r = std::to_string(id);
  // 53 repeats 52's MAC in another spelling.
  Raw->Exec("INSERT INTO STREAM VALUES (50, " + r + ", 0, '10.0.0.1'), (51, " + r + ", 7, '10.0.0.2'), (52, " + r +
            ", 1, '001122334455'), (53, " + r + ", 1, '00:11:22:33:44:55'), (54, " + r + ", 0, 'garbage')");
  List().Reload();
  const TCoreRuleStreamList& streams = List().GetByID(id)->Streams();
  ASSERT_EQ(streams.Count(), 2);
  // A stream built from the address gives the key to look under, as the hash depends on the
  // address and not on the ID.
  EXPECT_EQ(streams.GetItem(TCoreRuleStreamItem(TIPAddr::Create("10.0.0.1")).GetHash())->ID(), 50u);
  EXPECT_EQ(streams.GetItem(TCoreRuleStreamItem(General::THWAddr::Create("001122334455")).GetHash())->ID(), 52u);
  EXPECT_EQ(Errors().size(), 3u);
}

// A rule row damaged by hand stops the load of the rules: those read before it start with their
// streams, totals and notification links as ever, and count on from there; what belongs to the rules
// not read stays stored, reported once, until the row is mended.
TEST_F(StreamTest, ARuleLoadThatStopsAtADamagedRowLoadsWhatBelongsToTheRulesRead) {
  Raw->Exec("INSERT INTO NOTIFICATION (ID, NAME, NOTIFICATION_TYPE, SUBJECT, BODY_TEXT) VALUES (5, 'n', 0, 's', 'b')");
  std::vector<uint32_t> rules, streams;
  for (const char* name : {"A", "B", "C"}) {
    TCoreRuleItem* rule = AddRule(name, TRuleTracking::rtSrcIPAddr);
    rules.push_back(rule->ID());
    // The counts are 100, 200 and 300, so a stream that ended up under the wrong rule would show
    // by its total.
    streams.push_back(Count(rule, 100 * static_cast<uint32_t>(rules.size()), 10)->ID());
    Raw->Exec("INSERT INTO RULE_NOTIFICATION (RULE_ID, NOTIFICATION_ID) VALUES (" + std::to_string(rule->ID()) + ", 5)");
  }
  List().FlushUsage();
  const std::string b = std::to_string(rules[1]), c = std::to_string(rules[2]);
  Raw->Exec("UPDATE RULE SET DIRECTION = 9 WHERE ID = " + b);

  // The damaged row is the second of three, so the rule after it is not read either, though
  // nothing is wrong with that one. The error still reaches the caller.
  EXPECT_EQ(ErrorOf<General::EConvertError>([&] { List().Reload(); }), "9 is not a valid value of DIRECTION");
  EXPECT_TRUE(List().LoadStopped());
  ASSERT_EQ(List().Count(), 1);
  TCoreRuleItem* a = List()[0];
  EXPECT_EQ(a->ID(), rules[0]);
  {
    // The block gives the list's lock back before Count and the flush below run.
    TLockGuard<TCoreRuleList> guard(List());
    ASSERT_EQ(a->Streams().Count(), 1);
    EXPECT_EQ(a->Streams().ValueAt(0)->ID(), streams[0]);
    EXPECT_EQ(a->Streams().ValueAt(0)->RecvBytes(), 100u);
    EXPECT_EQ(a->Notifications().GetAsString(), "5");
  }
  // One stream and one link belong to each of the two rules not read. A single warning covers
  // both, not one for each row.
  const std::vector<std::string> warnings = Logged(Common::TLogItemSeverity::isWarning);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "The stored streams and notification links of rules that were not loaded (IDs " + b + "," + c +
                           ") are left out until those rules load again (streams: 2, notification links: 2)"),
            1);

  // The rule read counts on from its stored stream; the other rules' rows stay.
  Count(a, 5, 0);
  List().FlushUsage();
  // This flush knows nothing of the other two rules and must leave their stream rows alone, or
  // mending the damaged row would come too late.
  EXPECT_EQ(Raw->Query("SELECT ID FROM STREAM ORDER BY ID"),
            (Rows{std::to_string(streams[0]), std::to_string(streams[1]), std::to_string(streams[2])}));
  // 100 stored before the damage and 5 counted after it.
  EXPECT_EQ(Raw->Query("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE WHERE STREAM_ID = " + std::to_string(streams[0])),
            Rows{"105"});

  Raw->Exec("UPDATE RULE SET DIRECTION = 0 WHERE ID = " + b);
  // With the row mended, the same load brings back the three rules with the streams they had. The
  // first shows 105, the others 200 and 300.
  List().Reload();
  EXPECT_FALSE(List().LoadStopped());
  ASSERT_EQ(List().Count(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TLockGuard<TCoreRuleList> guard(List());
    TCoreRuleItem* rule = List()[i];
    ASSERT_EQ(rule->Streams().Count(), 1);
    EXPECT_EQ(rule->Streams().ValueAt(0)->ID(), streams[static_cast<size_t>(i)]);
    EXPECT_EQ(rule->Streams().ValueAt(0)->RecvBytes(), i == 0 ? 105u : 100u * static_cast<uint64_t>(i + 1));
    EXPECT_EQ(rule->Notifications().GetAsString(), "5");
  }
}

// Unlike the rows of a rule that a stopped load did not reach, a row whose rule does not exist
// after a complete rule load is an error that the caller gets to see.
TEST_F(StreamTest, AStreamRowOfAMissingRuleEndsTheLoad) {
  AddRule("R", TRuleTracking::rtSrcIPAddr);
  Raw->Exec("INSERT INTO STREAM VALUES (50, 999, 0, '10.0.0.1')");  // this connection does not check references
  EXPECT_EQ(ErrorOf([&] { List().Reload(); }), "Object for this action was not found");
  // The exception must not leave the database locked behind it.
  EXPECT_EQ(Engine->DB().LockCount(), 0);
}

// ---- host names and connections ----

TEST_F(StreamTest, HostNamesAreLookedUpAgainAfterAnHourOrADay) {
  // Two streams, one looked up with a name as the answer and one without, so the two waiting times
  // can be told apart.
  TCoreRuleStreamItem named(TIPAddr::Create("10.0.0.1"));
  TCoreRuleStreamItem unnamed(TIPAddr::Create("10.0.0.2"));
  // A hardware address and the null address have no name to ask for, so they are not looked up,
  // not even the first time.
  EXPECT_FALSE(TCoreRuleStreamItem(General::THWAddr::Create("001122334455")).NeedsHostNameLookup(Engine->Tick()));
  EXPECT_FALSE(TCoreRuleStreamItem(TIPAddr{}).NeedsHostNameLookup(Engine->Tick()));
  EXPECT_TRUE(named.NeedsHostNameLookup(Engine->Tick()));

  Engine.Timer().Step(10);
  named.SetHostName("host.example.org", Engine->Tick());
  unnamed.SetHostName("", Engine->Tick());
  EXPECT_EQ(named.HostName(), "host.example.org");
  EXPECT_EQ(named.LastNameLookup(), Engine->Tick());
  // Exactly 3600 seconds after the lookup is still too early; the limit has to be passed, so the
  // stream is due at 3601.
  Engine.Timer().Step(3600);
  EXPECT_FALSE(unnamed.NeedsHostNameLookup(Engine->Tick()));
  Engine.Timer().Step(1);
  EXPECT_TRUE(unnamed.NeedsHostNameLookup(Engine->Tick()));
  EXPECT_FALSE(named.NeedsHostNameLookup(Engine->Tick()));
  // Brings the time since the lookup to exactly 86400, taking off the 3601 seconds already
  // stepped. One second more passes the day.
  Engine.Timer().Step(86400 - 3601);
  EXPECT_FALSE(named.NeedsHostNameLookup(Engine->Tick()));
  Engine.Timer().Step(1);
  EXPECT_TRUE(named.NeedsHostNameLookup(Engine->Tick()));
}

TEST_F(StreamTest, IdleConnectionsArePurgedFromEveryStream) {
  TCoreRuleItem* rule = AddRule("R", TRuleTracking::rtSrcIPAddr);
  TCoreRuleStreamItem* stream = Stream(rule, HostFrame(DirectionReceived));
  const TParsedFrame first = HostFrame(DirectionReceived);
  const TParsedFrame second = HostFrame(DirectionReceived, "192.168.1.11");
  // The frames must count as two connections. With equal keys the second Track would refresh the
  // first and nothing would be idle.
  ASSERT_NE(ConnectionKey(first), ConnectionKey(second));
  stream->ConnTrack().Track(first, 100, Engine->Tick());
  Engine.Timer().Step(4);
  stream->ConnTrack().Track(second, 100, Engine->Tick());
  Engine.Timer().Step(1);
  // By now the first connection has been idle for 5 ticks and the second for 1, so the purge takes
  // one and leaves the other.
  List().PurgeConnTrack();
  EXPECT_EQ(stream->ConnTrack().Count(), 1);
  EXPECT_EQ(stream->ConnTrack().Find(first), nullptr);
  EXPECT_NE(stream->ConnTrack().Find(second), nullptr);
}

// Each round pushes 7 and pops 4, so the queue grows by 3 while its front moves on. That makes it
// grow with the front no longer at the start of the storage, where a wrong copy would change the
// order.
TEST(CoreRecordQueue, KeepsFirstInFirstOutAcrossGrowth) {
  TCoreRecordQueue<int> queue;
  int next = 0, expected = 0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 7; ++i) queue.Push(next++);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(queue.Front(), expected++);
      queue.Pop();
    }
  }
  // Thirty-five pushed and twenty popped leave 15.
  EXPECT_EQ(queue.Count(), 15);
  while (!queue.Empty()) {
    ASSERT_EQ(queue.Front(), expected++);
    queue.Pop();
  }
  EXPECT_EQ(expected, next);
  queue.Pop();  // nothing to drop
  EXPECT_EQ(queue.Count(), 0);
}

// ---- the stream list's lookup ----

// Whatever the keys and whatever happened to the list, Find gives the stream stored under the key
// and a walk by index gives every stream in ascending key order, as an ordered map of the same
// changes does.
TEST(CoreRuleStreamList, AgreesWithAnOrderedMapThroughEveryChange) {
  std::vector<uint32_t> spread;  // hashes spread over the whole range, both ends included
  uint32_t x = 12345;
  // A fixed start value gives the same keys in each run. The arithmetic wraps at 32 bits, and this
  // step goes through the whole range before it repeats, so the 300 keys differ, as Add needs.
  for (int i = 0; i < 300; ++i) spread.push_back(x = x * 1664525u + 1013904223u);
  spread.push_back(0);
  spread.push_back(0xFFFFFFFFu);
  std::vector<uint32_t> crowded;  // keys that share their leading bits, as no hash would
  // Multiples of 3, so that the neighbours probed on both sides of a key are never in the list.
  for (uint32_t k = 1; k <= 300; ++k) crowded.push_back(k * 3);
  std::vector<uint32_t> sameHome;  // keys whose mixing lands them on neighbouring slots
  for (uint32_t k = 0; k < 300; ++k) sameHome.push_back(k * 0x10000u);

  for (const std::vector<uint32_t>* keys : {&spread, &crowded, &sameHome}) {
    TCoreRuleStreamList list(nullptr);
    std::map<uint32_t, TCoreRuleStreamItem*> expected;
    // Compares the list with the map by lookup, by count and by walk. An ASSERT inside a lambda
    // leaves the lambda alone, so after a mismatch the test goes on with its next step.
    const auto agrees = [&](const char* after) {
      for (uint32_t key : *keys)
        for (uint32_t probe : {key, key + 1, key - 1}) {
          // Keys next to a stored one are probed as well, to catch a lookup that stops at a near
          // match. At 0 and 0xFFFFFFFF the neighbour wraps round, and the map decides what is
          // right there too.
          const auto it = expected.find(probe);
          ASSERT_EQ(list.Find(probe), it == expected.end() ? nullptr : it->second) << after << ", key " << probe;
        }
      ASSERT_EQ(list.Count(), static_cast<int32_t>(expected.size())) << after;
      int32_t i = 0;
      for (const auto& [key, stream] : expected) {
        ASSERT_EQ(list.KeyAt(i), key) << after << ", index " << i;
        ASSERT_EQ(list.ValueAt(i++), stream) << after;
      }
    };
    const auto add = [&](uint32_t key) {
      auto stream = std::make_unique<TCoreRuleStreamItem>(TIPAddr::Create("10.0.0.1"));
      // The pointer is noted before the move, as the unique_ptr is empty afterwards.
      expected[key] = stream.get();
      list.Add(key, std::move(stream));
    };
    for (uint32_t key : *keys) {
      add(key);
      // Checking after every 50 additions catches a fault near the moment the table grew, without
      // a full comparison for each key.
      if (list.Count() % 50 == 0) agrees("adding");
    }
    agrees("adding");
    // A repeated key is refused with an exception, and the check after it shows that the stream
    // already there kept its place.
    EXPECT_THROW(list.Add((*keys)[0], std::make_unique<TCoreRuleStreamItem>()), General::EListError);
    agrees("adding a key that is there");
    // Takes out the keys at places 0, 3, 6 and so on. The holes this leaves must not cut off the
    // search for the keys that remain.
    for (size_t i = 0; i < keys->size(); i += 3) {
      list.Remove((*keys)[i]);
      expected.erase((*keys)[i]);
    }
    agrees("removing");
    // Extract hands the stream over to the caller instead of destroying it, so the pointer can
    // still be compared.
    std::unique_ptr<TCoreRuleStreamItem> taken = list.Extract((*keys)[1]);
    ASSERT_EQ(taken.get(), expected[(*keys)[1]]);
    expected.erase((*keys)[1]);
    agrees("extracting");
    // A key that is not there gives null, not an exception.
    EXPECT_EQ(list.Extract((*keys)[1]), nullptr);
    // Index 0 is the lowest key left, which is the first entry of the map.
    list.RemoveAt(0);
    expected.erase(expected.begin());
    agrees("removing by index");
    // These are the keys removed above, and none of them has come back since, so Add finds no
    // duplicate.
    for (size_t i = 0; i < keys->size(); i += 3) add((*keys)[i]);
    agrees("adding again");
    // Valid indexes end at Count minus one.
    EXPECT_THROW(list.ValueAt(list.Count()), General::EArgumentOutOfRange);
    list.Clear();
    expected.clear();
    agrees("clearing");
    add((*keys)[5]);
    agrees("adding after clearing");
  }
}

// The search for a stream to give way to a new sender passes over the shared stream, streams with
// queued frames, and, when asked for, streams that would leave a row to keep; a stream counted on
// is spared once.
TEST(CoreRuleStreamList, PickIdlePassesOverWhatMustStay) {
  TCoreRuleStreamList list(nullptr);
  // Adds a stream under its own hash and returns a borrowed pointer, which is good until the
  // stream is removed.
  const auto add = [&](const char* addr) {
    auto stream = std::make_unique<TCoreRuleStreamItem>(TIPAddr::Create(addr));
    TCoreRuleStreamItem* added = stream.get();
    list.Add(stream->GetHash(), std::move(stream));
    return added;
  };
  // The null address makes this the shared stream, which has to stay for senders that get no
  // stream of their own.
  add("0.0.0.0");
  add("10.0.0.2")->RecvQueue().Push(TCoreRuleQueueItem{});
  TCoreRuleStreamItem* counted = add("10.0.0.3");
  counted->CountRecv(10);  // no row yet, bytes pending, and counted on
  TCoreRuleStreamItem* stored = add("10.0.0.4");
  // With an ID set and nothing counted, this stream leaves no row behind when it goes.
  stored->SetID(7);

  uint32_t key = 0;
  // Only names the candidate and its key; taking it out of the list is left to the caller.
  EXPECT_EQ(list.PickIdle(true, key), stored);
  EXPECT_EQ(key, stored->GetHash());
  list.Remove(key);
  // The counted stream is the only other candidate, and it is ruled out because its pending bytes
  // and its row would have to be kept.
  EXPECT_EQ(list.PickIdle(true, key), nullptr);
  EXPECT_EQ(list.PickIdle(false, key), counted);  // spared once, then taken
  list.Remove(key);
  EXPECT_EQ(list.PickIdle(false, key), nullptr);
  // The shared stream and the one with a queued frame are left, and no form of the search may give
  // them up.
  EXPECT_EQ(list.Count(), 2);
}
