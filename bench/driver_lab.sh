#!/usr/bin/env bash
# Throughput and idle round-trip time through the Linux packet driver, in the namespace lab
# (scripts/lab): iperf3 TCP from the client to the gateway over the attached lan0, through the
# driver alone (normal mode), through a bare relay reading and re-sending in tunnel mode (no
# engine), through the engine's packet thread with no rules and with 1,000
# rules, beside the direct veth pair (direct0) with the same offloads. Runs are interleaved and
# repeated; the table shows medians. Not a test: figures depend on the machine and its load.
#
# Then shaping: the daemon (pwengine, the gateway's lan0 attached, a rule per rate written into its
# database before the start) beside the kernel's tc HTB on the gateway's egress wan0 with the engine
# absent (lan0 detached), at 1, 10 and 100 Mbit/s: iperf3 TCP from the client to the server
# (goodput, retransmits, the sender's mean TCP round trip) and a ping from the client to the server
# beside it. The ping is not the shaped flow's: it shows the delay the shaper adds to other traffic
# under full load. HTB has one class at the rate for the flow (u32 on its port) and a wide default
# class, each with the default queue; the daemon's rule shapes the flow's port alone as well.
#
#   bench/driver_lab.sh [BUILD_DIR]   (PW_BENCH_SECONDS per run, default 3; PW_BENCH_RUNS, default 3;
#                                      PW_BENCH_PARTS "driver shaping" by default, either alone;
#                                      PW_BENCH_SHAPE_SECONDS per shaped run, default 5)
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
seconds=${PW_BENCH_SECONDS:-3}
runs=${PW_BENCH_RUNS:-3}
parts=${PW_BENCH_PARTS:-driver shaping}
shape_seconds=${PW_BENCH_SHAPE_SECONDS:-5}
lab=$(cd "$(dirname "$0")/.." && pwd)/scripts/lab
[ "$(id -u)" = 0 ] || { echo "driver_lab: needs root (network namespaces)" >&2; exit 1; }
# shellcheck source=../tests/e2e/wait_common.sh
. "$(dirname "$0")/../tests/e2e/wait_common.sh"
fail() {
  echo "driver_lab: $*" >&2
  exit 1
}

export PW_LAB=pwbench$$
C="ip netns exec $PW_LAB-client"
G="ip netns exec $PW_LAB-gw"
work=$(mktemp -d)
relay_pid=
daemon_pid=
cleanup() {
  [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
  [ -z "$daemon_pid" ] || kill -9 "$daemon_pid" 2>/dev/null || true
  "$lab" down
  rm -rf "$work"
}
trap cleanup EXIT
"$lab" up >/dev/null
$G "$build/pwengine" --config "$work/pwengine.conf" attach lan0 >/dev/null

start() {  # start PROGRAM ARGS...: a relay on lan0, until it says it is ready
  $G "$@" >"$work/relay.out" 2>&1 &
  relay_pid=$!
  poll -p "$relay_pid" 60 grep -q ready "$work/relay.out" && return 0
  cat "$work/relay.out" >&2
  fail "$1 did not start"
}
stop() {
  [ -n "$relay_pid" ] || return 0
  kill "$relay_pid"
  wait "$relay_pid" || true
  relay_pid=
}
# Every transfer goes to a one-off server of its own (iperf_once), started before it.
tcp() {  # tcp ADDRESS PORT: Mbit/s the gateway received
  timeout $((seconds + 20)) $C iperf3 -c "$1" -p "$2" -t "$seconds" -J --connect-timeout 3000 |
    /usr/bin/python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))'
}
rtt() {  # rtt ADDRESS: mean idle round trip in ms, 50 pings 20 ms apart
  $C ping -q -c 50 -i 0.02 -W 1 "$1" | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

driver() {
  declare -A mbit ms
  configs=(direct normal relay engine0 engine1000)
  for _ in $(seq "$runs"); do
    for config in "${configs[@]}"; do
      address=192.0.2.1
      case $config in
        direct) address=203.0.113.1 ;;
        normal) start "$build/driver_relay" lan0 normal ;;
        relay) start "$build/driver_relay" lan0 tunnel ;;
        engine0) start "$build/engine_relay" lan0 ;;
        engine1000) start "$build/engine_relay" lan0 --rules 1000 ;;
      esac
      iperf_once gw 6000-6999
      mbit[$config]+="$(tcp $address "$port") "
      ms[$config]+="$(rtt $address) "
      stop
    done
  done

  declare -A label=([direct]="direct veth (direct0)" [normal]="driver alone, normal mode"
    [relay]="bare relay, tunnel mode"
    [engine0]="engine packet thread, no rules" [engine1000]="engine packet thread, 1,000 rules")
  base=$(median <<<"${mbit[direct]}")
  base_rtt=$(median <<<"${ms[direct]}")
  echo "TCP client -> gateway, ${seconds}s x ${runs} runs interleaved (medians); $(nproc) cores, $(uname -r)"
  printf '%-36s %10s %9s %12s %14s\n' path "Mbit/s" "of direct" "idle RTT ms" "added RTT ms"
  for config in "${configs[@]}"; do
    m=$(median <<<"${mbit[$config]}")
    r=$(median <<<"${ms[$config]}")
    printf '%-36s %10s %8s%% %12s %14s\n' "${label[$config]}" "$m" "$(awk -v a="$m" -v b="$base" 'BEGIN {printf "%.0f", 100 * a / b}')" \
      "$r" "$(awk -v a="$r" -v b="$base_rtt" 'BEGIN {printf "%.3f", a - b}')"
  done
}

