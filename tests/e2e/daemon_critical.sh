#!/usr/bin/env bash
# A critical event ends pwengine with exit code 31, so that systemd restarts it: the database file
# made unreadable underneath the running daemon (another program writes over its header) fails the
# one-second job that looks for changes by other programs, and that failure ends the daemon.
#
# Then the same under a real systemd, when this machine has none of its own running the services:
# a private service manager (a user instance in a mount namespace and a cgroup of the test's own)
# runs the daemon as a Type=notify unit with Restart=on-failure. The daemon tells it READY and, on
# SIGTERM, STOPPING; after exit code 31 the manager restarts it. Where no such manager can be made,
# that part says so and is left out.
set -euo pipefail
engine=$(realpath "$1")  # the unit needs a whole path
lab_name="daemon critical-event test"
lab_prefix=pwc
lab_tools=""
# shellcheck source=lab_common.sh
. "$(dirname "$0")/lab_common.sh"
# shellcheck source=daemon_common.sh
. "$(dirname "$0")/daemon_common.sh"

spoil_database() {  # zeros over the header, as a program that knows nothing of SQLite would write
  dd if=/dev/zero of="$data/Pacewell.DB" bs=100 count=1 conv=notrunc status=none
}
wait_gone() { poll 10 gone "$1"; }  # wait_gone PID: true once the process is gone, within 10 s

# A copy of the database taken while no daemon has it open, to put back after each spoiling.
start
stop
cp "$data/Pacewell.DB" "$work/sound.DB"

echo "-- the database spoilt underneath: exit code 31"
start
spoil_database
wait_gone "$lab_pid" || fail "pwengine runs on with its database spoilt"
rc=0
wait "$lab_pid" || rc=$?
lab_pid=
[ "$rc" = 31 ] || fail "pwengine ended with $rc, not 31"
grep -q "Critical: Unexpected exception in TCoreMain: file is not a database" "$work/err" || fail "no critical line"
cp "$work/sound.DB" "$data/Pacewell.DB"

# ---- under a private systemd ----
sd=$work/systemd
sd_pid=
sd_cgroups=()
sd_cleanup() {
  if [ -n "$sd_pid" ]; then
    # The manager stops its units, then ends.
    kill -TERM "$sd_pid" 2>/dev/null || true
    wait_gone "$sd_pid" || kill -9 "$sd_pid" 2>/dev/null || true
  fi
  local cg
  for cg in "${sd_cgroups[@]}"; do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
  lab_cleanup
}
trap sd_cleanup EXIT
sd_skip() {
  echo "-- systemd part left out: $*"
  echo "daemon critical-event tests passed"
  exit 0
}
sdctl() { timeout 30 nsenter -t "$sd_pid" -m env XDG_RUNTIME_DIR="$sd" systemctl --user "$@"; }
sdshow() { sdctl show -p "$1" --value pwtest.service; }
in_state() { [ "$(sdshow ActiveState)" = "$1" ]; }
wait_state() {  # wait_state STATE: the unit's ActiveState within 10 s
  poll 10 in_state "$1" || fail "pwtest.service is $(sdshow ActiveState), not $1"
}

# The machine's own systemd, where it runs, is not the tests' to use.
[ ! -d /run/systemd/system ] || sd_skip "this machine's own systemd runs its services"
for tool in /lib/systemd/systemd systemctl unshare nsenter script; do
  command -v "$tool" >/dev/null || sd_skip "$tool is not installed"
done
for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
  mountpoint -q "$h" && sd_cgroups+=("$h/pwtest$$")
done
[ ${#sd_cgroups[@]} -gt 0 ] || sd_skip "no cgroup hierarchy of the kind a private manager runs in"
mkdir -p "$sd/config/systemd/user" "${sd_cgroups[@]}" || sd_skip "no cgroup of the test's own can be made"
printf '[Unit]\nDescription=Nothing but the tested unit\n' >"$sd/config/systemd/user/pwidle.target"
# The service settings the engine's own unit has that matter here; the daemon in the gateway. A
# start waits until the database is sound, so that a restart does not race the test putting the
# sound copy back.
cat >"$sd/sound.sh" <<SOUND
until [ "\$(head -c 15 "$data/Pacewell.DB")" = "SQLite format 3" ]; do sleep 0.1; done
SOUND
cat >"$sd/config/systemd/user/pwtest.service" <<UNIT
[Service]
Type=notify
NotifyAccess=main
ExecStartPre=/bin/sh $sd/sound.sh
ExecStart=$(command -v ip) netns exec $PW_LAB-gw $engine --config $conf --data-dir $data
Restart=on-failure
RestartSec=2
StandardOutput=append:$work/out
StandardError=append:$work/err
UNIT
# Inside its own mount namespace the manager believes systemd booted the machine, and its console
# (where it logs) is a terminal whose output lands in a file.
cat >"$sd/inner.sh" <<INNER
for cg in ${sd_cgroups[*]}; do echo \$\$ >"\$cg/cgroup.procs"; done
mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system
mount --bind "\$(tty)" /dev/console
echo \$\$ >"$sd/pid"
XDG_RUNTIME_DIR="$sd" XDG_CONFIG_HOME="$sd/config" exec /lib/systemd/systemd --user --unit=pwidle.target \
  --log-target=console --log-level=debug --log-color=no
INNER
unshare -m --propagation slave script -qfec "sh $sd/inner.sh" "$sd/log" >/dev/null 2>&1 </dev/null &
sd_up() { [ -s "$sd/pid" ] && sd_pid=$(cat "$sd/pid") && sdctl list-units >/dev/null 2>&1; }
poll -p $! 30 sd_up || sd_skip "a private systemd did not come up"

notified() { grep -a "pwtest.service: Got notification message from PID $1 ($2)" "$sd/log" >/dev/null; }

echo "-- under systemd: READY once running, STOPPING on SIGTERM"
: >"$work/err"
sdctl start pwtest.service || fail "systemd could not start pwtest.service"
main=$(sdshow MainPID)
[ "$(sdshow ActiveState)" = active ] || fail "pwtest.service is $(sdshow ActiveState) after its start"
notified "$main" READY=1 || fail "systemd got no READY=1 from $main"
kill -TERM "$main"
wait_state inactive
notified "$main" STOPPING=1 || fail "systemd got no STOPPING=1 from $main"
[ "$(sdshow Result)" = success ] || fail "pwtest.service ended with $(sdshow Result) on SIGTERM"

echo "-- under systemd: exit code 31 restarts the daemon"
sdctl start pwtest.service || fail "systemd could not start pwtest.service again"
main=$(sdshow MainPID)
spoil_database
wait_gone "$main" || fail "pwengine runs on under systemd with its database spoilt"
# The restart waits until the sound file is back, put in place whole.
cp "$work/sound.DB" "$data/sound.DB"
mv "$data/sound.DB" "$data/Pacewell.DB"
[ "$(sdshow ExecMainStatus)" = 31 ] || fail "pwengine ended with $(sdshow ExecMainStatus) under systemd, not 31"
wait_state active
[ "$(sdshow NRestarts)" = 1 ] || fail "systemd restarted pwtest.service $(sdshow NRestarts) times, not once"
[ "$(sdshow MainPID)" != "$main" ] || fail "the restarted daemon has the old pid"
sdctl stop pwtest.service
[ "$(sdshow Result)" = success ] || fail "the restarted daemon ended with $(sdshow Result)"
echo "daemon critical-event tests passed"
