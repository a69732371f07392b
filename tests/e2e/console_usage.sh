#!/usr/bin/env bash
# The console's logic against pwengine on the lab: a rule limiting TCP to 10 Mbit/s, added through the
# console's rule commands, holds an upload from the client to that rate, and afterwards the console
# sees the transfer in the rule's live counters and in the usage report's total for the rule.
set -euo pipefail
engine=$1
console=$2
lab_name="console usage test"
lab_prefix=pwk
lab_tools=/usr/bin/python3
# shellcheck source=lab_common.sh
. "$(dirname "$0")/lab_common.sh"
# shellcheck source=daemon_common.sh
. "$(dirname "$0")/daemon_common.sh"
start
cmdport=$(sed -n 's/.*commands on port \([0-9]*\).*/\1/p' "$work/out")
[ -n "$cmdport" ] || fail "pwengine did not name its command port"
# 10 Mbit/s is 1,250,000 bytes a second each way.
ports=5201-5299
$G "$console" "$cmdport" add limited "$ports" 1250000 || fail "the console did not add the rule"

iperf_once server "$ports"
mbit=$(goodput 198.51.100.2) || fail "the upload did not run"
echo "-- upload at a 10 Mbit/s rule added by the console: $mbit Mbit/s"
near_rate "$mbit" "upload goodput"

# A 4 s upload near the rate moves well over 3 MB through the rule.
read -r _ live _ report < <($G "$console" "$cmdport" usage limited) || fail "the console read no usage"
echo "-- the console sees: live counters $live bytes, usage report $report bytes"
[ "$live" -gt 3000000 ] || fail "the live counters show $live bytes"
[ "$report" -gt 3000000 ] || fail "the usage report shows $report bytes"
stop
echo "console usage tests passed"
