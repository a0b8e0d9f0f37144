#!/usr/bin/env bash
# Builds the project twice, warnings as errors (a Release build with GCC, and an AddressSanitizer
# + UndefinedBehaviorSanitizer build with clang and the libFuzzer targets), and runs every test
# of both. Run as root: the end-to-end tests build a simulated appliance with namespaces and
# loop devices.
set -euo pipefail
cd "$(dirname "$0")/.."
# Tests of the program's fixed paths cover /tmp with a private tmpfs, under which a tree in
# /tmp would vanish. Such a tree is tested through a bind mount outside /tmp, in a private
# mount namespace that ends with this script.
case "$(pwd -P)/" in
  /tmp/*)
    if [ -z "${ORVA_TREE_OUTSIDE_TMP:-}" ]; then
      mkdir -p /var/tmp/orva-tree
      exec unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" /var/tmp/orva-tree &&
        cd /var/tmp/orva-tree && ORVA_TREE_OUTSIDE_TMP=1 exec bash scripts/test.sh' sh "$(pwd -P)"
    fi
    ;;
esac
bash scripts/setup.sh
jobs=$(nproc)
# Most end-to-end tests wait more than they compute (the sandbox's mounts, the program's child
# processes): twice as many at once as there are processors. The fuzz targets compute for a
# fixed time each and get a processor each, so that none does less work than its time allows.
test_jobs=$((jobs * 2))

# Its own build directories: the demo's build/ is left alone. Warnings are errors here.
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DORVA_WERROR=ON
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$test_jobs" --timeout 600

cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORVA_WERROR=ON -DORVA_SANITIZE=ON -DORVA_FUZZ=ON -DORVA_BENCH=OFF
cmake --build build-san -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-san --output-on-failure -j"$test_jobs" --timeout 900 -E '^fuzz\.'
ctest --test-dir build-san --output-on-failure -j"$jobs" --timeout 900 -R '^fuzz\.'
echo "test.sh: all tests passed in both builds"
