#!/usr/bin/env bash
# The main job: builds the program and its tools, generates a patch and runs it through a full
# update of a simulated appliance in the sandbox. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target updater orva-sandbox orva-patch
patch_dir=$(mktemp -d /tmp/orva-demo.XXXXXX)
trap 'rm -rf "$patch_dir"' EXIT
build/tools/orva-patch/orva-patch gen "$patch_dir/patch"
build/tools/orva-sandbox/orva-sandbox simulate "$patch_dir/patch"
