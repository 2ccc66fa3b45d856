#!/usr/bin/env bash
# Runs window_launch_bench.py under a private X server and session bus, with
# HOME and the XDG folders in a temp dir (as the shell's window tests).
#   bench/app/run_window_launch_bench.sh QUORVEL BARE_WINDOW QUORVEL_CALL JOURNAL_DIR... [--rounds N]
# JOURNAL_DIR: benchmark journal folders, each measured in turn
# (bench_process_launch --keep DIR leaves DIR/encrypted-20000, DIR/plain-20000).
set -euo pipefail
quorvel=$(realpath "$1")
bare=$(realpath "$2")
call=$(realpath "$3")
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/runtime XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_DATA_HOME=$tmp/home/.local/share XDG_CACHE_HOME=$tmp/home/.cache NO_AT_BRIDGE=1 \
  XDG_DATA_DIRS=/usr/share XDG_CONFIG_DIRS=/etc/xdg
unset XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY DISPLAY QUORVEL_DEVTOOLS QUORVEL_AUTOMATION
exec timeout --kill-after=10 1800 xvfb-run -a -s "-screen 0 1280x900x24" \
  dbus-run-session -- /usr/bin/python3 "$(dirname "$0")/window_launch_bench.py" "$quorvel" "$bare" "$call" "$@"
