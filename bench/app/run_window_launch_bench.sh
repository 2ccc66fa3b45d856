#!/usr/bin/env bash
# Runs window_launch_bench.py under a private X server and session bus, with
# HOME and the XDG folders in a temp dir (as the shell's window tests).
#   bench/app/run_window_launch_bench.sh QUORVEL BARE_WINDOW QUORVEL_CALL JOURNAL_DIR... [--rounds N] [--before OLD_QUORVEL]
# JOURNAL_DIR: benchmark journal folders, each measured in turn
# (bench_process_launch --keep DIR leaves DIR/encrypted-20000, DIR/plain-20000).
set -euo pipefail
quorvel=$(realpath "$1")
bare=$(realpath "$2")
call=$(realpath "$3")
shift 3
here=$(dirname "$0")
source "$here/../../tests/app/shell/private_session.sh"
run_private 1800 /usr/bin/python3 "$here/window_launch_bench.py" "$quorvel" "$bare" "$call" "$@"
