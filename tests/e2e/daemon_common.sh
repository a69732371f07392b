# Sourced by the end-to-end scripts that run pwengine itself on the lab, after lab_common.sh: the
# gateway's lan0 attached, the engine's configuration file and data folder in the run's own folder,
# the daemon started in the foreground as systemd starts it, and rules added to it while it runs
# (the script sets `adder` to the add_rules program that sends them).
# shellcheck shell=bash
conf=$work/pwengine.conf
data=$work/data
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/err" ] && cat "$work/err" >&2
  exit 1
}
$G "$engine" --config "$conf" attach lan0 >/dev/null || fail "attach"

start() {  # the daemon in the gateway, until it says it runs; its pid in lab_pid
  : >"$work/out"
  $G "$engine" --config "$conf" --data-dir "$data" >"$work/out" 2>"$work/err" &
  lab_pid=$!
  # Generous: a sanitizer build starts slowly on a loaded machine.
  poll -p "$lab_pid" 60 grep -q running "$work/out" && return 0
  gone "$lab_pid" && fail "pwengine did not start"
  fail "pwengine did not say it is running"
}

stop() {  # SIGTERM, and exit code 0
  kill -TERM "$lab_pid"
  local rc=0
  wait "$lab_pid" || rc=$?
  lab_pid=
  [ "$rc" = 0 ] || fail "pwengine ended with $rc on SIGTERM"
}

add_rules() {  # add_rules NAME:PORTS:RATE...: through the command server on the port the daemon named
  local port
  port=$(sed -n 's/.*commands on port \([0-9]*\).*/\1/p' "$work/out")
  [ -n "$port" ] || fail "pwengine did not name its command port"
  # The gateway's own loopback: while the access password is empty, only this machine may log in.
  $G "$adder" "$port" "" "$@" || fail "adding the rules $*"
}

# goodput ADDRESS [IPERF3-ARGS...]: Mbit/s the receiver got from a 4 s transfer between the client and
# the one-off server on `port` at ADDRESS (iperf_once), after a first second left out; the whole
# report in $work/goodput.json.
goodput() {
  timeout 20 $C iperf3 -c "$1" -p "$port" -t 4 -O 1 -J --connect-timeout 3000 "${@:2}" >"$work/goodput.json" || return 1
  /usr/bin/python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' \
    "$work/goodput.json"
}

near_rate() {  # near_rate MBIT WHAT: MBIT is near a 10 Mbit/s rule's rate, or the test fails with each second's
  awk -v m="$1" 'BEGIN {exit !(m >= 7.5 && m <= 10.5)}' && return 0
  fail "$2 $1 Mbit/s is outside 7.5-10.5; $(/usr/bin/python3 -c 'import json,sys
d = json.load(open(sys.argv[1]))
print("each second (* left out):", " ".join("%.2f%s" % (i["sum"]["bits_per_second"] / 1e6, "*" if i["sum"].get("omitted") else "")
                                   for i in d["intervals"]), "Mbit/s; retransmits:", d["end"]["sum_sent"].get("retransmits", "-"))' \
    "$work/goodput.json")"
}
