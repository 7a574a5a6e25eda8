#!/usr/bin/env bash
# Soak of the status window's refresh cycle: refreshes against a stand-in `tailscale`, driven
# in process (velm_window_soak, offscreen), sampling resident memory, open descriptors,
# threads and child processes every 100 checks, after the last one, and once more after the
# pool's idle threads have ended (35 s).
#
#     bench/window/soak.sh [build-dir=build] [refreshes=1000] [checks-in-flight=4]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
# Qt's notes about the offscreen platform are left out.
"$build/bin/velm_window_soak" "${2:-1000}" "${3:-4}" 35 2>&1 |
  grep -v -e '^QStandardPaths' -e 'This plugin does not support'
