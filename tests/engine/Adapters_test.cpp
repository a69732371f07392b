/*
 * Runs a whole engine over an in-memory packet driver and checks its adapter list, bridge list and
 * list of packet threads. A test changes the driver or a list, then compares what the engine holds
 * in memory with the rows that a second, raw connection reads from the same database file. In the
 * bridge tests plain message queues are registered as if packet threads owned them, which shows
 * what each change posts. Bridge partners are asked for through the frame sender and checked
 * against the partner table that answers without the list's lock.
 */
#include "engine/Adapters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Types.h"
#include "engine/Context.h"
#include "engine/Sender.h"
#include "platform/MemoryDriver.h"
#include "support/EditCommand.h"
#include "support/ErrorOf.h"
#include "support/RawDB.h"
#include "support/TestEngine.h"

using namespace Core;
using Platform::MemoryDriver;
using Platform::TAdapterHandle;
using Platform::TDriverCall;
using Platform::TMemoryAdapter;
using TestSupport::ErrorOf;
using TestSupport::Rows;

namespace {

// Builds what the driver's AddAdapter takes. The first five MAC bytes are fixed, so adapters of
// one test differ in the last: 7 gives 02005E102007. The refresh test checks the MTU of 1400 and
// the medium 0 again on the engine's side.
TMemoryAdapter Adapter(const std::string& name, const std::string& friendly, uint8_t lastMACByte = 1,
                       bool dialUp = false) {
  TMemoryAdapter adapter;
  adapter.Name = name;
  adapter.FriendlyName = friendly;
  const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, lastMACByte};
  std::memcpy(adapter.MAC, mac, sizeof mac);
  adapter.MTU = 1400;
  adapter.Medium = 0;
  adapter.DialUp = dialUp;
  return adapter;
}

// Works out the expected ID without the list: the hash of the name's bytes, with no terminating
// zero counted in.
uint32_t IDOf(const std::string& internalName) {
  return Common::HashBytes(internalName.data(), internalName.size());
}

// Every message waiting in the queue, taken.
std::vector<uint32_t> Taken(Platform::ThreadMessageQueue& queue) {
  std::vector<Platform::ThreadMessage> messages;
  queue.TakeAll(messages);
  std::vector<uint32_t> result;
  for (const auto& m : messages) {
    // The message carries nothing but its number, so a receiver has to look the change up itself.
    EXPECT_EQ(m.WParam, 0u);
    EXPECT_EQ(m.LParam, 0);
    result.push_back(m.Message);
  }
  return result;
}

// Each test gets a fresh driver, engine and raw connection, and nothing is in the adapter list
// until it calls Refresh.
class AdapterTest : public testing::Test {
protected:
  // The members are built before this body runs, so the engine is created over a driver that is
  // still closed.
  AdapterTest() { Driver.OpenFilterDriver(); }

  // The caller of the list's Refresh holds its lock. The guard also lets go when Refresh throws,
  // which the test of the failing driver call relies on.
  void Refresh() {
    TLockGuard<TCoreAdapterList> guard(Engine->Adapters());
    Engine->Adapters().Refresh();
  }
  // Sorted by name because the IDs are hashes, whose order says nothing. DESC holds the friendly
  // name.
  Rows Table() { return Raw.Query("SELECT ID, NAME, DESC FROM ADAPTER ORDER BY NAME"); }
  std::string Row(const std::string& internalName, const std::string& friendly) {
    return std::to_string(IDOf(internalName)) + "|" + internalName + "|" + friendly;
  }

  // The order of these members matters: the engine keeps a pointer to the driver and the raw
  // connection needs the engine's database file, so each is built after what it uses and destroyed
  // before it.
  MemoryDriver Driver;
  TestSupport::TestEngine Engine{"pw-adapters", {.Driver = &Driver}};
  TestSupport::RawDB Raw{Engine.Data().DatabaseFileName()};
};

