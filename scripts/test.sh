#!/usr/bin/env bash
# Builds the project twice, warnings as errors (a Release build with GCC, and an AddressSanitizer
# + UndefinedBehaviorSanitizer build with clang and the libFuzzer targets, made while the
# Release tests run), and runs every test of both. Run as root: the end-to-end tests build a
# simulated appliance with namespaces and loop devices.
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

# The sanitizers' reports name the file and line of each frame: line tables are all the
# debugging information they need, and LLVM's linker links these large programs in a fraction
# of GNU ld's time.
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  -DORVA_WERROR=ON -DORVA_SANITIZE=ON -DORVA_FUZZ=ON -DORVA_BENCH=OFF \
  -DORVA_FUZZ_SECONDS="${ORVA_FUZZ_SECONDS:-4}"
# The sanitizer build compiles while the Release tests run, at the lowest priority: it gets
# the processor time those tests leave (they wait for syncs, mounts and their programs), and
# they run much as they would alone. It runs in a process group of its own, stopped whole if
# the tests fail; its output is kept in build-san/build.log and shown if it fails.
set -m
nice -n 19 cmake --build build-san -j"$jobs" > build-san/build.log 2>&1 &
san_build=$!
set +m
# The system-call power-cut matrix: its even cuts here, every other odd one in the sanitizer
# pass (where every run of the program costs twice as much); ORVA_MATRIX_WHOLE=1 runs it whole
# in both (and the program-call matrix whole in the sanitizer pass too, see below).
if [ "${ORVA_MATRIX_WHOLE:-}" = 1 ]; then
  release_share= san_share= san_sample=1
else
  release_share=1/2 san_share=2/4 san_sample=3
fi
if ! ORVA_MATRIX_SHARD="$release_share" \
    ctest --test-dir build-test --output-on-failure -j"$test_jobs" --timeout 600; then
  kill -- -"$san_build" 2>/dev/null || true
  wait "$san_build" || true
  exit 1
fi
if ! wait "$san_build"; then
  cat build-san/build.log
  echo "test.sh: the sanitizer build failed" >&2
  exit 1
fi
tail -n 1 build-san/build.log
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The program-call power-cut matrix ran whole in the Release build; here, where every run of
# the program costs twice as much, one point in three.
ORVA_MATRIX_SHARD="$san_share" ORVA_MATRIX_SAMPLE="$san_sample" \
  ctest --test-dir build-san --output-on-failure -j"$test_jobs" --timeout 900 -E '^fuzz\.'
ctest --test-dir build-san --output-on-failure -j"$jobs" --timeout 900 -R '^fuzz\.'
echo "test.sh: all tests passed in both builds"
