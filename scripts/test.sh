#!/usr/bin/env bash
# Builds the project twice (a normal build, and an AddressSanitizer + UndefinedBehaviorSanitizer
# build with the libFuzzer targets) and runs every test of both. Run as root: the end-to-end
# tests build a simulated appliance with namespaces and loop devices.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORVA_SANITIZE=ON -DORVA_FUZZ=ON -DORVA_BENCH=OFF
cmake --build build-san -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san --output-on-failure -j"$jobs" --timeout 900
echo "test.sh: all tests passed in both builds"
