#!/usr/bin/env bash
# pwengine as systemd runs it, on the lab of network namespaces (scripts/lab) with the gateway's lan0
# attached and rules added through its command server once it runs: traffic of an unlimited rule is
# counted into HOUR_USAGE and DAY_USAGE, a blocked rule stops a TCP transfer, SIGTERM ends it with
# exit code 0 (after the last usage flush), and kill -9 during traffic leaves a sound database.
set -euo pipefail
engine=$1
adder=$2
lab_name="daemon lab test"
lab_prefix=pwd
lab_tools=sqlite3
# shellcheck source=lab_common.sh
. "$(dirname "$0")/lab_common.sh"
# shellcheck source=daemon_common.sh
. "$(dirname "$0")/daemon_common.sh"
# Each transfer goes to a one-off server of its own, on a port of its rule's range.
counted_ports=5201-5299
blocked_ports=5300-5399

echo "-- an unlimited rule counts, a blocked rule stops a transfer"
start
add_rules "counted:$counted_ports:unlimited" "blocked:$blocked_ports:blocked"
iperf_once server "$counted_ports"
$C timeout 20 iperf3 -c 198.51.100.2 -p "$port" -t 2 --connect-timeout 3000 >/dev/null || fail "the counted transfer did not pass"
iperf_once server "$blocked_ports"
if $C timeout 10 iperf3 -c 198.51.100.2 -p "$port" -t 2 --connect-timeout 2000 >/dev/null 2>&1; then
  fail "the blocked transfer passed"
fi
echo "-- SIGTERM: exit code 0, the usage stored"
stop
counted=$(sqlite3 "$data/Pacewell.DB" "SELECT COALESCE(SUM(H.RECV_BYTES + H.SEND_BYTES), 0) FROM HOUR_USAGE H
  JOIN STREAM S ON S.ID = H.STREAM_ID JOIN RULE R ON R.ID = S.RULE_ID WHERE R.NAME = 'counted'")
[ "$counted" -gt 1000000 ] || fail "HOUR_USAGE holds $counted bytes for the counted rule"
days=$(sqlite3 "$data/Pacewell.DB" "SELECT COALESCE(SUM(RECV_BYTES + SEND_BYTES), 0) FROM DAY_USAGE")
[ "$days" -ge "$counted" ] || fail "DAY_USAGE holds $days bytes, HOUR_USAGE $counted"
grep -q "Pacewell version .* stopped" "$work/err" || fail "no stop line"

echo "-- kill -9 during traffic leaves a sound database"
start
iperf_once server "$counted_ports"
# Longer than the test waits: the daemon is killed while the client still sends.
$C timeout 30 iperf3 -c 198.51.100.2 -p "$port" -t 20 -i 0.5 --forceflush --connect-timeout 3000 >"$work/transfer" 2>&1 &
client=$!
# Under way once the client has reported a first half second of it.
poll -p "$client" 30 grep -q " sec " "$work/transfer" || { cat "$work/transfer" >&2; fail "the transfer did not start"; }
kill -9 "$lab_pid"
wait "$lab_pid" 2>/dev/null || true
lab_pid=
kill "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
[ "$(sqlite3 "$data/Pacewell.DB" "PRAGMA integrity_check")" = ok ] || fail "integrity_check"
echo "daemon lab tests passed"
