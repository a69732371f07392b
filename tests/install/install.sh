#!/bin/sh
# cmake --install into a scratch prefix puts each file where a Linux desktop and the console expect
# it: both programs, the desktop entry and its icon, the documentation with the help page.
#   install.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail=0
for f in bin/pwengine bin/pwconsole share/applications/pacewell-console.desktop \
         share/icons/hicolor/scalable/apps/pacewell-console.svg share/doc/Pacewell/README.md \
         share/doc/Pacewell/index.html; do
  if [ ! -e "$prefix/$f" ]; then echo "missing: $f"; fail=1; fi
done
[ -x "$prefix/bin/pwconsole" ] || { echo "pwconsole is not executable"; fail=1; }
grep -q '^Exec=pwconsole$' "$prefix/share/applications/pacewell-console.desktop" || { echo "desktop entry: Exec"; fail=1; }
grep -q '^Icon=pacewell-console$' "$prefix/share/applications/pacewell-console.desktop" || { echo "desktop entry: Icon"; fail=1; }
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$prefix/share/applications/pacewell-console.desktop" || fail=1
fi
grep -q 'Quick start' "$prefix/share/doc/Pacewell/index.html" || { echo "help page lacks the README's text"; fail=1; }
exit $fail
