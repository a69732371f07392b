/*
 * Exercises the in-memory packet driver through the calls a filtering engine would make: open it,
 * add an adapter, set a mode, inject frames, read or flush the ones held, and send batches on.
 * Frames are injected as received or sent; the adapter's mode and the filter table decide whether
 * a frame is held for ReadPackets or delivered at once, and tests see the outcome through
 * WaitingCount and TakeDelivered. Most tests share a fixture that opens the driver and adds one
 * adapter first. Events are checked with Wait(0), which takes the signal, so a later check tells
 * what happened since the previous one.
 */
#include "platform/MemoryDriver.h"

#include "platform/Event.h"
#include "support/FrameBuilder.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace Platform;
using namespace TestSupport;

namespace {

TMemoryAdapter MakeAdapter(const std::string& name, uint8_t lastMacByte = 1) {
  TMemoryAdapter a;
  a.Name = name;
  a.FriendlyName = "Friendly " + name;
  // The 0x02 in the first byte marks the address as locally administered, so it can't clash with a
  // vendor's. Tests that add a second adapter vary just the last byte.
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, lastMacByte};
  std::memcpy(a.MAC, mac, 6);
  return a;
}

// A read request with its own buffers, as a packet thread holds one.
struct ReadRequest {
  // The heap array holds the frame data, and Request carries pointers into it. The same structure
  // serves for sending, where a test fills Buffers first and then sets PacketCount.
  explicit ReadRequest(TAdapterHandle adapter, uint32_t count = MaxPacketBatch)
      : Buffers(std::make_unique<INTERMEDIATE_BUFFER[]>(MaxPacketBatch)) {
    std::memset(&Request, 0, sizeof Request);
    Request.Adapter = adapter;
    Request.PacketCount = count;
    // Every slot gets its buffer even when count is smaller, so a test may change PacketCount
    // later without touching the pointers.
    for (size_t i = 0; i < MaxPacketBatch; ++i) {
      Request.Buffers[i] = &Buffers[i];
    }
  }
  std::unique_ptr<INTERMEDIATE_BUFFER[]> Buffers;
  TMultiPacketRequest Request;
};

// The marker goes into the UDP source port, which lets a test recognise a frame after it has
// passed through the driver. Equal markers build equal frames, so Frame(7) can also serve as the
// expected bytes.
Bytes Frame(uint16_t marker) {
  return FrameBuilder().IPv4("10.0.0.1", "93.184.216.34").Udp(marker, 53).PayloadSize(4).Build();
}

// Reads back the marker put in by Frame: 14 bytes of Ethernet header plus 20 of IPv4 header put
// the UDP source port at offset 34. A VLAN tag or an IPv6 header would move it, so this fits
// frames built by Frame.
uint16_t Marker(const uint8_t* frame) { return GetBE16(frame + 34); }

// Gives each test a fresh, opened driver with one adapter, "eth0". Handle 0 is what AddAdapter
// returns on refusal, so SetUp stops the test there rather than let it run on a useless handle.
class MemoryDriverTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Driver.OpenFilterDriver());
    Adapter = Driver.AddAdapter(MakeAdapter("eth0"));
    ASSERT_NE(Adapter, 0u);
  }
  // Picks the inject call by direction for the fixture's adapter; any value other than
  // DirectionReceived counts as sent. The flags argument is left at its default.
  bool Inject(uint32_t direction, const Bytes& f) {
    return direction == DirectionReceived ? Driver.InjectReceived(Adapter, f.data(), f.size())
                                          : Driver.InjectSent(Adapter, f.data(), f.size());
  }

  MemoryDriver Driver;
  TAdapterHandle Adapter = 0;
};

}  // namespace

