#!/usr/bin/env bash
# The engine program creates its database in the folder it is given, private to its owner,
# and opens it again on the next start.
set -euo pipefail
engine=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$engine" --version | grep -Eq '^pwengine [0-9]+\.[0-9]+\.[0-9]+'
"$engine" --data-dir "$work/data" | grep -q "database $work/data/Pacewell.DB at schema 10"
[ "$(stat -c %a "$work/data")" = 700 ] || { echo "data folder is not 0700"; exit 1; }
[ "$(stat -c %a "$work/data/Pacewell.DB")" = 600 ] || { echo "database is not 0600"; exit 1; }
PACEWELL_DATA_DIR="$work/data" "$engine" >/dev/null

mkdir -p "$work/bad"
echo "not a database" > "$work/bad/Pacewell.DB"
if "$engine" --data-dir "$work/bad" 2>"$work/err"; then echo "a damaged database was accepted"; exit 1; fi
grep -q "not a database" "$work/err"
if "$engine" --no-such-switch 2>/dev/null; then echo "an unknown switch was accepted"; exit 1; fi
echo ok
