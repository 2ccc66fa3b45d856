# Sourced by the shell's window tests and the window benchmarks: HOME, the
# XDG folders and the runtime folder in a temp dir ($tmp, removed on exit),
# and nothing of the caller's desktop session. The caller then runs its
# script under `run_private SECONDS COMMAND...`: a private X server and
# session bus, ended after SECONDS; the temp dir goes when the caller ends.
tmp=$(mktemp -d)
# A helper process still writing its cache can make the first removal fail;
# the caller's exit status is kept either way.
trap 'rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp" 2>/dev/null; } || true' EXIT
mkdir -p "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/runtime XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_DATA_HOME=$tmp/home/.local/share XDG_CACHE_HOME=$tmp/home/.cache NO_AT_BRIDGE=1 \
  XDG_DATA_DIRS=/usr/share XDG_CONFIG_DIRS=/etc/xdg
unset XDG_CURRENT_DESKTOP HYPRLAND_INSTANCE_SIGNATURE DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY DISPLAY QUORVEL_DEVTOOLS QUORVEL_AUTOMATION

run_private() {
  local seconds=$1
  shift
  timeout --kill-after=10 "$seconds" xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$@"
}