// A driver built with false behaves as not installed and can't be opened. With an installed one,
// adapters can be added before opening, but listing them or setting a mode needs the driver open.
TEST(MemoryDriver, LoadingOpeningAndClosing) {
  MemoryDriver missing(false);
  EXPECT_FALSE(missing.OpenFilterDriver());
  EXPECT_FALSE(missing.IsDriverLoaded());

  MemoryDriver driver;
  TAdapterHandle h = driver.AddAdapter(MakeAdapter("eth0"));
  std::vector<TAdapterInfo> list;
  EXPECT_FALSE(driver.GetTcpipBoundAdaptersInfo(list));  // not opened yet
  ASSERT_TRUE(driver.OpenFilterDriver());
  EXPECT_TRUE(driver.IsDriverLoaded());
  // The mode and the event are set so that closing has something to undo: afterwards the mode is
  // back to normal and the event is detached, though the adapter's handle can still be queried.
  Event packets;
  ASSERT_TRUE(driver.SetAdapterMode(h, AdapterModeTunnel));
  ASSERT_TRUE(driver.SetPacketEvent(h, &packets));
  driver.CloseFilterDriver();
  EXPECT_FALSE(driver.IsDriverLoaded());
  EXPECT_EQ(driver.AdapterMode(h), AdapterModeNormal);
  EXPECT_FALSE(driver.HasPacketEvent(h));
  EXPECT_FALSE(driver.SetAdapterMode(h, AdapterModeTunnel));
}

TEST_F(MemoryDriverTest, AdapterListAndItsChangeEvent) {
  Event changed;
  ASSERT_TRUE(Driver.SetAdapterListChangeEvent(&changed));
  TMemoryAdapter wan = MakeAdapter("ppp0", 2);
  wan.DialUp = true;
  wan.MTU = 1492;
  TAdapterHandle wanHandle = Driver.AddAdapter(wan);
  // This wait also takes the signal of the first addition. Without that, the check after the
  // refused duplicate would see the old signal and fail.
  EXPECT_TRUE(changed.Wait(0));
  EXPECT_EQ(Driver.AddAdapter(MakeAdapter("eth0")), 0u);  // names are unique
  EXPECT_FALSE(changed.Wait(0));

  std::vector<TAdapterInfo> list;
  ASSERT_TRUE(Driver.GetTcpipBoundAdaptersInfo(list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "eth0");
  EXPECT_EQ(list[0].FriendlyName, "Friendly eth0");
  EXPECT_EQ(list[0].Handle, Adapter);
  // MakeAdapter sets no MTU, so this is the default of TMemoryAdapter; ppp0 below shows that a
  // value set by the caller is kept.
  EXPECT_EQ(list[0].MTU, 1500);
  EXPECT_EQ(list[0].MAC[5], 1);
  EXPECT_EQ(list[1].Handle, wanHandle);
  EXPECT_EQ(list[1].MTU, 1492);
  // The answer follows the DialUp flag, looked up by name; a name that isn't in the list gives
  // false rather than an error.
  EXPECT_FALSE(Driver.IsNdiswan("eth0"));
  EXPECT_TRUE(Driver.IsNdiswan("ppp0"));
  EXPECT_FALSE(Driver.IsNdiswan("unknown"));

  EXPECT_TRUE(Driver.RemoveAdapter(wanHandle));
  EXPECT_TRUE(changed.Wait(0));
  // A second removal finds no such handle and fails. The list read next is replaced, not appended
  // to: it shrinks from two entries to one.
  EXPECT_FALSE(Driver.RemoveAdapter(wanHandle));
  ASSERT_TRUE(Driver.GetTcpipBoundAdaptersInfo(list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(Driver.SetAdapterMode(wanHandle, AdapterModeTunnel));  // a removed adapter refuses every call

  // Passing null detaches the event, so adding eth1 leaves it unsignalled although the list does
  // change.
  ASSERT_TRUE(Driver.SetAdapterListChangeEvent(nullptr));
  EXPECT_FALSE(Driver.HasAdapterListChangeEvent());
  Driver.AddAdapter(MakeAdapter("eth1"));
  EXPECT_FALSE(changed.Wait(0));
}

// In normal mode the driver does not filter: frames go on to the other side at once. In tunnel
// mode they wait for the engine and the packet event says so.
TEST_F(MemoryDriverTest, InjectedFramesByMode) {
  // For a held frame, passedTo names the side that must have received nothing. The last two rows
  // show that a one-way tunnel mode holds its own direction and lets the other through.
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t direction;
    bool held;
    TDelivery passedTo;
  } cases[] = {
      {"normal, received", AdapterModeNormal, DirectionReceived, false, TDelivery::ToStack},
      {"normal, sent", AdapterModeNormal, DirectionSent, false, TDelivery::ToAdapter},
      {"tunnel, received", AdapterModeTunnel, DirectionReceived, true, TDelivery::ToStack},
      {"tunnel, sent", AdapterModeTunnel, DirectionSent, true, TDelivery::ToAdapter},
      {"received tunnel only, sent frame", AdapterModeTunnelReceived, DirectionSent, false, TDelivery::ToAdapter},
      {"sent tunnel only, received frame", AdapterModeTunnelSent, DirectionReceived, false, TDelivery::ToStack},
  };
  Event packets;
  ASSERT_TRUE(Driver.SetPacketEvent(Adapter, &packets));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Driver.SetAdapterMode(Adapter, c.mode));
    ASSERT_TRUE(Inject(c.direction, Frame(7)));
    // Besides checking the signal, this takes it, so a held case leaves nothing behind for the
    // next one.
    EXPECT_EQ(packets.Wait(0), c.held);
    EXPECT_EQ(Driver.WaitingCount(Adapter), c.held ? 1u : 0u);
    auto passed = Driver.TakeDelivered(Adapter, c.passedTo);
    ASSERT_EQ(passed.size(), c.held ? 0u : 1u);
    if (!c.held) {
      // PassedBy marks a frame the driver let through by itself, as opposed to one handed over by
      // a send call.
      EXPECT_TRUE(passed[0].PassedBy);
      EXPECT_EQ(passed[0].Direction, c.direction);
      EXPECT_EQ(passed[0].Bytes, Frame(7));
    }
    // Empties the queue between cases; otherwise the second held case would count 2 frames instead
    // of 1.
    ASSERT_TRUE(Driver.FlushAdapterPacketQueue(Adapter));
  }
}