# ---- shaping: the daemon beside tc HTB ----
conf=$work/pwengine.conf
daemon_up() {
  $G "$build/pwengine" --config "$conf" attach lan0 >/dev/null
  $G "$build/pwengine" --config "$conf" --data-dir "$work/data" >"$work/daemon.out" 2>"$work/daemon.err" &
  daemon_pid=$!
  poll -p "$daemon_pid" 60 grep -q running "$work/daemon.out" && return 0
  cat "$work/daemon.err" >&2
  fail "pwengine did not start"
}
daemon_down() {
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || { cat "$work/daemon.err" >&2; echo "driver_lab: pwengine failed" >&2; exit 1; }
  daemon_pid=
  $G "$build/pwengine" --config "$conf" detach lan0 >/dev/null
}
htb_up() {  # htb_up MBIT PORT: HTB on the gateway's wan0, the flow to PORT in a class at the rate
  $G tc qdisc add dev wan0 root handle 1: htb default 20
  $G tc class add dev wan0 parent 1: classid 1:10 htb rate "${1}mbit" ceil "${1}mbit" quantum 1514
  $G tc class add dev wan0 parent 1: classid 1:20 htb rate 10gbit ceil 10gbit quantum 1514
  $G tc filter add dev wan0 parent 1: protocol ip prio 1 u32 match ip protocol 6 0xff match ip dport "$2" 0xffff flowid 1:10
}
htb_down() { $G tc qdisc del dev wan0 root; }
shaped_run() {  # shaped_run PORT: "goodput-Mbit/s retransmits tcp-rtt-ms ping-ms" client -> server
  # The ping starts with the transfer and ends before it; its mean leaves out the replies of the
  # omitted first second and a little more (the first 12, sent 0.1 s apart).
  $C ping -c $((shape_seconds * 10 + 8)) -i 0.1 -W 3 198.51.100.2 >"$work/ping.out" 2>&1 &
  local ping=$!
  timeout $((shape_seconds + 30)) $C iperf3 -c 198.51.100.2 -p "$1" -t "$shape_seconds" -O 1 -J \
    --connect-timeout 3000 >"$work/iperf.json"
  wait "$ping" || true
  local ping_ms
  ping_ms=$(sed -n 's/.*icmp_seq=\([0-9]*\) .*time=\([0-9.]*\) ms.*/\1 \2/p' "$work/ping.out" |
    awk '$1 > 12 {sum += $2; n++} END {if (n) printf "%.3f", sum / n}')
  /usr/bin/python3 -c 'import json,sys
e = json.load(open(sys.argv[1]))["end"]
print("%.3f %d %.2f %s" % (e["sum_received"]["bits_per_second"] / 1e6, e["sum_sent"].get("retransmits", 0),
                          e["streams"][0]["sender"].get("mean_rtt", 0) / 1000, sys.argv[2] or "-"))' "$work/iperf.json" "$ping_ms"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "-"; else printf "%.3f", a / b}'; }

shaping() {
  local rates=(1 10 100) port impl i
  # One rule per rate, each on ports of its own (a range, a one-off server on a port of it for each
  # run), both ways at the rate.
  local ranges=(5300-5399 5400-5499 5500-5599)
  "$build/write_rules" "$work/data" "shape1:${ranges[0]}:125000" "shape10:${ranges[1]}:1250000" \
    "shape100:${ranges[2]}:12500000"
  $G "$build/pwengine" --config "$conf" detach lan0 >/dev/null
  declare -A good retr trtt prtt
  for _ in $(seq "$runs"); do
    for i in 0 1 2; do
      for impl in engine htb; do
        iperf_once server "${ranges[$i]}"
        if [ $impl = engine ]; then daemon_up; else htb_up "${rates[$i]}" "$port"; fi
        read -r g r t p < <(shaped_run "$port")
        if [ $impl = engine ]; then daemon_down; else htb_down; fi
        good[$impl$i]+="$g "
        retr[$impl$i]+="$r "
        trtt[$impl$i]+="$t "
        prtt[$impl$i]+="$p "
      done
    done
  done

  echo
  echo "Shaped TCP client -> server, ${shape_seconds}s (first second left out) x ${runs} runs interleaved (medians);"
  echo "pwengine rule vs tc HTB on wan0; $(nproc) cores, $(uname -r)"
  printf '%-6s | %9s %9s %7s | %7s %7s | %10s %10s | %9s %9s\n' rate "ours" "HTB" "ratio" "retr" "retr" \
    "TCP RTT" "TCP RTT" "ping ms" "ping ms"
  printf '%-6s | %9s %9s %7s | %7s %7s | %10s %10s | %9s %9s\n' Mbit/s "Mbit/s" "Mbit/s" "ours/HTB" "ours" "HTB" \
    "ours ms" "HTB ms" "ours" "HTB"
  for i in 0 1 2; do
    local ge gh
    ge=$(median <<<"${good[engine$i]}")
    gh=$(median <<<"${good[htb$i]}")
    printf '%-6s | %9s %9s %7s | %7s %7s | %10s %10s | %9s %9s\n' "${rates[$i]}" "$ge" "$gh" "$(ratio "$ge" "$gh")" \
      "$(median <<<"${retr[engine$i]}")" "$(median <<<"${retr[htb$i]}")" \
      "$(median <<<"${trtt[engine$i]}")" "$(median <<<"${trtt[htb$i]}")" \
      "$(median <<<"${prtt[engine$i]}")" "$(median <<<"${prtt[htb$i]}")"
  done
  echo "runs (ours | HTB):"
  for i in 0 1 2; do echo "  ${rates[$i]} Mbit/s: ${good[engine$i]}| ${good[htb$i]}"; done
}

for part in $parts; do
  case $part in
    driver) driver ;;
    shaping) shaping ;;
    *) echo "driver_lab: no part $part (driver, shaping)" >&2; exit 2 ;;
  esac
done
