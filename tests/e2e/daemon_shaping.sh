#!/usr/bin/env bash
# pwengine on the lab shapes a rule added through its command server: a TCP transfer from
# the client to the server, and one back, each get a goodput near the rule's 10 Mbit/s. A wide band
# around the rate: this checks that the daemon shapes, the benchmark measures how closely.
set -euo pipefail
engine=$1
adder=$2
lab_name="daemon shaping test"
lab_prefix=pwh
lab_tools=/usr/bin/python3
# shellcheck source=lab_common.sh
. "$(dirname "$0")/lab_common.sh"
# shellcheck source=daemon_common.sh
. "$(dirname "$0")/daemon_common.sh"
start
# 10 Mbit/s is 1,250,000 bytes a second each way; each transfer goes to a one-off server of its own
# on a port of the rule's range.
ports=5201-5299
add_rules "shaped:$ports:1250000"

for direction in upload download; do
  args=()
  [ "$direction" = download ] && args=(-R)
  iperf_once server "$ports"
  mbit=$(goodput 198.51.100.2 "${args[@]}") || fail "the $direction did not run"
  echo "-- $direction at a 10 Mbit/s rule: $mbit Mbit/s"
  near_rate "$mbit" "$direction goodput"
done
stop
echo "daemon shaping tests passed"
