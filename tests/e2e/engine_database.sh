#!/usr/bin/env bash
# The engine program creates its database in the folder it is given, private to its owner,
# and opens it again on the next start.
set -euo pipefail
engine=$1
# shellcheck source=wait_common.sh
. "$(dirname "$0")/wait_common.sh"
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
# A configuration file of the test's own: the engine attaches nothing of this machine's.
export PACEWELL_CONF="$work/pwengine.conf"
# A command port of its own, so that another engine on this machine does not stop this one starting:
# one no socket of this machine has yet.
port=$((20000 + RANDOM % 20000))
while [ -n "$(ss -Htan "sport = :$port" 2>/dev/null)" ]; do port=$((20000 + RANDOM % 20000)); done
printf '[Parameters]\nCommandPort=%d\n' "$port" >"$PACEWELL_CONF"

# Runs the engine until it says it is running, then stops it with SIGTERM (or $STOP_SIGNAL) and wants exit code 0
# and the expected line. Without the rights to open the packet driver the start fails after the
# database was opened: that is accepted here (the daemon's own tests run as root).
run_daemon() {  # run_daemon EXPECTED-TEXT ARGS...
  local expected=$1
  shift
  "$@" >"$work/out" 2>"$work/err" &
  pid=$!
  if poll -p "$pid" 60 grep -q "running" "$work/out"; then
    kill -"${STOP_SIGNAL:-TERM}" "$pid"
    local rc=0
    wait "$pid" || rc=$?
    pid=
    [ "$rc" = 0 ] || { echo "pwengine ended with $rc on SIG${STOP_SIGNAL:-TERM}"; exit 1; }
    grep -q "$expected" "$work/out" || { echo "unexpected output: $(cat "$work/out")"; exit 1; }
  else
    gone "$pid" || { echo "pwengine did not say it is running: $(cat "$work/err")"; exit 1; }
    wait "$pid" || true
    pid=
    grep -q "Error loading network driver" "$work/err" || { echo "pwengine did not start: $(cat "$work/err")"; exit 1; }
  fi
}

"$engine" --version | grep -Eq '^pwengine [0-9]+\.[0-9]+\.[0-9]+'
run_daemon "database $work/data/Pacewell.DB at schema 10" "$engine" --data-dir "$work/data"
[ "$(stat -c %a "$work/data")" = 700 ] || { echo "data folder is not 0700"; exit 1; }
[ "$(stat -c %a "$work/data/Pacewell.DB")" = 600 ] || { echo "database is not 0600"; exit 1; }
STOP_SIGNAL=INT run_daemon "database $work/data/Pacewell.DB at schema 10" env PACEWELL_DATA_DIR="$work/data" "$engine"

mkdir -p "$work/bad"
echo "not a database" > "$work/bad/Pacewell.DB"
if "$engine" --data-dir "$work/bad" 2>"$work/err"; then echo "a damaged database was accepted"; exit 1; fi
grep -q "not a database" "$work/err"
if "$engine" --no-such-switch 2>/dev/null; then echo "an unknown switch was accepted"; exit 1; fi

# An empty data folder is an error, not the default folder (nor the one in the environment).
mkdir -p "$work/env"
refuse_empty() {
  if PACEWELL_DATA_DIR="$work/env" "$engine" "$@" 2>"$work/err" >/dev/null; then echo "pwengine accepted $*"; exit 1; fi
  grep -q -- "--data-dir needs a folder" "$work/err"
  [ -z "$(ls -A "$work/env")" ] || { echo "pwengine $* created a database"; exit 1; }
}
refuse_empty --data-dir=
refuse_empty --data-dir ""
refuse_empty --data-dir

# A file the engine cannot use is refused and left byte for byte as it was, its mode included.
refuse() {  # refuse NAME EXPECTED-TEXT: the copy in $work/$1 has been spoiled by the caller
  chmod 644 "$work/$1/Pacewell.DB"
  cp -p "$work/$1/Pacewell.DB" "$work/$1.before"
  if "$engine" --data-dir "$work/$1" 2>"$work/err" >/dev/null; then echo "pwengine accepted $1"; exit 1; fi
  grep -q "$2" "$work/err" || { echo "$1: unexpected message: $(cat "$work/err")"; exit 1; }
  cmp -s "$work/$1/Pacewell.DB" "$work/$1.before" || { echo "$1: the refused file was changed"; exit 1; }
  [ "$(stat -c %a "$work/$1/Pacewell.DB")" = 644 ] || { echo "$1: the refused file's mode was changed"; exit 1; }
}
for name in damaged newer; do mkdir "$work/$name"; cp "$work/data/Pacewell.DB" "$work/$name/"; done
# The second page (the event table's, the first table the engine creates) overwritten: the file
# still opens, only a check of its pages tells.
head -c 4096 /dev/zero | tr '\0' '\377' | dd of="$work/damaged/Pacewell.DB" bs=4096 seek=1 conv=notrunc status=none
refuse damaged "malformed"
# The schema number (user_version, bytes 60-63 of the header) of a newer engine.
printf '\x00\x00\x00\x0b' | dd of="$work/newer/Pacewell.DB" bs=1 seek=60 conv=notrunc status=none
refuse newer "schema version 11, newer than this engine's 10"
echo ok
