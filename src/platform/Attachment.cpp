#include "platform/Attachment.h"

#include "platform/Links.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Platform {

// Hands a child its input. A child that ends without reading it (a refused call) must not end this
// process with SIGPIPE: the signal is held back for this thread while writing, and one it raised is
// taken before it is let through again.
static void WriteInput(int fd, const std::string& input) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  for (size_t done = 0; done < input.size();) {
    const ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (!alreadyPending) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err, const std::string& input) {
  int in[2], o[2], e[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(o[1], 1);
    dup2(e[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(o[1]);
  close(e[1]);
  if (!input.empty()) WriteInput(in[1], input);
  close(in[1]);
  std::string got[2];
  pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, 20000) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        got[i].append(chunk, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out != nullptr) *out = got[0];
  if (err != nullptr) *err = got[1].substr(0, got[1].find('\n'));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The receive offloads attaching turns off: ethtool's short name for -K and its name in -k.
struct TOffload {
  const char* Short;
  const char* Shown;
};
constexpr TOffload Offloads[] = {
    {"gro", "generic-receive-offload"}, {"lro", "large-receive-offload"}, {"rxvlan", "rx-vlan-offload"}};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

bool HasWord(const std::string& line, const std::string& word) {
  const auto w = Words(line);
  return std::find(w.begin(), w.end(), word) != w.end();
}

// The arguments that add an address as `ip -o addr show` lists it, without the device; empty for
// a line to leave alone (link-local IPv6 addresses come back by themselves).
std::vector<std::string> AddressArgs(const std::string& line, bool noDad) {
  const auto w = Words(line);
  if (w.size() < 4 || (w[2] != "inet" && w[2] != "inet6")) return {};
  std::vector<std::string> args{w[2] == "inet" ? "-4" : "-6", "addr", "add", w[3]};
  for (size_t i = 4; i < w.size(); ++i) {
    if ((w[i] == "brd" || w[i] == "peer" || w[i] == "scope") && i + 1 < w.size()) {
      if (w[i] == "scope" && w[i + 1] == "link" && w[2] == "inet6") return {};
      args.push_back(w[i]);
      args.push_back(w[++i]);
    } else if (w[i] == "noprefixroute" || (w[i] == "nodad" && !noDad)) {
      args.push_back(w[i]);
    } else if (w[i] == "\\") {
      break;
    }
  }
  if (noDad && w[2] == "inet6") args.push_back("nodad");
  return args;
}

// The arguments that add a route as `ip route show dev X` lists it, without the device; empty for
// the routes the kernel makes by itself.
std::vector<std::string> RouteArgs(const std::string& family, const std::string& line) {
  auto w = Words(line);
  if (w.empty() || HasWord(line, "kernel") || w[0].rfind("fe80:", 0) == 0 || w[0].rfind("ff00:", 0) == 0 ||
      w[0] == "multicast")
    return {};
  std::vector<std::string> args{family, "route", "add"};
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "linkdown" || w[i] == "dead" || w[i] == "offload" || w[i] == "trap") continue;
    if (w[i] == "expires" && i + 1 < w.size()) {
      ++i;
      continue;
    }
    args.push_back(w[i]);
  }
  return args;
}

std::vector<std::string> With(std::vector<std::string> args, const std::string& dev) {
  args.insert(args.begin(), "ip");
  args.push_back("dev");
  args.push_back(dev);
  return args;
}

std::string SysctlPath(const std::string& wire) { return "/proc/sys/net/ipv6/conf/" + wire + "/disable_ipv6"; }

bool ReadIPv6Disabled(const std::string& wire, bool& disabled) {
  std::ifstream in(SysctlPath(wire));
  int value = 0;
  if (!(in >> value)) return false;
  disabled = value != 0;
  return true;
}

void WriteIPv6Disabled(const std::string& wire, bool disabled) {
  std::ofstream out(SysctlPath(wire));
  out << (disabled ? "1\n" : "0\n");
}

const LinkRecord* FindLink(const std::vector<LinkRecord>& links, const std::string& name) {
  for (const auto& l : links)
    if (l.Name == name) return &l;
  return nullptr;
}

// The TAP of an attached interface, with what the interface was like before.
const LinkRecord* FindTap(const std::vector<LinkRecord>& links, const std::string& wire, TAttachState& state) {
  for (const auto& l : links)
    if (TAttachState::FromAlias(l.Alias, state) && state.Wire == wire) return &l;
  return nullptr;
}

std::string MacText(const uint8_t* mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

bool Allowed(TAttachResult& result) { return CanAttach(result.Error); }

std::string DefaultRouteWarning(const std::string& wire) {
  for (const char* family : {"-4", "-6"}) {
    std::string out;
    RunProgram({"ip", family, "route", "show", "default"}, &out);
    for (const auto& line : Lines(out)) {
      const auto w = Words(line);
      for (size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i] == "dev" && w[i + 1] == wire)
          return wire + " holds the default route: traffic of this machine passes the engine from now on";
    }
  }
  return {};
}

// What a device holds that moving it elsewhere puts back: the `ip` listings of its addresses and
// routes.
struct TAddressList {
  std::string Addresses, Routes4, Routes6;
};

// False with the reason when a listing cannot be read: what is not read cannot be put back, so
// nothing may be taken away before this succeeds.
bool ReadAddresses(const std::string& dev, TAddressList& list, std::string& error) {
  std::string err;
  if (RunProgram({"ip", "-o", "addr", "show", "dev", dev}, &list.Addresses, &err) != 0 ||
      RunProgram({"ip", "-4", "route", "show", "dev", dev}, &list.Routes4, &err) != 0 ||
      RunProgram({"ip", "-6", "route", "show", "dev", dev}, &list.Routes6, &err) != 0) {
    error = "cannot read the addresses and routes of " + dev + (err.empty() ? "" : ": " + err);
    return false;
  }
  return true;
}

void AddWarning(std::string& warning, const std::string& text) { warning += (warning.empty() ? "" : "; ") + text; }

// False with the reason at the first address that cannot be added.
bool AddAddresses(const TAddressList& list, const std::string& to, bool noDad, std::string& error) {
  std::string err;
  for (const auto& line : Lines(list.Addresses)) {
    const auto args = AddressArgs(line, noDad);
    if (args.empty()) continue;
    if (RunProgram(With(args, to), nullptr, &err) != 0) {
      error = "cannot add " + args[3] + " to " + to + ": " + err;
      return false;
    }
  }
  return true;
}

// A route that cannot be added is a warning (when warning is given), except one already there.
void AddRoutes(const TAddressList& list, const std::string& to, std::string* warning) {
  std::string err;
  for (const auto& [family, text] : {std::pair<std::string, std::string>{"-4", list.Routes4}, {"-6", list.Routes6}})
    for (const auto& line : Lines(text)) {
      const auto args = RouteArgs(family, line);
      if (args.empty()) continue;
      if (RunProgram(With(args, to), nullptr, &err) != 0 && warning != nullptr && err.find("File exists") == std::string::npos)
        AddWarning(*warning, "route " + line + " not moved: " + err);
    }
}

// Moves the addresses and routes of the wire to its TAP; the addresses are added before they
// leave, the routes after (two default routes of the same metric cannot be there at once).
// False with a reason when an address could not be read or added; the wire then keeps them all.
bool MoveAddresses(const std::string& from, const std::string& to, std::string& error, std::string& warning) {
  TAddressList list;
  if (!ReadAddresses(from, list, error) || !AddAddresses(list, to, true, error)) return false;
  RunProgram({"ip", "-4", "addr", "flush", "dev", from});
  RunProgram({"ip", "-6", "addr", "flush", "dev", from, "scope", "global"});
  RunProgram({"ip", "-4", "route", "flush", "dev", from});
  RunProgram({"ip", "-6", "route", "flush", "dev", from});
  AddRoutes(list, to, &warning);
  return true;
}

std::string NftRules(const std::string& wire) {
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", EngineSocketMark);
  const std::string table = NftTableFor(wire);
  // The packet socket sees ingress frames before this hook: only the stack loses them.
  return "table netdev " + table + " {\n  chain ingress {\n    type filter hook ingress device \"" + wire +
         "\" priority -500; policy drop;\n  }\n  chain egress {\n    type filter hook egress device \"" + wire +
         "\" priority -500; policy accept;\n    meta mark != " + mark + " drop\n  }\n}\n";
}

void RestoreWire(const TAttachState& state) {
  RunProgram({"nft", "delete", "table", "netdev", NftTableFor(state.Wire)});
  WriteIPv6Disabled(state.Wire, state.IPv6Disabled);
  RunProgram({"ip", "link", "set", "dev", state.Wire, "arp", state.Arp ? "on" : "off", "allmulticast",
       state.AllMulticast ? "on" : "off"});
  for (const auto& feature : state.OffloadsOn) RunProgram({"ethtool", "-K", state.Wire, feature, "on"});
}

// Both operations start alike: the privilege and the tools they need, then the interfaces as they are.
bool Prepare(TAttachResult& result, std::vector<LinkRecord>& links) {
  if (!Allowed(result)) return false;
  if (ReadLinks(links)) return true;
  result.Error = "cannot read the interface list";
  return false;
}

// Detaches the wire. With moveBack unset the TAP holds nothing of the wire's (an attach that
// failed before the addresses moved), and nothing is read or moved.
TAttachResult Detach(const std::string& wire, bool moveBack) {
  TAttachResult result;
  std::vector<LinkRecord> links;
  if (!Prepare(result, links)) return result;
  TAttachState state;
  const LinkRecord* tap = FindTap(links, wire, state);
  if (tap == nullptr) {
    result.Error = wire + " is not attached";
    return result;
  }
  const std::string tapName = tap->Name;
  const bool wireThere = FindLink(links, wire) != nullptr;
  // A wire that is gone has nothing to be given back.
  moveBack = moveBack && wireThere;
  // Deleting the TAP takes its addresses and routes with it: what it holds is read before
  // anything changes, and detaching stops where it cannot be.
  TAddressList held;
  if (moveBack && !ReadAddresses(tapName, held, result.Error)) {
    result.Error += " (nothing was changed)";
    return result;
  }
  if (wireThere) RestoreWire(state);
  if (moveBack) {
    std::string error;
    if (AddAddresses(held, wire, false, error))
      AddRoutes(held, wire, &result.Warning);
    else
      AddWarning(result.Warning, error);
  }
  RunProgram({"ip", "link", "del", "dev", tapName});
  // The routes that clashed with the TAP's own go onto the wire now that nothing clashes.
  if (moveBack) AddRoutes(held, wire, nullptr);
  result.Ok = true;
  result.Changed = true;
  return result;
}

}  // namespace

