#!/usr/bin/env bash
# Builds the Debian packages velm-status and velm-gui-helper for each release, each set
# against its own release's libraries:
#   build-deb/packages/debian12/   built here (Debian 12), in build-deb/debian12
#   build-deb/packages/debian13/   built in a Debian 13 root with its own build dependencies
#                                  (scripts/make-roots.sh trixie-build), in build-deb/debian13
# Each is a Release build under the prefix /usr with that release's hardened build flags,
# packed by CPack; the revision ends in ~deb12 or ~deb13, so a newer release's set sorts
# higher. The build folders are kept, so a second run rebuilds only what changed.
#   scripts/package.sh [debian12|debian13]...     default: both
set -euo pipefail
cd "$(dirname "$0")/.."

# One set, built with the tools of the system this runs on. Its presets (CMakePresets.json,
# named after the set) hold the build folder build-deb/<set>, the options, the revision suffix
# and the folder of the packages; only the release's build flags are added here.
build_set() {
  local set=$1 out=build-deb/packages/$1
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  flag() { dpkg-buildflags --get "$1"; }
  # CMake has no CPPFLAGS: the preprocessor flags (_FORTIFY_SOURCE) go with the compiler's.
  local cflags cxxflags ldflags
  cflags="$(flag CFLAGS) $(flag CPPFLAGS)"
  cxxflags="$(flag CXXFLAGS) $(flag CPPFLAGS)"
  ldflags="$(flag LDFLAGS)"
  cmake --preset "$set" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$ldflags"
  cmake --build --preset "$set" -j "$(nproc)"
  rm -rf "$out"
  cpack --preset "$set"
  rm -rf "$out/_CPack_Packages"
  ls "$out"/*.deb
}

if [[ ${1:-} == --build-set ]]; then
  shift
  build_set "$@"
  exit
fi

# The archives' time stamps: the last commit's, so packing the same tree twice gives the same bytes.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]] && commit_time=$(git log -1 --format=%ct 2>/dev/null); then
  export SOURCE_DATE_EPOCH=$commit_time
fi
sets=("$@")
if ((${#sets[@]} == 0)); then sets=(debian12 debian13); fi
for set in "${sets[@]}"; do
  case $set in
    debian12)
      scripts/install-deps.sh --package
      build_set debian12
      ;;
    debian13)
      scripts/install-deps.sh --package
      scripts/make-roots.sh trixie-build
      root=$(readlink -f "${VELM_ROOTS:-/var/cache/velm-roots}/trixie-build")
      # The view shows this tree at its own path (where the build folder is) and a private
      # /tmp; nothing is installed into the root.
      bwrap --bind "$root" / --tmpfs /tmp --bind "$PWD" "$PWD" --dev-bind /dev /dev --proc /proc \
        --unshare-net --chdir "$PWD" --die-with-parent \
        --setenv SOURCE_DATE_EPOCH "${SOURCE_DATE_EPOCH:-0}" --setenv PATH /usr/bin:/bin:/usr/sbin:/sbin \
        -- scripts/package.sh --build-set debian13
      ;;
    *) echo "package.sh: unknown set $set (debian12, debian13)" >&2; exit 2 ;;
  esac
done
