#!/usr/bin/env bash
# Installs the Debian packages the build needs; with --package, also what building and
# checking the Debian packages needs; with --test, everything the tests need (the package
# test included).
# Runs apt-get only when something is missing.
set -euo pipefail

build_pkgs=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev qt6-base-dev
  libxcb1-dev libxcb-xtest0-dev libxcb-shm0-dev libxcb-randr0-dev libpng-dev libutf8proc-dev
  libsystemd-dev libpipewire-0.3-dev libwayland-dev plasma-wayland-protocols wayland-protocols
  libxkbcommon-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
test_pkgs=(
  xvfb xauth x11-utils x11-xserver-utils xclip xterm xdotool scrot imagemagick
  bubblewrap iproute2 procps strace fonts-wqy-microhei python3
  clang libclang-rt-14-dev
  mutter pipewire pipewire-bin wireplumber dbus dbus-user-session kwin-wayland sway foot grim
  wl-clipboard wayland-utils mmdebstrap wtype
)
# CPack's DEB generator (dpkg-shlibdeps, file), lintian, gzip for the manual pages; and
# qt6-wayland, which velm-status depends on, so the package test can install it.
# mmdebstrap makes the Debian 13 root the Debian 13 packages are built and checked in.
package_pkgs=(dpkg-dev file gzip lintian qt6-wayland mmdebstrap)

pkgs=("${build_pkgs[@]}")
case "${1:-}" in
  --package) pkgs+=("${package_pkgs[@]}") ;;
  --test) pkgs+=("${test_pkgs[@]}" "${package_pkgs[@]}") ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
