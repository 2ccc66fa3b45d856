#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what a desktop needs
# from it: the programs, a launcher that validates and takes quorvel:// links,
# the icon in the hicolor theme and metainfo that validates; then that the
# uninstall takes every file of it away again.
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for program in quorvel quorvel-cli logwarden; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program is missing"
done

launcher=$prefix/share/applications/app.quorvel.Quorvel.desktop
desktop-file-validate "$launcher" || fail "the launcher does not validate"
grep -qx "Exec=$prefix/bin/quorvel %u" "$launcher" || fail "the launcher does not start the installed program with its link"
grep -qx "MimeType=x-scheme-handler/quorvel;" "$launcher" || fail "the launcher does not take quorvel:// links"
grep -qx "StartupWMClass=app.quorvel.Quorvel" "$launcher" || fail "the launcher does not match the window"
grep -qx "Icon=app.quorvel.Quorvel" "$launcher" || fail "the launcher names no icon"
if grep -q "^NoDisplay=true" "$launcher"; then fail "the launcher is hidden"; fi

icons=$prefix/share/icons/hicolor
grep -q "<svg" "$icons/scalable/apps/app.quorvel.Quorvel.svg" || fail "no scalable icon"
# A PNG's header holds its width and height at bytes 16 to 23.
size=$(od -An -tx1 -j16 -N8 "$icons/128x128/apps/app.quorvel.Quorvel.png" | tr -d ' \n')
[[ $size == 0000008000000080 ]] || fail "the 128 px icon is $size"

appstreamcli validate --no-net "$prefix/share/metainfo/app.quorvel.Quorvel.metainfo.xml" >/dev/null ||
  fail "the metainfo does not validate"
# A file the install did not write stays.
touch "$prefix/bin/not-ours"
bash "$(dirname "$0")/../../scripts/uninstall.sh" "$build" "$prefix" >/dev/null
left=$(cd "$prefix" && find . \( -type f -o -type l \) ! -path ./bin/not-ours)
[[ -z $left ]] || fail "the uninstall left $left"
[[ -f $prefix/bin/not-ours ]] || fail "the uninstall removed a file the install did not write"
echo "install check: ok"
