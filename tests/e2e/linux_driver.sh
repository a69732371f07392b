#!/usr/bin/env bash
# The Linux packet driver end to end, in a lab of network namespaces (scripts/lab): attaching and
# detaching an interface of the gateway (refusals change nothing; detaching gives the interface
# back exactly as it was), the driver's own forwarding in normal mode, a relay that carries every
# frame through the driver in tunnel mode (ping v4/v6 with ARP and neighbour discovery, no
# duplicate replies, TCP both ways and forwarded, VLAN tags kept, frames over 1514 bytes counted),
# and failing closed while no process serves the attached interface.
# The engine's packet thread (engine_relay, rules set in code) then carries the same traffic and a
# blocked rule stops a transfer.
#   linux_driver.sh PWENGINE DRIVER_RELAY ENGINE_RELAY
# Exit 77 (skipped) where this machine does not allow network namespaces.
set -euo pipefail
engine=$1
relay=$2
engine_relay=$3
lab_name="e2e driver tests"
lab_prefix=pwe
lab_tools=ping
# shellcheck source=lab_common.sh
. "$(dirname "$0")/lab_common.sh"

# pings NS ARGS...: every reply came back and none twice.
pings() {
  local ns=$1 out
  shift
  out=$(ip netns exec "$PW_LAB-$ns" ping -c 3 -i 0.2 -W 1 "$@" 2>&1) || { echo "$out" >&2; return 1; }
  ! grep -q DUP <<<"$out" || { echo "$out" >&2; fail "duplicate replies to ping $*"; }
}
no_pings() { ! ip netns exec "$PW_LAB-$1" ping -c 2 -i 0.2 -W 1 "${@:2}" >/dev/null 2>&1; }
# settle NS: until IPv6 in the namespace is ready. Detaching gives an interface its IPv6 back, and
# its link-local address may first go through duplicate detection: until then the gateway sends no
# neighbour solicitation for what it forwards to the client.
settle() { poll 10 settled "$1" || fail "IPv6 addresses in $1 stay tentative"; }
# What attaching changes on the gateway's lan0, to be given back by detaching (the order the kernel
# lists routes of equal rank in is not part of it).
snapshot() {
  $G ip -o addr show dev lan0 | sed 's/\\.*//'
  $G ip route show table all | sort
  $G ip -6 route show table all | sort
  $G ip -d link show dev lan0
  $G ethtool -k lan0
  $G cat /proc/sys/net/ipv6/conf/lan0/disable_ipv6
  $G nft list ruleset
  $G ip -br link
}
start_relay() {  # start_relay PROGRAM ARGS...
  $G "$@" >"$work/relay.out" 2>&1 &
  lab_pid=$!
  # Generous: the sanitizer builds start slowly on a loaded machine; a relay that died ends the wait.
  poll -p "$lab_pid" 60 grep -q ready "$work/relay.out" && return 0
  cat "$work/relay.out" >&2
  fail "driver_relay did not start"
}
stop_relay() {
  kill -TERM "$lab_pid"
  wait "$lab_pid" || fail "driver_relay failed"
  lab_pid=
  line=$(tail -n 1 "$work/relay.out")
}
field() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" <<<"$2"; }

# ping v4/v6 with ARP and neighbour discovery, to the gateway and forwarded; TCP both ways, each
# transfer to a one-off server of its own.
traffic() {
  $C ip neigh flush all
  $G ip neigh flush all
  pings client 192.0.2.1 || fail "ping v4 (with ARP) through the driver"
  pings client -6 2001:db8:1::1 || fail "ping v6 (with neighbour discovery) through the driver"
  pings client 198.51.100.2 || fail "forwarded ping v4"
  pings client -6 2001:db8:2::2 || fail "forwarded ping v6"
  iperf_once gw 5201-5299
  timeout 20 $C iperf3 -c 192.0.2.1 -p "$port" -t 1 --connect-timeout 3000 >/dev/null || fail "TCP to the gateway"
  iperf_once gw 5201-5299
  timeout 20 $C iperf3 -c 192.0.2.1 -p "$port" -t 1 -R --connect-timeout 3000 >/dev/null || fail "TCP from the gateway"
  iperf_once server 5201-5299
  timeout 20 $C iperf3 -c 198.51.100.2 -p "$port" -t 1 --connect-timeout 3000 >/dev/null || fail "forwarded TCP"
}
oversized_frame() {
  # A frame over 1514 bytes is counted, not carried.
  $C ip link set eth0 mtu 4000
  $G ip link set lan0 mtu 4000
  ! $C ping -c 1 -W 1 -s 3000 -M do 192.0.2.1 >/dev/null 2>&1 || fail "a frame over 1514 bytes was carried"
  $C ip link set eth0 mtu 1500
  $G ip link set lan0 mtu 1500
}

