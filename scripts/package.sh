#!/usr/bin/env bash
# Builds a release and the Debian package: build/package/zelvobridge_<version>_amd64.deb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
dir="$root/build/release"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_BUILD_TESTS=OFF "$@"
fi
cmake --build "$dir" --parallel "$(nproc)"
(cd "$dir" && cpack --config CPackConfig.cmake -B "$root/build/package")
rm -rf "$root/build/package/_CPack_Packages"
ls "$root"/build/package/zelvobridge_*_amd64.deb
