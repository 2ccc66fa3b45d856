#!/usr/bin/env bash
# Runs a desktop shell end-to-end script (shell_e2e.py unless one is named)
# under a private X server and a private session bus, with HOME and the XDG
# folders in a temp dir.
# Exit 77 (skipped) when no X server can start here.
set -euo pipefail
quorvel=$1
out_dir=$2
script=${3:-shell_e2e.py}
for tool in xvfb-run dbus-run-session WebKitWebDriver xdotool xclip; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
if ! timeout 20 xvfb-run -a -s "-screen 0 1280x900x24" true 2>/dev/null; then
  echo "SKIP: no X server can start here"
  exit 77
fi
source "$(dirname "$0")/private_session.sh"
run_private 300 /usr/bin/python3 "$(dirname "$0")/$script" "$quorvel" "$out_dir"
