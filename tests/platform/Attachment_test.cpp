#include "platform/Attachment.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/NetworkNamespace.h"
#include "support/TempDir.h"

using Platform::TAttachResult;
using Platform::TAttachState;

namespace {

// The wire (w0, a veth whose peer plays the far side) with addresses of both families and a route
// through a gateway of each; no duplicate address detection, so that no address is still tentative
// when states are compared (and the TAP's addresses, which skip it, come back as they left).
const char* const WireSetup =
    "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 && "
    "ip link add w0 type veth peer name p0 && ip link set w0 up && ip link set p0 up && "
    "ip addr add 192.0.2.1/24 dev w0 && ip addr add 2001:db8:1::1/64 dev w0 nodad && "
    "ip route add 198.51.100.0/24 via 192.0.2.254 && ip -6 route add 2001:db8:2::/64 via 2001:db8:1::fe";

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    pclose(pipe);
  }
  return out;
}

// All that attaching changes in the namespace, its lines sorted (the order the kernel lists routes
// of equal rank in is no part of it).
std::string Snapshot() {
  std::istringstream in(Output(
      "ip -o addr show dev w0 | sed 's/\\\\.*//'; ip route show table all; ip -6 route show table all; "
      "ip -d link show dev w0; ethtool -k w0; cat /proc/sys/net/ipv6/conf/w0/disable_ipv6; nft list ruleset; "
      "ip -br link"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The kernel finishes some of what a link change starts on its own time (IPv6 duplicate address
// detection, the routes that follow an address): a picture is taken once two in a row agree and
// no address is still tentative.
std::string SettledSnapshot() {
  std::string last = Snapshot();
  TestSupport::Eventually([&] {
    std::string now = Snapshot();
    const bool settled = now == last && now.find("tentative") == std::string::npos;
    last = std::move(now);
    return settled;
  });
  return last;
}

// Whether the namespace comes back to the picture taken before, once what the kernel does on its
// own time has settled; the difference is printed when it does not.
::testing::AssertionResult SettlesBackTo(const std::string& before) {
  std::string now;
  if (TestSupport::Eventually([&] { return (now = Snapshot()) == before; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "before:\n" << before << "now:\n" << now;
}

// A stand-in for a program, first on PATH while it lives: it hands every call to the real program
// but one whose arguments hold the given words, which fails with "PROGRAM refused".
class Refusing {
public:
  Refusing(const std::string& program, const std::string& words) : FOldPath(std::getenv("PATH")) {
    std::string real = Output("command -v " + program);
    real.erase(real.find_last_not_of('\n') + 1);
    const std::string script = FDir / program;
    std::ofstream(script) << "#!/bin/sh\ncase \" $* \" in *\" " << words << " \"*) echo \"" << program
                          << " refused\" >&2; exit 1 ;; esac\nexec " << real << " \"$@\"\n";
    chmod(script.c_str(), 0755);
    setenv("PATH", (FDir.Path() + ":" + FOldPath).c_str(), 1);
  }
  ~Refusing() { setenv("PATH", FOldPath.c_str(), 1); }
  Refusing(const Refusing&) = delete;
  Refusing& operator=(const Refusing&) = delete;

private:
  TestSupport::TempDir FDir{"pw-refusing"};
  std::string FOldPath;
};

// Runs body on a wire of its own; false when this machine cannot attach there (no root, no nft,
// no network namespaces).
template <class Body>
bool OnAWire(Body body) {
  std::string reason;
  return Platform::CanAttach(reason) && TestSupport::InFreshNetworkNamespace(WireSetup, body);
}

}  // namespace

TEST(Attachment, StateSurvivesTheTapsAlias) {
  TAttachState cases[] = {
      {"eth0", true, false, false, {}},
      {"lan-1.5", false, true, true, {"gro", "lro", "rxvlan"}},
  };
  for (const auto& state : cases) {
    SCOPED_TRACE(state.Wire);
    const std::string alias = state.ToAlias();
    EXPECT_LT(alias.size(), 256u);  // the kernel keeps aliases up to 255 bytes
    TAttachState back;
    ASSERT_TRUE(TAttachState::FromAlias(alias, back));
    EXPECT_EQ(back.Wire, state.Wire);
    EXPECT_EQ(back.Arp, state.Arp);
    EXPECT_EQ(back.IPv6Disabled, state.IPv6Disabled);
    EXPECT_EQ(back.AllMulticast, state.AllMulticast);
    EXPECT_EQ(back.OffloadsOn, state.OffloadsOn);
  }
}

TEST(Attachment, ForeignAliasesAreNotAttachments) {
  TAttachState state;
  for (const char* alias : {"", "uplink to the office", "pacewell:", "pacewell: ", "Pacewell:eth0",
                            "pacewell:an-interface-name-too-long"}) {
    SCOPED_TRACE(alias);
    EXPECT_FALSE(TAttachState::FromAlias(alias, state));
  }
}

TEST(Attachment, NamesFitTheKernelsLimits) {
  EXPECT_EQ(Platform::TapNameFor("eth0"), "pw-eth0");
  EXPECT_EQ(Platform::TapNameFor("enx0123456789ab").size(), 15u);  // IFNAMSIZ - 1
  // nft names take letters, digits and underscores only; interface names take more.
  EXPECT_EQ(Platform::NftTableFor("br-0.5"), "pacewell_62722d302e35");
  EXPECT_NE(Platform::NftTableFor("a-b"), Platform::NftTableFor("a_b"));
}

TEST(Attachment, DetachThatCannotReadWhatTheTapHoldsChangesNothing) {
  const bool ran = OnAWire([] {
    const std::string before = SettledSnapshot();
    const TAttachResult attached = Platform::AttachInterface("w0");
    ASSERT_TRUE(attached.Ok) << attached.Error;
    const std::string whileAttached = SettledSnapshot();
    ASSERT_NE(whileAttached, before);
    for (const char* listing : {"-o addr show dev pw-w0", "-4 route show dev pw-w0", "-6 route show dev pw-w0"}) {
      SCOPED_TRACE(listing);
      TAttachResult result;
      {
        Refusing ip("ip", listing);
        result = Platform::DetachInterface("w0");
      }
      EXPECT_FALSE(result.Ok);
      EXPECT_NE(result.Error.find("cannot read the addresses and routes of pw-w0: ip refused"), std::string::npos)
          << result.Error;
      EXPECT_TRUE(SettlesBackTo(whileAttached));
    }
    // Once the TAP can be read, detaching gives everything back.
    const TAttachResult detached = Platform::DetachInterface("w0");
    EXPECT_TRUE(detached.Ok) << detached.Error;
    EXPECT_EQ(detached.Warning, "");
    EXPECT_TRUE(SettlesBackTo(before));
  });
  if (!ran) GTEST_SKIP() << "attaching needs root, nft and network namespaces";
}

TEST(Attachment, AttachThatFailsHalfWayLeavesNothingBehind) {
  struct Case {
    const char* Program;
    const char* Words;  // of the call that fails
    const char* Error;
  };
  const Case cases[] = {
      // No address listing can be read, the TAP's no more than the wire's: undoing reads none.
      {"ip", "addr show", "cannot read the addresses and routes of w0: ip refused"},
      // The TAP is there but not yet known as the wire's.
      {"ip", "link set dev pw-w0 address", "cannot set up pw-w0: ip refused"},
      {"ip", "link set dev pw-w0 up", "cannot raise pw-w0: ip refused"},
      // One address on the TAP already, all of them still on the wire.
      {"ip", "-6 addr add 2001:db8:1::1/64", "cannot add 2001:db8:1::1/64 to pw-w0: ip refused"},
      // The addresses and routes moved: undoing brings them back.
      {"ip", "link set dev w0 arp off", "cannot turn ARP off on w0: ip refused"},
      {"nft", "-f -", "cannot install the nftables table for w0: nft refused"},
  };
  const bool ran = OnAWire([&] {
    const std::string before = SettledSnapshot();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Words);
      TAttachResult result;
      {
        Refusing refusing(c.Program, c.Words);
        result = Platform::AttachInterface("w0");
      }
      EXPECT_FALSE(result.Ok);
      EXPECT_FALSE(result.Changed);
      EXPECT_EQ(result.Error, c.Error);
      EXPECT_TRUE(SettlesBackTo(before));
    }

    // Undoing an attach whose addresses moved needs the TAP read like any detach: when it cannot
    // be, the interface stays attached, and a later detach gives it back.
    TAttachResult result;
    {
      Refusing nft("nft", "-f -");
      Refusing ip("ip", "addr show dev pw-w0");
      result = Platform::AttachInterface("w0");
    }
    EXPECT_FALSE(result.Ok);
    EXPECT_TRUE(result.Changed);
    EXPECT_NE(result.Error.find("nft refused; w0 stays attached: cannot read the addresses and routes of pw-w0"),
              std::string::npos)
        << result.Error;
    EXPECT_EQ(Platform::AttachedInterfaces(), std::vector<std::string>{"w0"});
    const TAttachResult detached = Platform::DetachInterface("w0");
    EXPECT_TRUE(detached.Ok) << detached.Error;
    EXPECT_TRUE(SettlesBackTo(before));
  });
  if (!ran) GTEST_SKIP() << "attaching needs root, nft and network namespaces";
}

// The tools attaching calls may refuse before they read what they are given (a stand-in that
// fails, an nft that stops at its first word): the caller goes on and reads the refusal.
TEST(RunProgram, AChildThatEndsWithoutReadingItsInputLeavesTheCallerRunning) {
  const std::string big(1 << 20, 'x');  // more than a pipe holds, so the write meets the closed end
  std::string out, err;
  EXPECT_EQ(Platform::RunProgram({"sh", "-c", "exec 0<&-; echo refused >&2; exit 3"}, &out, &err, big), 3);
  EXPECT_EQ(err, "refused");
  EXPECT_EQ(Platform::RunProgram({"sh", "-c", "wc -c"}, &out, nullptr, "four"), 0);
  EXPECT_EQ(out.substr(0, 1), "4");
}