// Queues more frames than one batch can take, so they have to come out in parts: 256, then 10,
// then 34, which makes 300.
TEST_F(MemoryDriverTest, ReadPacketsInBatches) {
  ASSERT_TRUE(Driver.SetAdapterMode(Adapter, AdapterModeTunnel));
  // Even markers are injected as received with flags 0x10, odd ones as sent with the default
  // flags. After the read, the index alone tells which direction and flags to expect, and both
  // directions must share one queue in order of arrival.
  for (uint16_t i = 0; i < 300; ++i) {
    Bytes f = Frame(i);
    ASSERT_TRUE(i % 2 == 0 ? Driver.InjectReceived(Adapter, f.data(), f.size(), 0x10)
                           : Driver.InjectSent(Adapter, f.data(), f.size()));
  }
  ReadRequest read(Adapter);
  ASSERT_TRUE(Driver.ReadPackets(read.Request));
  ASSERT_EQ(read.Request.SuccessCount, 256u);
  for (uint16_t i = 0; i < 256; ++i) {
    const INTERMEDIATE_BUFFER& b = read.Buffers[i];
    EXPECT_EQ(Marker(b.Buffer), i);  // oldest first
    EXPECT_EQ(b.Length, Frame(i).size());
    EXPECT_EQ(b.Direction, i % 2 == 0 ? DirectionReceived : DirectionSent);
    EXPECT_EQ(b.NdisFlags, i % 2 == 0 ? 0x10u : 0u);
  }
  ReadRequest small(Adapter, 10);
  ASSERT_TRUE(Driver.ReadPackets(small.Request));
  EXPECT_EQ(small.Request.SuccessCount, 10u);
  // The first read took markers 0 to 255, so the smaller one has to start at 256.
  EXPECT_EQ(Marker(small.Buffers[0].Buffer), 256);
  // The request still asks for a full batch, but 34 frames are left. A partly filled batch counts
  // as success, so a reader must go by SuccessCount, not PacketCount.
  ASSERT_TRUE(Driver.ReadPackets(read.Request));
  EXPECT_EQ(read.Request.SuccessCount, 34u);
  EXPECT_FALSE(Driver.ReadPackets(read.Request));  // nothing waiting
  EXPECT_EQ(read.Request.SuccessCount, 0u);
}

