#!/usr/bin/env bash
# Makes the Debian roots the tests run newer desktops from, with mmdebstrap from
# deb.debian.org, into a cache outside the repository:
#   $VELM_ROOTS (default /var/cache/velm-roots)/<name>-<hash of release and packages>
# and points <name> there (a symlink the tests follow). A root is made once and reused
# while its package list is unchanged; an older one of the same name is removed.
#
#   scripts/make-roots.sh [NAME...]     default: trixie sid
#
# Names: trixie and sid (Debian 13 and unstable) hold the desktops; trixie-build holds
# what building, checking and installing the Debian 13 packages needs.
# Needs root (mmdebstrap's root mode) and the network; prints one line per root.
set -euo pipefail

cache=${VELM_ROOTS:-/var/cache/velm-roots}

# The roots' package lists (root_desktop_pkgs, root_build_pkgs) are in scripts/packages.sh,
# beside this machine's.
source "$(dirname "$0")/packages.sh"

release_of() {
  case $1 in
    trixie | trixie-build) echo trixie ;;
    sid) echo sid ;;
    *) echo "unknown root: $1 (trixie, sid, trixie-build)" >&2; return 1 ;;
  esac
}
packages_of() {
  case $1 in
    *-build) echo "${root_build_pkgs[*]}" ;;
    *) echo "${root_desktop_pkgs[*]}" ;;
  esac
}

make_root() {
  local name=$1 release packages hash dir tmp start
  release=$(release_of "$name")
  packages=$(packages_of "$name")
  # The script's mmdebstrap options are part of what the root is.
  hash=$(printf '%s\n' "$release" "$packages" "v1" | sha256sum | cut -c1-12)
  dir=$cache/$name-$hash
  if [[ ! -e $dir/.complete ]]; then
    start=$SECONDS
    tmp=$cache/.making-$name-$hash
    rm -rf "$tmp"
    # unstable's Release file may be past its Valid-Until between two pushes of the archive.
    if ! mmdebstrap --quiet --variant=apt --mode=root \
      --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='APT::Install-Recommends "false"' \
      --include="${packages// /,}" "$release" "$tmp" http://deb.debian.org/debian \
      >"$cache/.making-$name.log" 2>&1; then
      tail -n 30 "$cache/.making-$name.log" >&2
      rm -rf "$tmp"
      echo "make-roots: $name could not be made (log: $cache/.making-$name.log)" >&2
      return 1
    fi
    touch "$tmp/.complete"
    mv "$tmp" "$dir"
    echo "made $dir in $((SECONDS - start)) s ($(du -sh "$dir" | cut -f1))"
  else
    echo "reused $dir"
  fi
  ln -sfn "$(basename "$dir")" "$cache/$name.new"
  mv -T "$cache/$name.new" "$cache/$name"
  # Older roots of this name are no longer pointed at.
  local old
  for old in "$cache/$name"-*; do
    [[ $old != "$dir" && -e $old/.complete && $(basename "$old") =~ ^$name-[0-9a-f]{12}$ ]] && rm -rf "$old"
  done
  return 0
}

if [[ $(id -u) -ne 0 ]]; then
  echo "make-roots: needs root (mmdebstrap's root mode)" >&2
  exit 1
fi
if ! command -v mmdebstrap >/dev/null; then
  echo "make-roots: mmdebstrap is not installed (scripts/install-deps.sh --test)" >&2
  exit 1
fi
mkdir -p "$cache"
# One maker at a time: two test runs must not make the same root side by side.
exec 9>"$cache/.lock"
flock 9
names=("$@")
if ((${#names[@]} == 0)); then names=(trixie sid); fi
fail=0
for name in "${names[@]}"; do make_root "$name" || fail=1; done
exit "$fail"
