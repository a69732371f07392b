#!/usr/bin/env bash
# Throughput and idle round-trip time through the Linux packet driver, in the namespace lab
# (scripts/lab): iperf3 TCP from the client to the gateway over the attached lan0, through the
# driver alone (normal mode), through a bare relay reading and re-sending in tunnel mode (no
# engine), through the engine's packet thread with no rules and with 1,000
# rules, beside the direct veth pair (direct0) with the same offloads. Runs are interleaved and
# repeated; the table shows medians. Not a test: figures depend on the machine and its load.
#
#   bench/driver_lab.sh [BUILD_DIR]   (PW_BENCH_SECONDS per run, default 3; PW_BENCH_RUNS, default 3)
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
seconds=${PW_BENCH_SECONDS:-3}
runs=${PW_BENCH_RUNS:-3}
lab=$(cd "$(dirname "$0")/.." && pwd)/scripts/lab
[ "$(id -u)" = 0 ] || { echo "driver_lab: needs root (network namespaces)" >&2; exit 1; }

export PW_LAB=pwbench$$
C="ip netns exec $PW_LAB-client"
G="ip netns exec $PW_LAB-gw"
work=$(mktemp -d)
relay_pid=
cleanup() {
  [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
  "$lab" down
  rm -rf "$work"
}
trap cleanup EXIT
"$lab" up >/dev/null
$G "$build/pwengine" --config "$work/pwengine.conf" attach lan0 >/dev/null
$G iperf3 -s -D -p 5201 >/dev/null
sleep 0.5

start() {  # start PROGRAM ARGS...: a relay on lan0, until it says it is ready
  $G "$@" >"$work/relay.out" 2>&1 &
  relay_pid=$!
  for _ in $(seq 300); do
    grep -q ready "$work/relay.out" && return 0
    sleep 0.05
  done
  cat "$work/relay.out" >&2
  echo "driver_lab: $1 did not start" >&2
  exit 1
}
stop() {
  [ -n "$relay_pid" ] || return 0
  kill "$relay_pid"
  wait "$relay_pid" || true
  relay_pid=
}
tcp() {  # tcp ADDRESS: Mbit/s the gateway received
  timeout $((seconds + 20)) $C iperf3 -c "$1" -p 5201 -t "$seconds" -J --connect-timeout 3000 |
    /usr/bin/python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))'
}
rtt() {  # rtt ADDRESS: mean idle round trip in ms, 50 pings 20 ms apart
  $C ping -q -c 50 -i 0.02 -W 1 "$1" | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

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
    mbit[$config]+="$(tcp $address) "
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
