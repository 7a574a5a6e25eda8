#!/usr/bin/env bash
# Main job: install what the build needs, build, and run the status check once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The check preset (CMakePresets.json): build/, no sanitizer, the window.
cmake --preset check
cmake --build --preset check
exec build/bin/velm-status --check