settle gw
settle client
snapshot >"$work/before"
conf=$work/pwengine.conf
printf '# written by hand\n[Parameters]\nCommandPort=2023\n' >"$conf"
cp "$conf" "$work/conf.before"

echo "-- refusals change nothing"
refuse() {  # refuse PATTERN COMMAND...: fails with a one-line reason matching PATTERN
  if "${@:2}" >"$work/out" 2>"$work/err"; then fail "accepted: ${*:2}"; fi
  [ "$(wc -l <"$work/err")" = 1 ] || { cat "$work/err" >&2; fail "not one line: ${*:2}"; }
  grep -q "$1" "$work/err" || { cat "$work/err" >&2; fail "wrong reason for: ${*:2}"; }
}
refuse "loopback" $G "$engine" --config "$conf" attach lo
refuse "no interface" $G "$engine" --config "$conf" attach nosuch0
refuse "not attached" $G "$engine" --config "$conf" detach lan0
mkdir "$work/bin"
ln -s "$(command -v ip)" "$work/bin/ip"
refuse "nft is missing" $G env PATH="$work/bin" "$engine" --config "$conf" attach lan0
# An address list that cannot be read stops attaching before anything is flushed from lan0.
mkdir "$work/noaddr"
printf '#!/bin/sh\ncase " $* " in *" addr show "*) echo "listing refused" >&2; exit 1 ;; esac\nexec %s "$@"\n' \
  "$(command -v ip)" >"$work/noaddr/ip"
chmod +x "$work/noaddr/ip"
refuse "cannot read the addresses" $G env PATH="$work/noaddr:$PATH" "$engine" --config "$conf" attach lan0
if command -v setpriv >/dev/null; then
  refuse "needs root" $G setpriv --reuid=65534 --regid=65534 --clear-groups "$engine" --config "$conf" attach lan0
fi
snapshot >"$work/now"
diff "$work/before" "$work/now" >&2 || fail "a refusal changed the interface"
cmp -s "$conf" "$work/conf.before" || fail "a refusal changed the configuration file"

echo "-- attach"
$G "$engine" --config "$conf" attach lan0 >/dev/null 2>"$work/err" || { cat "$work/err" >&2; fail "attach"; }
grep -qx "Attached=lan0" "$conf" || fail "the configuration file does not record lan0"
grep -qx "CommandPort=2023" "$conf" || fail "the configuration file lost a key of another section"
$G nft list table netdev pacewell_6c616e30 >/dev/null || fail "no nftables table"
[ -z "$($G ip -o addr show dev lan0 scope global)" ] || fail "lan0 kept its addresses"
# Not `ip | grep -q` under pipefail: grep leaves at the first match, and ip, writing a line at a
# time, then dies of SIGPIPE now and then, which failed the check with the address in place.
grep -q "192.0.2.1/24" <<<"$($G ip -o addr show dev pw-lan0)" || fail "the TAP has not got lan0's address"
refuse "already attached" $G "$engine" --config "$conf" attach lan0
# The client holds its default route on eth0: attaching it warns, and detaching gives it back.
$C "$engine" --config "$work/client.conf" attach eth0 >/dev/null 2>"$work/err" || fail "attach on the client"
grep -q "default route" "$work/err" || fail "no warning for the default route"
$C "$engine" --config "$work/client.conf" detach eth0 >/dev/null || fail "detach on the client"
settle client

echo "-- fails closed without a process"
no_pings client 192.0.2.1 || fail "an attached interface passed traffic without the engine"

