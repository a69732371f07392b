#include "engine/Watch.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/Types.h"
#include "platform/MemoryDriver.h"
#include "support/ErrorOf.h"
#include "support/Eventually.h"
#include "support/NetworkNamespace.h"

using namespace Core;
using Platform::MemoryDriver;
using Platform::TDriverCall;
using Platform::TMemoryAdapter;
using TestSupport::ErrorOf;

namespace {

using TestSupport::Eventually;

TMemoryAdapter Adapter(const std::string& name) {
  TMemoryAdapter adapter;
  adapter.Name = name;
  adapter.FriendlyName = name;
  return adapter;
}

// Counts the callbacks of each kind and checks that the watcher names itself as their sender.
struct Reports {
  std::atomic<int> AdapterChanges{0};
  std::atomic<int> AddressChanges{0};
  std::atomic<const TCoreWatch*> Sender{nullptr};

  TCoreWatch::TCallbacks Callbacks() {
    return {[this](TCoreWatch& sender) {
              Sender = &sender;
              ++AdapterChanges;
            },
            [this](TCoreWatch& sender) {
              Sender = &sender;
              ++AddressChanges;
            }};
  }
};

class WatchTest : public testing::Test {
protected:
  WatchTest() { Driver.OpenFilterDriver(); }

  MemoryDriver Driver;
  Reports Seen;
};

TEST_F(WatchTest, AnAdapterSetChangeIsReportedOnlyWhileEnabled) {
  TCoreWatch watch(Driver, Seen.Callbacks());
  EXPECT_TRUE(Driver.HasAdapterListChangeEvent());
  EXPECT_FALSE(watch.Enabled());

  uint64_t wakes = watch.Wakes();
  Driver.AddAdapter(Adapter("eth-a"));
  ASSERT_TRUE(Eventually([&] { return watch.Wakes() > wakes; }));
  EXPECT_EQ(Seen.AdapterChanges, 0);

  watch.SetEnabled(true);
  Driver.AddAdapter(Adapter("eth-b"));
  ASSERT_TRUE(Eventually([&] { return Seen.AdapterChanges == 1; }));
  EXPECT_EQ(Seen.Sender, &watch);
  EXPECT_EQ(Seen.AddressChanges, 0);

  watch.SetEnabled(false);
  wakes = watch.Wakes();
  Driver.AddAdapter(Adapter("eth-c"));
  ASSERT_TRUE(Eventually([&] { return watch.Wakes() > wakes; }));
  EXPECT_EQ(Seen.AdapterChanges, 1);

  watch.Shutdown();
  EXPECT_TRUE(watch.Finished());
  EXPECT_FALSE(Driver.HasAdapterListChangeEvent());
}

TEST_F(WatchTest, ADriverThatRefusesTheEventFailsTheWatcher) {
  Driver.SetFailing(TDriverCall::SetAdapterListChangeEvent, true);
  EXPECT_EQ(ErrorOf<Common::ESoftException>([&] { TCoreWatch watch(Driver, Seen.Callbacks()); }),
            "Error assigning adapter change event");
  EXPECT_FALSE(Driver.HasAdapterListChangeEvent());
}

// The watcher's two events take the two lowest free descriptors; a limit just above them leaves the
// address watch without one.
TEST_F(WatchTest, AnAddressWatchThatCannotBeMadeFailsTheWatcherAndFreesTheDriversEvent) {
  // The sanitizer builds check an object's type the first time they meet it, with a descriptor of
  // their own: they meet the watcher and the failure before the limit is tight.
  { TCoreWatch warm(Driver, Seen.Callbacks()); }
  try {
    throw std::system_error(EMFILE, std::generic_category(), "warm");
  } catch (const std::system_error&) {
  }
  int free[3];
  for (int& fd : free) fd = eventfd(0, EFD_CLOEXEC);
  for (int fd : free) close(fd);
  ASSERT_GE(free[2], 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(free[2]);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::string error =
      ErrorOf<Common::ESoftException>([&] { TCoreWatch watch(Driver, Seen.Callbacks()); });
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(error, "A WSAIoctl() call failed");
  EXPECT_FALSE(Driver.HasAdapterListChangeEvent());
}

TEST_F(WatchTest, ADriverThatKeepsTheEventFailsTheShutdownUntilItLetsGo) {
  {
    TCoreWatch watch(Driver, Seen.Callbacks());
    Driver.SetFailing(TDriverCall::SetAdapterListChangeEvent, true);
    EXPECT_EQ(ErrorOf<Common::ESoftException>([&] { watch.Shutdown(); }), "Error unassigning adapter change event");
    EXPECT_TRUE(watch.Finished());
    EXPECT_TRUE(Driver.HasAdapterListChangeEvent());
    Driver.SetFailing(TDriverCall::SetAdapterListChangeEvent, false);
  }
  // The watcher took its event back as it went.
  EXPECT_FALSE(Driver.HasAdapterListChangeEvent());
}

// An address change while disabled is taken and forgotten, and the watch is ready for the next one.
// Needs a network namespace of its own (root), so this machine's addresses stay as they are.
TEST_F(WatchTest, AnAddressChangeWhileDisabledIsNotReportedButTheWatchStaysArmed) {
  bool ok = true;
  const bool ran = TestSupport::InFreshNetworkNamespace("ip link set lo up", [&] {
    TCoreWatch watch(Driver, Seen.Callbacks());
    const uint64_t wakes = watch.Wakes();
    ok = ok && std::system("ip addr add 192.0.2.1/24 dev lo") == 0;
    ok = ok && Eventually([&] { return watch.Wakes() > wakes; });
    ok = ok && Seen.AddressChanges == 0;

    watch.SetEnabled(true);
    ok = ok && std::system("ip -6 addr add 2001:db8::1/64 dev lo nodad") == 0;
    ok = ok && Eventually([&] { return Seen.AddressChanges >= 1; });
    ok = ok && Seen.Sender == &watch && Seen.AdapterChanges == 0;
  });
  if (!ran) GTEST_SKIP() << "no network namespace of our own here (needs root)";
  EXPECT_TRUE(ok);
}

}  // namespace
