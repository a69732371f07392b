#pragma once
// Attaching an interface puts this machine's stack behind the engine for it ("bump in the wire"):
// a persistent TAP device takes over the interface's MAC, MTU, addresses and routes, the
// interface itself stops taking part in ARP and IPv6 and loses its receive offloads, and an
// nftables netdev table keeps the stack away from the wire (ingress dropped, egress dropped
// unless it carries the engine's mark). The packet driver then joins the wire and the TAP.
// Detaching undoes every step. The TAP's alias names the wire interface and records what the
// interface was like before, so that detaching needs nothing but the system itself.

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// The socket mark of every frame the engine sends onto a wire; the egress table lets only these
// frames out of an attached interface.
constexpr uint32_t EngineSocketMark = 0x50770001;
// The TAP's alias starts with this, followed by the wire interface's name.
inline constexpr char AttachAliasPrefix[] = "pacewell:";

// What attaching changed on the wire interface, to be put back by detaching.
struct TAttachState {
  std::string Wire;
  bool Arp = true;                       // ARP was on
  bool IPv6Disabled = false;             // net.ipv6.conf.IF.disable_ipv6 was 1
  bool AllMulticast = false;             // the all-multicast flag was on
  std::vector<std::string> OffloadsOn;   // ethtool features attaching turned off

  // "pacewell:eth0 arp=1 ipv6off=0 allmulti=0 on=gro,rx-vlan-hw-parse"
  std::string ToAlias() const;
  // False when the alias is not one of ours.
  static bool FromAlias(const std::string& alias, TAttachState& state);
};

// The TAP device's name for a wire interface (at most 15 characters).
std::string TapNameFor(const std::string& wire);
// The nftables table of an attached interface (family netdev).
std::string NftTableFor(const std::string& wire);

// The result of an attach or detach: Ok, or a one-line reason; Warning is said either way.
struct TAttachResult {
  bool Ok = false;
  bool Changed = false;  // false when the interface was already as asked (idempotent re-apply)
  std::string Error;
  std::string Warning;
};

// The refusals attaching and detaching share: root, and nft on the PATH. False with the reason.
bool CanAttach(std::string& reason);
// Attaches the interface. With idempotent set, an interface that is already attached is fine
// (nothing changes); otherwise it is refused. Refusals change nothing.
TAttachResult AttachInterface(const std::string& wire, bool idempotent = false);
// Detaches the interface and leaves it as attaching found it. When the addresses and routes the
// TAP holds for it cannot be read, it is refused and nothing changes.
TAttachResult DetachInterface(const std::string& wire);
// Runs a program (no shell) with input on its stdin; its stdout in out, its stderr's first line in
// err (each when given). The exit status, or -1 when it could not be run. A program that hangs is
// killed; one that ends without reading its input leaves this process running.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr, std::string* err = nullptr,
               const std::string& input = {});

// The wire interfaces attached in this network namespace, by the TAPs' aliases.
std::vector<std::string> AttachedInterfaces();

}  // namespace Platform
