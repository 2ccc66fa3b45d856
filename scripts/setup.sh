#!/usr/bin/env bash
# Installs what the build needs on a Debian 12 machine: system packages that
# are missing (apt-get, as root) and the npm-sourced C sources (npm ci).
# With --packages, only the packages: run so as root, then build as yourself.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git mold
  libssl-dev zlib1g-dev libsodium-dev libzip-dev zipcmp zipmerge ziptool libbrotli-dev libicu-dev
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev libgtest-dev googletest
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libayatana-appindicator3-dev libkeybinder-3.0-dev libnotify-dev libsecret-1-dev librust-blake3-dev
  xvfb xauth imagemagick dbus-x11 gnome-keyring libsecret-tools python3-dbusmock xdotool xclip
  webkit2gtk-driver chromium fonts-liberation b3sum age python3-mnemonic python3-nacl openssl
  clang-14 libclang-rt-14-dev
  xdg-utils desktop-file-utils appstream
  unzip cmark
  tmux unzip
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    echo "setup: install them with 'sudo make packages', then build as yourself" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
[[ ${1:-} == --packages ]] && exit 0

# npm ci in every folder with a lock, only when the lock changed since.
for dir in third_party tests/node frontend; do
  [[ -f $dir/package-lock.json ]] || continue
  stamp=$dir/node_modules/.lock-stamp
  if [[ ! -f $stamp ]] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
