#!/usr/bin/env bash
# Installs what is missing, builds (release with debug info) and starts ZelvoBridge.
# Extra arguments go to the program. "--demo" starts it with the simulated demo phones and iPhone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" RelWithDebInfo >/dev/null
dir="$root/build/relwithdebinfo"

args=()
demo=0
for a in "$@"; do
  if [ "$a" = "--demo" ]; then demo=1; else args+=("$a"); fi
done
if [ "$demo" = 1 ]; then
  export ZELVO_BUILD_DIR="$dir"
  # shellcheck source=/dev/null
  source "$root/tests/sim/demo-env.sh"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting under xvfb-run." >&2
  exec xvfb-run -a "$dir/ZelvoBridge" "${args[@]}"
fi
exec "$dir/ZelvoBridge" "${args[@]}"
