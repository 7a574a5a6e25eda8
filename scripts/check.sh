#!/usr/bin/env bash
# Main job: install what the build needs, build, and run the status check once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVELM_SANITIZE= -DVELM_WINDOW=ON
cmake --build build --target velm-status
exec build/bin/velm-status --check
