#!/usr/bin/env bash
# Builds the Debian packages velm-status and velm-gui-helper into build-deb/packages/:
# a Release build under the prefix /usr with Debian's hardened build flags, packed by CPack.
# The build folder is kept, so a second run rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --package

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The archives' time stamps: the last commit's, so packing the same tree twice gives the same bytes.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]] && commit_time=$(git log -1 --format=%ct 2>/dev/null); then
  export SOURCE_DATE_EPOCH=$commit_time
fi
flag() { dpkg-buildflags --get "$1"; }
# CMake has no CPPFLAGS: the preprocessor flags (_FORTIFY_SOURCE) go with the compiler's.
cflags="$(flag CFLAGS) $(flag CPPFLAGS)"
cxxflags="$(flag CXXFLAGS) $(flag CPPFLAGS)"
ldflags="$(flag LDFLAGS)"

cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  -DBUILD_TESTING=OFF -DVELM_BENCHMARKS=OFF -DVELM_WINDOW=ON -DVELM_SANITIZE= -DVELM_WERROR=OFF
cmake --build build-deb -j "$(nproc)"
rm -rf build-deb/packages
cpack --config build-deb/CPackConfig.cmake -B build-deb/packages
rm -rf build-deb/packages/_CPack_Packages
ls build-deb/packages/*.deb