bool CanAttach(std::string& reason) {
  if (geteuid() != 0) {
    reason = "needs root (CAP_NET_ADMIN)";
    return false;
  }
  if (RunProgram({"nft", "--version"}) != 0) {
    reason = "nft is missing (install nftables)";
    return false;
  }
  return true;
}

std::string TAttachState::ToAlias() const {
  std::string alias = std::string(AttachAliasPrefix) + Wire + " arp=" + (Arp ? "1" : "0") +
                      " ipv6off=" + (IPv6Disabled ? "1" : "0") + " allmulti=" + (AllMulticast ? "1" : "0") + " on=";
  for (size_t i = 0; i < OffloadsOn.size(); ++i) alias += (i ? "," : "") + OffloadsOn[i];
  return alias;
}

bool TAttachState::FromAlias(const std::string& alias, TAttachState& state) {
  if (alias.rfind(AttachAliasPrefix, 0) != 0) return false;
  const auto w = Words(alias.substr(std::strlen(AttachAliasPrefix)));
  if (w.empty()) return false;
  state = TAttachState{};
  state.Wire = w[0];
  for (size_t i = 1; i < w.size(); ++i) {
    const auto eq = w[i].find('=');
    if (eq == std::string::npos) continue;
    const std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
    if (key == "arp") state.Arp = value == "1";
    if (key == "ipv6off") state.IPv6Disabled = value == "1";
    if (key == "allmulti") state.AllMulticast = value == "1";
    if (key == "on") {
      std::istringstream in(value);
      for (std::string f; std::getline(in, f, ',');)
        if (!f.empty()) state.OffloadsOn.push_back(f);
    }
  }
  return !state.Wire.empty() && state.Wire.size() < IFNAMSIZ;
}

