# Sourced by the end-to-end scripts that run in the lab of network namespaces (scripts/lab): skips
# (exit 77) where the machine cannot host the lab, brings the lab up under a name of the run's own,
# and takes it down again however the script ends. The script sets `lab_name` (what it tests, for
# the skip line), `lab_prefix` and `lab_tools` before sourcing, and keeps the process it must kill
# at the end in `lab_pid`. The waits and the servers the scripts need come from wait_common.sh.
# shellcheck shell=bash
lab=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/lab
# shellcheck source=wait_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/wait_common.sh"

skip() {
  echo "$lab_name skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "it needs root for network namespaces"
for tool in ip nft ethtool iperf3 $lab_tools; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps)"
done
probe=pwprobe$$
ip netns add "$probe" 2>/dev/null || skip "this machine does not allow network namespaces"
ip netns del "$probe"

export PW_LAB=$lab_prefix$$
C="ip netns exec $PW_LAB-client"
G="ip netns exec $PW_LAB-gw"
S="ip netns exec $PW_LAB-server"
work=$(mktemp -d)
lab_pid=
lab_cleanup() {
  [ -z "$lab_pid" ] || kill -9 "$lab_pid" 2>/dev/null || true
  "$lab" down
  rm -rf "$work"
}
trap lab_cleanup EXIT
"$lab" up >/dev/null