// A frame one byte over the limit is refused, and so is a handle that was never given out, for
// injecting and reading alike.
TEST_F(MemoryDriverTest, RejectsOversizedFramesAndUnknownAdapters) {
  Bytes big(MaxFrameSize + 1);
  EXPECT_FALSE(Driver.InjectReceived(Adapter, big.data(), big.size()));
  Bytes f = Frame(1);
  EXPECT_FALSE(Driver.InjectReceived(Adapter + 100, f.data(), f.size()));
  ReadRequest read(Adapter + 100);
  EXPECT_FALSE(Driver.ReadPackets(read.Request));
}

// The frame arrives while no event is set, so SetPacketEvent itself has to signal for frames
// already queued; otherwise a reader would sleep until the next one came. After detaching, frames
// are still queued but the event stays quiet.
TEST_F(MemoryDriverTest, PacketEventAssignedLateStillSignalsWaitingFrames) {
  ASSERT_TRUE(Driver.SetAdapterMode(Adapter, AdapterModeTunnel));
  ASSERT_TRUE(Inject(DirectionReceived, Frame(1)));
  Event packets;
  ASSERT_TRUE(Driver.SetPacketEvent(Adapter, &packets));
  EXPECT_TRUE(packets.Wait(0));
  ASSERT_TRUE(Driver.SetPacketEvent(Adapter, nullptr));
  ASSERT_TRUE(Inject(DirectionReceived, Frame(2)));
  EXPECT_FALSE(packets.Wait(0));
  EXPECT_EQ(Driver.WaitingCount(Adapter), 2u);
}

