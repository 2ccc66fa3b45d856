#!/usr/bin/env bash
# Runs window_file_add_bench.py under a private X server and session bus,
# with HOME and the XDG folders in a temp dir (as the shell's window tests).
#   bench/app/run_window_bench.sh QUORVEL [--rounds N] [--form file|array]
set -euo pipefail
quorvel=$(realpath "$1")
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/runtime" "$tmp/out"
chmod 700 "$tmp/runtime"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/runtime XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_DATA_HOME=$tmp/home/.local/share XDG_CACHE_HOME=$tmp/home/.cache NO_AT_BRIDGE=1 \
  XDG_DATA_DIRS=/usr/share XDG_CONFIG_DIRS=/etc/xdg
unset XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY DISPLAY QUORVEL_DEVTOOLS
exec timeout --kill-after=10 1800 xvfb-run -a -s "-screen 0 1280x900x24" \
  dbus-run-session -- /usr/bin/python3 "$(dirname "$0")/window_file_add_bench.py" "$quorvel" "$tmp/out" "$@"
