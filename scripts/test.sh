#!/usr/bin/env bash
# Installs what is missing, configures a fresh build directory, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
dir="$root/build/test"
rm -rf "$dir"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_TESTS=ON
cmake --build "$dir" --parallel "$(nproc)"
cd "$dir"
# Widget tests need a display: run the whole suite inside one virtual X server.
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --parallel "$(nproc)"