echo "-- normal mode: the driver forwards"
start_relay "$relay" lan0 normal
pings client 192.0.2.1 || fail "ping v4 in normal mode"
pings client -6 2001:db8:2::2 || fail "forwarded ping v6 in normal mode"
stop_relay
[ "$(field forwarded "$line")" -gt 0 ] || fail "nothing counted as forwarded: $line"

echo "-- tunnel mode: every frame through the relay"
start_relay "$relay" lan0 tunnel
traffic
# A VLAN-tagged frame (VLAN 100) reaches the relay with its tag.
gwmac=$($G cat /sys/class/net/lan0/address)
$C /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("eth0", 0))
mac = lambda t: bytes.fromhex(t.replace(":", ""))
s.send(mac(sys.argv[1]) + mac(sys.argv[2]) + b"\x81\x00\x00\x64\x08\x00" + bytes(46))
' "$gwmac" "$($C cat /sys/class/net/eth0/address)"
oversized_frame
stop_relay
echo "   $line"
[ "$(field received "$line")" -gt 0 ] && [ "$(field sent "$line")" -gt 0 ] || fail "the relay carried nothing"
[ "$(field vlan "$line")" -ge 1 ] && [ $(($(field tci "$line") & 0xfff)) = 100 ] || fail "the VLAN tag was lost"
[ "$(field oversized "$line")" -ge 1 ] || fail "the frame over 1514 bytes was not counted"

echo "-- the engine's packet thread, with 1,000 rules and a blocked one"
start_relay "$engine_relay" lan0 --rules 1000 --block-port 5300
traffic
oversized_frame
iperf_once server 5300-5300
! timeout 20 $C iperf3 -c 198.51.100.2 -p "$port" -t 1 --connect-timeout 2000 >/dev/null 2>&1 || fail "a blocked rule let a transfer through"
stop_relay
echo "   $line"
[ "$(field oversized "$line")" -ge 1 ] || fail "the frame over 1514 bytes was not counted by the engine's driver"

echo "-- the process killed: nothing passes; detach gives the interface back"
start_relay "$engine_relay" lan0
pings client 192.0.2.1 || fail "ping before the kill"
kill -9 "$lab_pid"
wait "$lab_pid" 2>/dev/null || true
lab_pid=
no_pings client 192.0.2.1 || fail "traffic passed with the process gone"
$G "$engine" --config "$conf" detach lan0 >/dev/null || fail "detach"
settle gw
pings client 192.0.2.1 || fail "ping v4 after detaching"
pings client -6 2001:db8:2::2 || fail "forwarded ping v6 after detaching"
grep -qx "Attached=" "$conf" || fail "the configuration file still records lan0"
grep -qx "CommandPort=2023" "$conf" || fail "the configuration file lost a key of another section"
snapshot >"$work/now"
diff "$work/before" "$work/now" >&2 || fail "detaching did not give lan0 back as it was"

echo "-- starting pwengine attaches what the configuration file names, once"
printf '[Adapters]\nAttached=lan0\n' >"$conf"
# The daemon runs until it has said it is running, then SIGTERM stops it with exit code 0. Its own
# events also go to stderr: what is refused there is a word about attaching.
for _ in 1 2; do
  $G "$engine" --config "$conf" --data-dir "$work/data" >"$work/out" 2>"$work/err" &
  daemon=$!
  poll -p "$daemon" 60 grep -q running "$work/out" || { cat "$work/err" >&2; kill "$daemon" 2>/dev/null; fail "start"; }
  kill -TERM "$daemon"
  wait "$daemon" || { cat "$work/err" >&2; fail "SIGTERM did not end pwengine with exit code 0"; }
  # Quiet about the interface: the program's own warnings (re-attaching) and anything of attaching.
  # Warnings of the engine about other things (an empty access password) are no part of it.
  ! grep -Eqi "pwengine: warning|attach" "$work/err" || { cat "$work/err" >&2; fail "starting with lan0 attached already was not quiet"; }
done
[ "$($G ip -o link show | grep -c 'alias pacewell:lan0')" = 1 ] || fail "lan0 is not attached once"
$G "$engine" --config "$conf" detach lan0 >/dev/null || fail "detach after the start"
echo "e2e driver tests passed"
