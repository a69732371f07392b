# Sourced by the end-to-end scripts (through lab_common.sh where they run in the lab) and by the lab
# benchmark: every wait looks for its condition until a deadline, never for a fixed time, since a
# loaded machine (a build beside the tests) stretches every step. The lab's helpers take a
# namespace by its short name (client, gw or server) and need PW_LAB and the run's folder `work`.
# shellcheck shell=bash

# A script may define its own fail (with more to show) after sourcing this.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Microseconds since the epoch (whatever the locale's decimal point).
now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }

# poll [-p PID] SECONDS CONDITION...: true once CONDITION holds, false when it has not within SECONDS
# or (with -p) once the process PID has ended without it holding: a process that died ends the wait.
poll() {
  local pid=
  if [ "$1" = -p ]; then
    pid=$2
    shift 2
  fi
  local deadline=$(($(now_us) + $1 * 1000000))
  shift
  until "$@"; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      # One more look: it may have done what was waited for just before it ended.
      "$@"
      return
    fi
    [ "$(now_us)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

gone() { ! kill -0 "$1" 2>/dev/null; }  # gone PID

# in_lab NS COMMAND...: the command in the lab's namespace NS.
in_lab() { ip netns exec "$PW_LAB-$1" "${@:2}"; }

listening() {  # listening NS PORT: a TCP socket listens on PORT in the namespace
  # Not `ss | grep -q` under pipefail: grep leaving at the first match can kill ss with SIGPIPE.
  [ -n "$(in_lab "$1" ss -Hltn "sport = :$2")" ]
}

settled() {  # settled NS: no IPv6 address of the namespace is still tentative (duplicate detection)
  [ -z "$(in_lab "$1" ip -6 addr show tentative)" ]
}

# iperf_once NS FIRST-LAST: a one-off iperf3 server (one test, then it ends) in the namespace NS on
# the first port of the range that no server of this run has had yet, started and waited for until it
# listens; its port in `port`. No port serves twice: iperf3 closes its listening socket when a test
# ends (a lasting server listens anew on a socket of its own), so a client that follows another on
# the same port could find nothing listening, and a second server on it could fail to bind while the
# first one still holds it.
iperf_ports=" "
iperf_once() {
  local first=${2%-*} last=${2#*-} pid
  port=$first
  while [[ $iperf_ports == *" $port "* ]]; do port=$((port + 1)); done
  [ "$port" -le "$last" ] || fail "no port of $2 left for an iperf3 server"
  iperf_ports+="$port "
  ip netns exec "$PW_LAB-$1" iperf3 -s -1 -p "$port" >"$work/iperf3-$1-$port.log" 2>&1 &
  pid=$!
  # Not a job of the script's: the lab ends it, and the shell would report that.
  disown "$pid"
  poll -p "$pid" 30 listening "$1" "$port" ||
    { cat "$work/iperf3-$1-$port.log" >&2; fail "the iperf3 server on port $port in $1 did not listen"; }
}
