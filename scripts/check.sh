#!/usr/bin/env bash
# Main job: install what the build needs, build, and run the status check once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF -DVELM_BENCHMARKS=OFF
cmake --build build --target velm-status
exec build/bin/velm-status --check