TEST_F(MemoryDriverTest, AReadersOwnWaitIsReadableExactlyWhileFramesWait) {
  // Polls with a zero timeout and takes nothing, so asking repeatedly doesn't change the state
  // being checked.
  const auto readable = [](const TPacketWait& wait) {
    pollfd p{wait.Handles()[0], POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  ASSERT_TRUE(Driver.SetAdapterMode(Adapter, AdapterModeTunnel));
  Event packets;
  ASSERT_TRUE(Driver.SetPacketEvent(Adapter, &packets));
  ASSERT_TRUE(Inject(DirectionReceived, Frame(1)));
  // Takes the signal of the first frame, so the later checks on this event show only signals given
  // after the wait was opened.
  ASSERT_TRUE(packets.Wait(0));
  // Opened with a frame already waiting: readable at once.
  std::unique_ptr<TPacketWait> wait = Driver.OpenPacketWait(Adapter);
  ASSERT_NE(wait, nullptr);
  ASSERT_EQ(wait->Handles().size(), 1u);
  EXPECT_TRUE(readable(*wait));
  ReadRequest read(Adapter);
  ASSERT_TRUE(Driver.ReadPackets(read.Request));
  EXPECT_FALSE(readable(*wait)) << "read dry";
  // Frames that come now make the wait readable, not the packet event.
  ASSERT_TRUE(Inject(DirectionSent, Frame(2)));
  ASSERT_TRUE(Inject(DirectionReceived, Frame(3)));
  EXPECT_TRUE(readable(*wait));
  EXPECT_FALSE(packets.Wait(0));
  // Two frames are queued; reading one must leave the wait readable, because it follows the
  // queue's state and not single arrivals.
  read.Request.PacketCount = 1;
  ASSERT_TRUE(Driver.ReadPackets(read.Request));
  EXPECT_TRUE(readable(*wait)) << "one frame still waits";
  ASSERT_TRUE(Driver.FlushAdapterPacketQueue(Adapter));
  EXPECT_FALSE(readable(*wait));
  // Once the wait is gone a frame left waiting is signalled on the packet event again.
  ASSERT_TRUE(Inject(DirectionReceived, Frame(4)));
  // Frame 4 was queued while the wait was open and so did not signal the event. Destroying the
  // wait has to pass the signal on, or a reader going back to the event would miss that frame.
  wait.reset();
  EXPECT_TRUE(packets.Wait(0));
  EXPECT_EQ(Driver.OpenWaits(Adapter), 0u);
  // A wait opened again finds the frame left waiting.
  wait = Driver.OpenPacketWait(Adapter);
  EXPECT_TRUE(readable(*wait));
  wait.reset();

  // A wait outlives its adapter's removal; none is offered for an unknown adapter or when waits are
  // not offered.
  wait = Driver.OpenPacketWait(Adapter);
  ASSERT_TRUE(Driver.RemoveAdapter(Adapter));
  // Frame 4 was still queued before the removal, so this also shows that a removed adapter no
  // longer keeps its wait readable.
  EXPECT_FALSE(readable(*wait));
  wait.reset();
  EXPECT_EQ(Driver.OpenPacketWait(Adapter), nullptr);
  // A second adapter is needed because the first is gone: a null result here must come from the
  // switched-off offer, not from an unknown handle.
  const TAdapterHandle other = Driver.AddAdapter(MakeAdapter("eth1", 2));
  Driver.OfferPacketWaits(false);
  EXPECT_EQ(Driver.OpenPacketWait(other), nullptr);
}

TEST_F(MemoryDriverTest, FlushDropsWaitingFrames) {
  ASSERT_TRUE(Driver.SetAdapterMode(Adapter, AdapterModeTunnel));
  ASSERT_TRUE(Inject(DirectionReceived, Frame(1)));
  ASSERT_TRUE(Inject(DirectionSent, Frame(2)));
  // Back in normal mode the held frames still wait until flushed.
  ASSERT_TRUE(Driver.SetAdapterMode(Adapter, AdapterModeNormal));
  EXPECT_EQ(Driver.WaitingCount(Adapter), 2u);
  ASSERT_TRUE(Driver.FlushAdapterPacketQueue(Adapter));
  EXPECT_EQ(Driver.WaitingCount(Adapter), 0u);
  ReadRequest read(Adapter);
  EXPECT_FALSE(Driver.ReadPackets(read.Request));
}

// Sends three frames and then one to the adapter, and one to the stack. Frames are recorded per
// target in order, and batch sizes separately, so four frames to the adapter show up as batches
// {3, 1}.
TEST_F(MemoryDriverTest, SendsAreRecordedPerTargetAndBatch) {
  ReadRequest send(Adapter);
  for (uint16_t i = 0; i < 3; ++i) {
    send.Buffers[i] = ToBuffer(Frame(i), DirectionSent);
  }
  send.Buffers[1].NdisFlags = NdisFlagReinjected;
  send.Request.PacketCount = 3;
  ASSERT_TRUE(Driver.SendPacketsToAdapter(send.Request));
  // The buffers stay as they were, so this sends the first frame a second time.
  send.Request.PacketCount = 1;
  ASSERT_TRUE(Driver.SendPacketsToAdapter(send.Request));
  send.Buffers[0].Direction = DirectionReceived;
  ASSERT_TRUE(Driver.SendPacketsToMstcp(send.Request));

  auto out = Driver.TakeDelivered(Adapter, TDelivery::ToAdapter);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(Marker(out[1].Bytes.data()), 1);
  EXPECT_EQ(out[1].NdisFlags, NdisFlagReinjected);
  EXPECT_FALSE(out[0].PassedBy);
  EXPECT_EQ(Driver.SendBatches(Adapter, TDelivery::ToAdapter), (std::vector<uint32_t>{3, 1}));
  auto up = Driver.TakeDelivered(Adapter, TDelivery::ToStack);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].Direction, DirectionReceived);
  // The first TakeDelivered removed what it returned, so a second one finds nothing.
  EXPECT_TRUE(Driver.TakeDelivered(Adapter, TDelivery::ToAdapter).empty());

  send.Request.Adapter = Adapter + 100;
  EXPECT_FALSE(Driver.SendPacketsToAdapter(send.Request));
}

