# Sourced by the window benchmarks: HOME, the XDG folders and the runtime
# folder in a temp dir ($tmp, removed on exit), and nothing of the caller's
# desktop session, as in the shell's window tests. The caller then runs its
# script under `run_private`: a private X server and session bus.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/runtime XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_DATA_HOME=$tmp/home/.local/share XDG_CACHE_HOME=$tmp/home/.cache NO_AT_BRIDGE=1 \
  XDG_DATA_DIRS=/usr/share XDG_CONFIG_DIRS=/etc/xdg
unset XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY DISPLAY QUORVEL_DEVTOOLS QUORVEL_AUTOMATION

run_private() {
  exec timeout --kill-after=10 1800 xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$@"
}
