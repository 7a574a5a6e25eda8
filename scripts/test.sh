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

cmake -S . -B build -G Ninja -DVELM_WERROR=ON -DBUILD_TESTING=ON -DVELM_BENCHMARKS=ON -DVELM_WINDOW=ON -DVELM_SANITIZE=
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DVELM_WERROR=ON -DVELM_SANITIZE=address -DBUILD_TESTING=ON -DVELM_BENCHMARKS=OFF -DVELM_WINDOW=ON
cmake --build build-asan -j "$jobs"
# The desktops of the newer releases ran above; under the sanitizers this machine's are enough.
VELM_RELEASES=none ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DVELM_WERROR=ON -DVELM_SANITIZE=thread -DBUILD_TESTING=ON -DVELM_BENCHMARKS=OFF -DVELM_WINDOW=OFF
cmake --build build-tsan -j "$jobs" --target velm_probe_tests
ctest --test-dir build-tsan --output-on-failure -L tsan

# The fuzzers, built with clang, each run once over its seed corpus in fuzz/corpus
# (no fuzzing here: see fuzz/README.md).
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELM_FUZZ=ON \
  -DVELM_WERROR=ON -DVELM_SANITIZE=address -DBUILD_TESTING=OFF -DVELM_BENCHMARKS=OFF -DVELM_WINDOW=OFF
cmake --build build-fuzz -j "$jobs" --target velm_fuzzers
ctest --test-dir build-fuzz/fuzz --output-on-failure -L fuzz

# The Debian packages: a hardened Release build of its own (build-deb), lintian, and an
# install, run and purge in a throwaway view of this machine.
scripts/package-test.sh