// Shows the filter an adapter starts with and that a new one replaces it whole.
TEST_F(MemoryDriverTest, HardwareFilter) {
  uint32_t filter = 0;
  ASSERT_TRUE(Driver.GetHwPacketFilter(Adapter, filter));
  EXPECT_EQ(filter, 0x0Bu);
  ASSERT_TRUE(Driver.SetHwPacketFilter(Adapter, HwFilterPromiscuous));
  EXPECT_EQ(Driver.HwPacketFilter(Adapter), HwFilterPromiscuous);

  TMemoryAdapter stubborn = MakeAdapter("eth9", 9);
  stubborn.AllowPromiscuous = false;
  TAdapterHandle h = Driver.AddAdapter(stubborn);
  // The call succeeds although the adapter refuses promiscuous mode: that bit is dropped and the
  // rest kept, so 0x01 is read back. A caller has to read the filter again to learn what took
  // effect.
  ASSERT_TRUE(Driver.SetHwPacketFilter(h, HwFilterPromiscuous | 0x01));
  ASSERT_TRUE(Driver.GetHwPacketFilter(h, filter));
  EXPECT_EQ(filter, 0x01u);
}

// SetFailing works per call and can be switched off again. A call made to fail must return false
// and leave the state alone, so the filter is still the initial one.
TEST_F(MemoryDriverTest, FailingCallsDoNothing) {
  Driver.SetFailing(TDriverCall::SetHwPacketFilter, true);
  EXPECT_FALSE(Driver.SetHwPacketFilter(Adapter, HwFilterPromiscuous));
  EXPECT_EQ(Driver.HwPacketFilter(Adapter), 0x0Bu);
  Driver.SetFailing(TDriverCall::SetHwPacketFilter, false);
  EXPECT_TRUE(Driver.SetHwPacketFilter(Adapter, HwFilterPromiscuous));

  Driver.SetFailing(TDriverCall::GetTcpipBoundAdaptersInfo, true);
  std::vector<TAdapterInfo> list;
  EXPECT_FALSE(Driver.GetTcpipBoundAdaptersInfo(list));
}

