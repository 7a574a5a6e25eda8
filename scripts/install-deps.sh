#!/usr/bin/env bash
# Installs the Debian packages the build needs; with --package, also what building and
# checking the Debian packages needs; with --test, everything the tests need (the package
# test included).
# Runs apt-get only when something is missing. The lists are in scripts/packages.sh.
set -euo pipefail
source "$(dirname "$0")/packages.sh"

pkgs=("${host_build_pkgs[@]}")
case "${1:-}" in
  --package) pkgs+=("${host_package_pkgs[@]}") ;;
  --test) pkgs+=("${host_test_pkgs[@]}") ;;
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
