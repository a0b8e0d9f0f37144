#!/usr/bin/env bash
# The main job: builds the program and runs an update of a simulated appliance in the sandbox.
# Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target updater orva-sandbox
exec build/tests/sandbox/orva-sandbox demo