TEST_F(AdapterTest, RefreshTakesTheDriversAdaptersButDialUpAndMirrorsThemInTheTable) {
  const TAdapterHandle eth = Driver.AddAdapter(Adapter("eth-wire0", "Wired LAN", 7));
  Driver.AddAdapter(Adapter("ppp-dialup0", "Dial-up", 8, true));
  Refresh();

  TCoreAdapterList& list = Engine->Adapters();
  ASSERT_EQ(list.Count(), 1);
  const TCoreAdapterItem& item = *list[0];
  EXPECT_EQ(item.ID(), IDOf("eth-wire0"));
  EXPECT_EQ(item.Name(), "Wired LAN");
  EXPECT_EQ(item.InternalName(), "eth-wire0");
  EXPECT_EQ(item.Handle(), eth);
  // The six MAC bytes in upper-case hex without separators.
  EXPECT_EQ(item.HWString(), "02005E102007");
  EXPECT_EQ(item.MTU(), 1400);
  EXPECT_EQ(item.Medium(), 0u);
  EXPECT_EQ(Table(), Rows({Row("eth-wire0", "Wired LAN")}));
  EXPECT_EQ(list.FindAdapter(IDOf("eth-wire0")), list[0]);
  EXPECT_EQ(list.FindAdapter(IDOf("ppp-dialup0")), nullptr);
}

// The second refresh must drop eth-a and add eth-c without doubling eth-b, and the list must keep
// the driver's order.
TEST_F(AdapterTest, RefreshReplacesTheRowsOfAdaptersThatWentAway) {
  const TAdapterHandle first = Driver.AddAdapter(Adapter("eth-a", "A", 1));
  Driver.AddAdapter(Adapter("eth-b", "B", 2));
  Refresh();
  Driver.RemoveAdapter(first);
  Driver.AddAdapter(Adapter("eth-c", "C", 3));
  Refresh();

  ASSERT_EQ(Engine->Adapters().Count(), 2);
  EXPECT_EQ(Engine->Adapters()[0]->InternalName(), "eth-b");
  EXPECT_EQ(Engine->Adapters()[1]->InternalName(), "eth-c");
  EXPECT_EQ(Table(), Rows({Row("eth-b", "B"), Row("eth-c", "C")}));
}

// The table keeps naming the adapters that rules and bridges refer to while the driver names none
// or cannot be asked; the list holds what the driver said.
TEST_F(AdapterTest, WithoutAdaptersFromTheDriverTheTableStaysAsItWas) {
  // Leaves one row behind, so that the later checks can tell a table that was kept from one that
  // was never filled.
  const TAdapterHandle only = Driver.AddAdapter(Adapter("eth-a", "A"));
  Refresh();
  const Rows before = Table();
  ASSERT_EQ(before.size(), 1u);

  Driver.RemoveAdapter(only);
  Refresh();
  EXPECT_EQ(Engine->Adapters().Count(), 0);
  EXPECT_EQ(Table(), before);

  Driver.AddAdapter(Adapter("eth-b", "B"));
  // The driver now has eth-b but fails when asked for it, so the name may reach neither the list
  // nor the table.
  Driver.SetFailing(TDriverCall::GetTcpipBoundAdaptersInfo, true);
  EXPECT_EQ(ErrorOf<Common::EHardException>([&] { Refresh(); }), "Error enumerating adapters");
  EXPECT_EQ(Engine->Adapters().Count(), 0);
  EXPECT_EQ(Table(), before);
  // The exception left Refresh halfway. A lock still held on the list or the database would block
  // the next thread that needs it.
  EXPECT_EQ(Engine->Adapters().LockDepth(), 0);
  EXPECT_EQ(Engine->DB().LockCount(), 0);
}

// A dial-up adapter alone is still an adapter the driver reported: the table is rewritten, empty.
TEST_F(AdapterTest, OnlyDialUpAdaptersEmptyTheTable) {
  // Puts a row in the table first; without it an empty table at the end would prove nothing.
  const TAdapterHandle eth = Driver.AddAdapter(Adapter("eth-a", "A"));
  Refresh();
  Driver.RemoveAdapter(eth);
  Driver.AddAdapter(Adapter("ppp-0", "Dial-up", 2, true));
  Refresh();
  EXPECT_EQ(Engine->Adapters().Count(), 0);
  EXPECT_EQ(Table(), Rows{});
}