std::string TapNameFor(const std::string& wire) { return ("pw-" + wire).substr(0, IFNAMSIZ - 1); }

std::string NftTableFor(const std::string& wire) {
  // Interface names may hold characters nft names may not: the table is named by the hex bytes.
  std::string name = "pacewell_";
  char hex[3];
  for (unsigned char c : wire) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    name += hex;
  }
  return name;
}

std::vector<std::string> AttachedInterfaces() {
  std::vector<LinkRecord> links;
  std::vector<std::string> wires;
  ReadLinks(links);
  TAttachState state;
  for (const auto& l : links)
    if (TAttachState::FromAlias(l.Alias, state)) wires.push_back(state.Wire);
  return wires;
}

TAttachResult AttachInterface(const std::string& wire, bool idempotent) {
  TAttachResult result;
  std::vector<LinkRecord> links;
  if (!Prepare(result, links)) return result;
  const LinkRecord* link = FindLink(links, wire);
  TAttachState state;
  if (link == nullptr) {
    result.Error = "no interface " + wire;
  } else if ((link->Flags & IFF_LOOPBACK) != 0) {
    result.Error = wire + " is the loopback interface";
  } else if (TAttachState::FromAlias(link->Alias, state)) {
    result.Error = wire + " is the stack side of attached interface " + state.Wire;
  } else if (link->MACLen != 6) {
    result.Error = wire + " is not an Ethernet interface";
  } else if (FindTap(links, wire, state) != nullptr) {
    if (idempotent) {
      result.Ok = true;
    } else {
      result.Error = wire + " is already attached";
    }
  } else if (FindLink(links, TapNameFor(wire)) != nullptr) {
    result.Error = "an interface named " + TapNameFor(wire) + " is already there";
  }
  if (!result.Error.empty() || result.Ok) return result;
  result.Warning = DefaultRouteWarning(wire);

  state = TAttachState{};
  state.Wire = wire;
  state.Arp = (link->Flags & IFF_NOARP) == 0;
  state.AllMulticast = (link->Flags & IFF_ALLMULTI) != 0;
  bool hasIPv6 = ReadIPv6Disabled(wire, state.IPv6Disabled);
  std::string features;
  RunProgram({"ethtool", "-k", wire}, &features);
  for (const auto& line : Lines(features))
    for (const auto& offload : Offloads)
      if (line.rfind(std::string(offload.Shown) + ": on", 0) == 0 && line.find("[fixed]") == std::string::npos)
        state.OffloadsOn.push_back(offload.Short);

  const std::string tap = TapNameFor(wire);
  std::string err;
  if (RunProgram({"ip", "tuntap", "add", "dev", tap, "mode", "tap"}, nullptr, &err) != 0) {
    result.Error = "cannot create " + tap + ": " + err;
    return result;
  }
  if (RunProgram({"ip", "link", "set", "dev", tap, "address", MacText(link->MAC), "mtu", std::to_string(link->MTU),
           "txqueuelen", "10000", "alias", state.ToAlias()},
          nullptr, &err) != 0) {
    // Without its alias the TAP is not known as ours to detaching; it holds nothing yet.
    RunProgram({"ip", "link", "del", "dev", tap});
    result.Error = "cannot set up " + tap + ": " + err;
    return result;
  }
  // From here on the TAP's alias tells detaching what to undo, also after a failure half-way.
  bool moved = false;
  const auto fail = [&](const std::string& why) {
    result.Error = why;
    const TAttachResult undone = Detach(wire, moved);
    if (undone.Ok) {
      result.Changed = false;
    } else {
      result.Error += "; " + wire + " stays attached: " + undone.Error;
      result.Changed = true;
    }
    return result;
  };
  // The TAP's link-local address is the wire's, already checked for duplicates there: without
  // a second check, IPv6 flows at once whenever the engine brings the TAP's carrier up.
  {
    std::ofstream dad("/proc/sys/net/ipv6/conf/" + tap + "/accept_dad");
    dad << "0\n";
  }
  if (RunProgram({"ip", "link", "set", "dev", tap, "up"}, nullptr, &err) != 0) return fail("cannot raise " + tap + ": " + err);
  if (!MoveAddresses(wire, tap, result.Error, result.Warning)) return fail(result.Error);
  moved = true;
  // IPv6 goes off with the move: the flush took the wire's link-local route too, and only turning
  // IPv6 back on (as detaching does) brings it back, also after a failure from here on.
  if (hasIPv6) WriteIPv6Disabled(wire, true);
  if (RunProgram({"ip", "link", "set", "dev", wire, "arp", "off", "allmulticast", "on"}, nullptr, &err) != 0)
    return fail("cannot turn ARP off on " + wire + ": " + err);
  for (const auto& feature : state.OffloadsOn) RunProgram({"ethtool", "-K", wire, feature, "off"});
  if (RunProgram({"nft", "-f", "-"}, nullptr, &err, NftRules(wire)) != 0)
    return fail("cannot install the nftables table for " + wire + ": " + err);
  result.Ok = true;
  result.Changed = true;
  return result;
}

TAttachResult DetachInterface(const std::string& wire) { return Detach(wire, true); }

}  // namespace Platform
