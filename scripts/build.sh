#!/usr/bin/env bash
# Configures (once) and builds into build/<type>. Usage: scripts/build.sh [Release|Debug|RelWithDebInfo] [extra cmake args]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
type="${1:-RelWithDebInfo}"
shift || true
dir="$root/build/${type,,}"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
fi
cmake --build "$dir" --parallel "$(nproc)"
echo "$dir"