// The driver's buffer keeps AdapterNameSize - 1 characters of the 300 and the terminating zero.
// The ID must be the hash of that shortened name, since the full one never reaches the engine.
TEST_F(AdapterTest, TheIDIsTheHashOfTheNameTheDriversBufferHolds) {
  const std::string longName(300, 'n');
  Driver.AddAdapter(Adapter(longName, "Long"));
  Refresh();
  ASSERT_EQ(Engine->Adapters().Count(), 1);
  const std::string kept(Platform::AdapterNameSize - 1, 'n');
  EXPECT_EQ(Engine->Adapters()[0]->InternalName(), kept);
  EXPECT_EQ(Engine->Adapters()[0]->ID(), IDOf(kept));
}

// The engine's connection stores an empty text as NULL, which the table refuses; the adapter's row
// must not be lost for it.
TEST_F(AdapterTest, AnAdapterWithoutAFriendlyNameKeepsItsRow) {
  Driver.AddAdapter(Adapter("eth-x", ""));
  Refresh();
  ASSERT_EQ(Engine->Adapters().Count(), 1);
  EXPECT_EQ(Engine->Adapters()[0]->Name(), "");
  EXPECT_EQ(Table(), Rows({Row("eth-x", "")}));
}

// Parts that need the driver throw when asked for, while the bridges and the thread list work
// without one and start empty.
TEST(EngineContextParts, WithoutADriverThereAreNoAdaptersNorSenders) {
  TestSupport::TestEngine engine{"pw-nodriver"};
  EXPECT_FALSE(engine->HasDriver());
  EXPECT_EQ(ErrorOf<Common::EHardException>([&] { engine->Adapters(); }), "The engine has no packet driver");
  EXPECT_EQ(ErrorOf<Common::EHardException>([&] { engine->Sender(); }), "The engine has no packet driver");
  EXPECT_EQ(engine->Bridges().Count(), 0);
  EXPECT_EQ(engine->ThreadInfo().Count(), 0);
}

// ---- bridges and the packet threads' list ----

class BridgeTest : public testing::Test {
protected:
  BridgeTest() { Driver.OpenFilterDriver(); }

  // AddObject takes ownership of the bridge and returns the stored item. Its ID is handed back
  // because edits and deletions name the bridge by it.
  uint32_t Add(const std::string& name, uint32_t src, uint32_t dst) {
    auto bridge = std::make_unique<TCoreBridgeItem>();
    bridge->SetName(name);
    bridge->SetSrcAdapterID(src);
    bridge->SetDstAdapterID(dst);
    return Engine->Bridges().AddObject(std::move(bridge))->ID();
  }
  // Sends all the fields, so a caller repeats those it does not want to change. The name goes into
  // the XML unescaped and must not contain < or &.
  void Edit(uint32_t id, const std::string& name, uint32_t src, uint32_t dst) {
    TestSupport::EditByCommand(Engine->Bridges(), "XmlEditBridge",
                               "<id>" + std::to_string(id) + "</id><name>" + name + "</name><srcadapterid>" +
                                   std::to_string(src) + "</srcadapterid><dstadapterid>" + std::to_string(dst) +
                                   "</dstadapterid>");
  }
  // The sender's answer. Once a change is complete, a list the partner table can hold is answered
  // by the table itself, without the lock, and the same.
  std::string Partner(uint32_t adapterID) {
    uint32_t partner = 0;
    // The word "none" keeps a missing partner apart from a partner whose ID is 0, the value the
    // variable starts with.
    const std::string answer =
        Engine->Sender().FindBridgePartner(adapterID, partner) ? std::to_string(partner) : "none";
    if (Engine->Bridges().Count() <= static_cast<int32_t>(TCoreBridgePartners::Capacity)) {
      uint32_t published = 0;
      switch (Engine->Bridges().Partners().Find(adapterID, published)) {
        case TCoreBridgePartners::TAnswer::aFound:
          EXPECT_EQ(std::to_string(published), answer);
          break;
        case TCoreBridgePartners::TAnswer::aNone:
          EXPECT_EQ("none", answer);
          break;
        case TCoreBridgePartners::TAnswer::aAskTheList:
          ADD_FAILURE() << "the partner table was left withdrawn";
          break;
      }
    }
    return answer;
  }

  MemoryDriver Driver;
  TestSupport::TestEngine Engine{"pw-bridges", {.Driver = &Driver}};
  TestSupport::RawDB Raw{Engine.Data().DatabaseFileName()};
};