TEST_F(MemoryDriverTest, LocalNetworkFilterPassesFramesWithinOneRange) {
  auto range = [](const char* first, const char* last) {
    // Zeroed first because an IPv4 address fills just 4 bytes of First and Last. The family is
    // taken from the length of the first address, so both ends must be of one family.
    TStaticFilterRange r{};
    Bytes a = AddressBytes(first), b = AddressBytes(last);
    r.Family = a.size() == 4 ? TFilterFamily::IPv4 : TFilterFamily::IPv6;
    std::memcpy(r.First, a.data(), a.size());
    std::memcpy(r.Last, b.data(), b.size());
    return r;
  };
  TStaticFilterTable table;
  table.Ranges.push_back(range("10.0.0.0", "10.255.255.255"));
  table.Ranges.push_back(range("192.168.0.0", "192.168.255.255"));
  table.Ranges.push_back(range("fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  ASSERT_TRUE(Driver.SetPacketFilterTable(table));
  auto recorded = Driver.PacketFilterTable();
  ASSERT_TRUE(recorded.has_value());
  ASSERT_EQ(recorded->Ranges.size(), 3u);
  EXPECT_EQ(recorded->Ranges[2].Family, TFilterFamily::IPv6);

  ASSERT_TRUE(Driver.SetAdapterMode(Adapter, AdapterModeTunnel));
  struct Case {
    const char* name;
    Bytes frame;
    bool passedBy;
  } cases[] = {
      {"inside one range", FrameBuilder().IPv4("10.1.1.1", "10.200.0.1").Udp(1, 2).Build(), true},
      {"range edges", FrameBuilder().IPv4("10.0.0.0", "10.255.255.255").Udp(1, 2).Build(), true},
      {"tagged, inside", FrameBuilder().Vlan(3).IPv4("192.168.1.1", "192.168.1.2").Tcp(1, 2).Build(), true},
      {"across two ranges", FrameBuilder().IPv4("10.1.1.1", "192.168.1.1").Udp(1, 2).Build(), false},
      {"one end outside", FrameBuilder().IPv4("10.1.1.1", "11.0.0.0").Udp(1, 2).Build(), false},
      {"IPv6 link-local", FrameBuilder().IPv6("fe80::1", "fe80::2").Udp(1, 2).Build(), true},
      {"IPv6 to global", FrameBuilder().IPv6("fe80::1", "2001:db8::2").Udp(1, 2).Build(), false},
      {"not IP", FrameBuilder().EtherType(0x0806).PayloadSize(28).Build(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Inject(DirectionReceived, c.frame));
    EXPECT_EQ(Driver.TakeDelivered(Adapter, TDelivery::ToStack).size(), c.passedBy ? 1u : 0u);
    EXPECT_EQ(Driver.WaitingCount(Adapter), c.passedBy ? 0u : 1u);
    ASSERT_TRUE(Driver.FlushAdapterPacketQueue(Adapter));
  }

  ASSERT_TRUE(Driver.ResetPacketFilterTable());
  EXPECT_FALSE(Driver.PacketFilterTable().has_value());
  // The same frame passed by in the first case; with the table reset, tunnel mode holds it again.
  ASSERT_TRUE(Inject(DirectionReceived, cases[0].frame));
  EXPECT_EQ(Driver.WaitingCount(Adapter), 1u);
}

// The shape of the engine's use: one thread reads on the packet event and sends everything on,
// while several threads inject. Every frame arrives exactly once.
TEST_F(MemoryDriverTest, ConcurrentInjectReadAndSend) {
  Event packets, stop;
  ASSERT_TRUE(Driver.SetPacketEvent(Adapter, &packets));
  ASSERT_TRUE(Driver.SetAdapterMode(Adapter, AdapterModeTunnel));
  std::thread reader([&] {
    ReadRequest read(Adapter);
    // WaitAny returns the index of the signalled event, so 0 means packets and 1, the stop event,
    // ends the loop.
    while (Event::WaitAny({&packets, &stop}) == 0) {
      // Reads until nothing waits, since one signal may stand for many frames.
      while (Driver.ReadPackets(read.Request)) {
        // Only the filled buffers may be sent on. The count is then set back to a full batch;
        // otherwise a read that found 3 frames would limit each later one to 3.
        read.Request.PacketCount = read.Request.SuccessCount;
        Driver.SendPacketsToMstcp(read.Request);
        read.Request.PacketCount = MaxPacketBatch;
      }
    }
  });
  const int producers = 4, perProducer = 500;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) {
        // Gives each frame its own marker from 0 to 1999, within 16 bits; producer 2 at step 7
        // makes 1007.
        Bytes f = Frame(static_cast<uint16_t>(p * perProducer + i));
        Driver.InjectReceived(Adapter, f.data(), f.size());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // The reader may be stopped only after all frames are through, or some could be left in the
  // queue. A timeout is reported without leaving the test, because the reader thread must still be
  // joined.
  EXPECT_TRUE(Driver.WaitDelivered(Adapter, TDelivery::ToStack, producers * perProducer, 30000));
  stop.Set();
  reader.join();
  auto out = Driver.TakeDelivered(Adapter, TDelivery::ToStack);
  std::set<uint16_t> seen;
  for (const auto& f : out) {
    seen.insert(Marker(f.Bytes.data()));
  }
  // Both counts are needed: one frame lost and another doubled would still give 2000 deliveries,
  // but only 1999 different markers.
  EXPECT_EQ(out.size(), static_cast<size_t>(producers * perProducer));
  EXPECT_EQ(seen.size(), static_cast<size_t>(producers * perProducer));
  EXPECT_EQ(Driver.WaitingCount(Adapter), 0u);
}

// Nothing is sent, so the wait for one frame has to give up and return false instead of blocking.
TEST_F(MemoryDriverTest, WaitDeliveredTimesOut) {
  EXPECT_FALSE(Driver.WaitDelivered(Adapter, TDelivery::ToAdapter, 1, 10));
}
