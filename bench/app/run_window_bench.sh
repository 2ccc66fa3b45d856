#!/usr/bin/env bash
# Runs window_file_add_bench.py under a private X server and session bus,
# with HOME and the XDG folders in a temp dir (as the shell's window tests).
#   bench/app/run_window_bench.sh QUORVEL [--rounds N] [--form file|array]
set -euo pipefail
quorvel=$(realpath "$1")
shift
here=$(dirname "$0")
source "$here/../../tests/app/shell/private_session.sh"
mkdir -p "$tmp/out"
run_private 1800 /usr/bin/python3 "$here/window_file_add_bench.py" "$quorvel" "$tmp/out" "$@"
