#!/usr/bin/env bash
# The whole test suite: install dependencies, make (or reuse) the Debian 13 and unstable
# roots the desktop tests run newer compositors from, build with warnings as errors,
# run every test, then again under AddressSanitizer with UndefinedBehaviorSanitizer,
# the command runner's tests under ThreadSanitizer, and the fuzzers' seed corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
scripts/make-roots.sh trixie sid

jobs=$(nproc)

# Each build is a preset of CMakePresets.json: its folder, options, targets and test settings.
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

# The desktops of the newer releases ran above; under the sanitizers this machine's are enough
# (the asan test preset sets VELM_RELEASES=none, and the sanitizers' options).
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan

# The fuzzers, built with clang, each run once over its seed corpus in fuzz/corpus
# (no fuzzing here: see fuzz/README.md). Their tests live in the fuzz folder alone.
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
ctest --test-dir build-fuzz/fuzz --output-on-failure -L fuzz

# The Debian packages: a hardened Release build of its own (build-deb), lintian, and an
# install, run and purge in a throwaway view of this machine.
scripts/package-test.sh