// Adapter IDs are hashes: the whole unsigned range travels through the table and back.
TEST_F(BridgeTest, RowsHoldTheUnsignedAdapterIDsAndLoadBack) {
  // 0xFFFFFFF0 is 4294967280 unsigned but would read -16 as a signed 32-bit number, so a slip in
  // either direction shows up in the row or in the loaded item.
  const uint32_t id = Add("upstairs", 0xFFFFFFF0u, 7);
  EXPECT_EQ(Raw.Query("SELECT ID, NAME, SRC_ADAPTER_ID, DST_ADAPTER_ID FROM BRIDGE"),
            Rows({std::to_string(id) + "|upstairs|4294967280|7"}));

  // A new engine on the same database: the bridge found now was loaded from its row.
  Engine.Rebuild();
  ASSERT_EQ(Engine->Bridges().Count(), 1);
  const TCoreBridgeItem& loaded = *Engine->Bridges()[0];
  EXPECT_EQ(loaded.ID(), id);
  EXPECT_EQ(loaded.Name(), "upstairs");
  EXPECT_EQ(loaded.SrcAdapterID(), 0xFFFFFFF0u);
  EXPECT_EQ(loaded.DstAdapterID(), 7u);
}

TEST_F(BridgeTest, EveryChangeIsPostedOnceToEveryRegisteredThread) {
  Platform::ThreadMessageQueue first, second, gone;
  TCoreThreadInfoList& threads = Engine->ThreadInfo();
  threads.Register(1, "A", 11, first);
  threads.Register(2, "B", 12, second);
  threads.Register(3, "C", 13, gone);
  // Unregistered before the first change, so its queue must still be empty at the end.
  threads.Unregister(3);

  const std::vector<uint32_t> once{BridgesChangedMessage};
  struct Change {
    const char* what;
    std::function<void()> change;
  };
  // The first change fills this in and later ones read it through their captured reference, so the
  // changes must run in the order listed.
  uint32_t id = 0;
  const std::vector<Change> changes = {
      {"add", [&] { id = Add("b1", 1, 2); }},
      {"edit", [&] { Edit(id, "b1", 1, 5); }},
      {"add another", [&] { Add("b2", 2, 5); }},
      {"move", [&] {
         // MoveItem is called with the list locked by the caller; the other changes here are
         // called without a guard.
         TLockGuard<TCoreBridgeList> guard(Engine->Bridges());
         Engine->Bridges().MoveItem(1, 0);
       }},
      {"delete", [&] { Engine->Bridges().DeleteObject(id); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.change();
    // Taken empties the queue, so each step is compared with its own messages alone: a missing
    // message and a second one both fail.
    EXPECT_EQ(Taken(first), once);
    EXPECT_EQ(Taken(second), once);
  }
  EXPECT_TRUE(gone.Empty());
  EXPECT_EQ(Raw.Query("SELECT NAME, SRC_ADAPTER_ID, DST_ADAPTER_ID FROM BRIDGE"), Rows({"b2|2|5"}));
}

TEST_F(BridgeTest, ARegistrationReplacesTheAdaptersEarlierOne) {
  Platform::ThreadMessageQueue old, current;
  TCoreThreadInfoList& threads = Engine->ThreadInfo();
  threads.Register(1, "A", 11, old);
  threads.Register(1, "A", 21, current);
  EXPECT_EQ(threads.Count(), 1);
  EXPECT_EQ(threads.HandleOf(1), 21u);
  // 0 is the answer for an adapter without a registered thread.
  EXPECT_EQ(threads.HandleOf(2), 0u);
  threads.Broadcast(BridgesChangedMessage);
  EXPECT_TRUE(old.Empty());
  EXPECT_EQ(Taken(current), std::vector<uint32_t>{BridgesChangedMessage});
}

// Adapter 10 is the source of "first" and the destination of "second"; "first" stands earlier, so
// the answer is 20. Adapter 20 is in "first" and "third" and gets 10 for the same reason.
TEST_F(BridgeTest, ThePartnerComesFromTheFirstBridgeNamingTheAdapterOnEitherSide) {
  Add("first", 10, 20);
  Add("second", 30, 10);
  Add("third", 20, 40);
  EXPECT_EQ(Partner(10), "20");
  EXPECT_EQ(Partner(20), "10");
  EXPECT_EQ(Partner(30), "10");
  EXPECT_EQ(Partner(40), "20");
  EXPECT_EQ(Partner(50), "none");
  EXPECT_EQ(Engine->Bridges().LockDepth(), 0);

  // A sender made from the driver alone knows no bridges and answers that there is no partner.
  TCoreFrameSender alone(Driver);
  uint32_t partner = 0;
  EXPECT_FALSE(alone.FindBridgePartner(10, partner));
}

// The look-up answers from a table of its own while the list is small: every kind of change must
// reach that table, and a list beyond its size must still be answered in list order.
TEST_F(BridgeTest, ThePartnerFollowsEveryChangeOfTheList) {
  const uint32_t first = Add("first", 10, 20);
  const uint32_t second = Add("second", 10, 30);
  EXPECT_EQ(Partner(10), "20");
  {
    TLockGuard<TCoreBridgeList> guard(Engine->Bridges());
    // "second" now stands before "first". Both name adapter 10, so its partner changes from 20 to
    // 30 though neither bridge was edited.
    Engine->Bridges().MoveItem(1, 0);
  }
  EXPECT_EQ(Partner(10), "30");
  // Takes adapter 10 out of "second", which leaves "first" as the one bridge naming it.
  Edit(second, "second", 11, 30);
  EXPECT_EQ(Partner(10), "20");
  EXPECT_EQ(Partner(11), "30");
  Engine->Bridges().DeleteObject(first);
  EXPECT_EQ(Partner(10), "none");
  Engine->Bridges().DeleteAll();
  EXPECT_EQ(Partner(11), "none");
  EXPECT_EQ(Partner(10), "none");

  // Passes the table's capacity by six, so these look-ups have to be answered from the list.
  // Bridge number Capacity + 3, asked for below, lies beyond what the table could hold.
  for (uint32_t i = 0; i < TCoreBridgePartners::Capacity + 6; ++i) Add("many", 1000 + i, 2000 + i);
  Add("late", 5, 6);
  Add("later", 5, 7);
  EXPECT_EQ(Partner(2000 + TCoreBridgePartners::Capacity + 3), std::to_string(1000 + TCoreBridgePartners::Capacity + 3));
  EXPECT_EQ(Partner(5), "6");
  EXPECT_EQ(Partner(4), "none");
  EXPECT_EQ(Engine->Bridges().LockDepth(), 0);

  // The order must survive loading too: "late" still comes before "later".
  Engine.Rebuild();
  EXPECT_EQ(Partner(5), "6");
}

// A packet thread that gets the message of an edit looks its partner up at once, while the edit is
// still writing the row: it must not be told the old partner and then hear nothing more. The test
// holds the database, so the edit stops between its message and its end.
TEST_F(BridgeTest, ALookUpDuringAChangeWaitsForTheChangeToEnd) {
  const uint32_t id = Add("b", 1, 2);
  Platform::ThreadMessageQueue queue;
  Engine->ThreadInfo().Register(1, "A", 11, queue);
  uint32_t partner = 0;
  ASSERT_EQ(Engine->Bridges().Partners().Find(1, partner), TCoreBridgePartners::TAnswer::aFound);

  // The edit runs on another thread, so it stops at this lock when it comes to write its row.
  Engine->DB().Lock();
  std::thread editor([&] { Edit(id, "b", 1, 3); });
  // Returns once the edit has posted its message, which it does before it needs the database.
  queue.Signal().Wait();
  // The table is asked directly, because a look-up through the sender would turn to the list and
  // wait for the edit that this thread is holding up.
  EXPECT_EQ(Engine->Bridges().Partners().Find(1, partner), TCoreBridgePartners::TAnswer::aAskTheList);
  // Must come before the join: the editor cannot finish while the database is held.
  Engine->DB().Unlock();
  editor.join();

  EXPECT_EQ(Engine->Bridges().Partners().Find(1, partner), TCoreBridgePartners::TAnswer::aFound);
  EXPECT_EQ(partner, 3u);
  // One message covers the whole edit; no second one follows when the row is written.
  EXPECT_EQ(Taken(queue), std::vector<uint32_t>{BridgesChangedMessage});
}

}  // namespace
