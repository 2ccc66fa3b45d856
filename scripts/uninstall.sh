#!/usr/bin/env bash
# Removes what `make install PREFIX=…` put under PREFIX. The list is what an
# install of this build into PREFIX writes, found by installing it into a
# scratch folder first, so it holds whatever the last install was (a test's,
# another prefix's). Folders stay, as other programs share them; the journal
# is in the user's data folder and is never touched.
set -euo pipefail
build=$1
prefix=$2
[[ $prefix == /* ]] || prefix=$(cd "$prefix" 2>/dev/null && pwd) || { echo "uninstall: no folder $2" >&2; exit 1; }
[[ -d $build ]] || { echo "uninstall: no build in $build: the file list comes from it" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-uninstall.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

DESTDIR=$scratch cmake --install "$build" --prefix "$prefix" >/dev/null
removed=0
while IFS= read -r -d '' f; do
  target=${f#"$scratch"}
  if [[ -e $target || -L $target ]]; then
    rm -f -- "$target"
    echo "removed $target"
    removed=$((removed + 1))
  fi
done < <(find "$scratch" \( -type f -o -type l \) -print0)
echo "uninstall: $removed file(s) removed from $prefix"
