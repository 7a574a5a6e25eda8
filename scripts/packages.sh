# The Debian packages the scripts install, in one place. Sourced (not run) by
# scripts/install-deps.sh, for this machine, and scripts/make-roots.sh, for the roots of the
# newer releases. Only arrays are set here.
#
# make-roots.sh names a root after a hash of its package list, in the order given, so a
# changed list (or order) makes a new root; an unchanged one keeps its root.

# Building the programs: the tools, then the libraries and protocol files (cmake/dependencies.cmake
# looks them up).
build_tool_pkgs=(cmake ninja-build g++ pkg-config)
build_library_pkgs=(
  nlohmann-json3-dev qt6-base-dev
  libxcb1-dev libxcb-xtest0-dev libxcb-shm0-dev libxcb-randr0-dev libpng-dev libdeflate-dev libutf8proc-dev
  libsystemd-dev libpipewire-0.3-dev libwayland-dev plasma-wayland-protocols wayland-protocols
  libxkbcommon-dev
)
# Building the tests and benchmarks.
build_test_pkgs=(googletest libgtest-dev libgmock-dev libbenchmark-dev)

# Packing and checking the Debian packages: CPack's DEB generator (dpkg-shlibdeps, file),
# lintian, gzip for the manual pages; and qt6-wayland, which velm-status depends on, so the
# package test can install it.
package_pkgs=(dpkg-dev file gzip lintian qt6-wayland)

# What the tests run on this machine. mmdebstrap makes the roots.
test_pkgs=(
  xvfb xauth x11-utils x11-xserver-utils xclip xterm xdotool scrot imagemagick
  bubblewrap iproute2 procps strace fonts-wqy-microhei python3
  clang libclang-rt-14-dev
  mutter pipewire pipewire-bin wireplumber dbus dbus-user-session kwin-wayland sway foot grim
  wl-clipboard wayland-utils mmdebstrap wtype
  gnome-shell plasma-workspace plasma-desktop qtwayland5 copyq
)

# This machine: the build (tests and benchmarks included, as the default configuration builds
# them), with --package what building and checking the packages needs, with --test everything
# the tests need (the package test included). mmdebstrap makes the Debian 13 root the
# Debian 13 packages are built and checked in.
host_build_pkgs=("${build_tool_pkgs[@]}" "${build_library_pkgs[@]}" "${build_test_pkgs[@]}")
host_package_pkgs=("${package_pkgs[@]}" mmdebstrap)
host_test_pkgs=("${test_pkgs[@]}" "${host_package_pkgs[@]}")

# The roots trixie and sid: compositors, their session services, the clients the tests drive
# them with, a CJK font, and Xvfb with a terminal for the X11 rows; the whole shells (GNOME
# Shell, and Plasma's, which needs plasma-desktop for its desktop) and a clipboard history.
# Everything without recommends: KWin's pull in all of Plasma.
root_desktop_pkgs=(
  mutter kwin-wayland sway pipewire pipewire-bin wireplumber dbus dbus-user-session
  xwayland foot wl-clipboard fonts-wqy-microhei libgl1-mesa-dri
  xvfb xauth x11-xserver-utils xterm xkb-data util-linux
  gnome-shell plasma-workspace plasma-desktop copyq xclip procps
)
# The root trixie-build: the programs' build (without the tests'), git, packing and checking
# the packages, and python3 for the package test's checks.
root_build_pkgs=("${build_tool_pkgs[@]}" git "${build_library_pkgs[@]}" "${package_pkgs[@]}" python3)
