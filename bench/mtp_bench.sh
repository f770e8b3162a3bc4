#!/usr/bin/env bash
# MTP cost over the real mtp_bridge serving a folder: a 50-mission listing and one send through
# zelvobridge-cli, with wall time and the number of bridge runs (each run re-opens the device).
# Usage: bench/mtp_bench.sh [BUILD_DIR]   (default build/relwithdebinfo)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/relwithdebinfo}" && pwd)"
work="$(mktemp -d -t zelvobridge-mtp-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen

"$root/tests/sim/make_demo_device.py" "$work/phone/Internal shared storage" --missions 50 --upper-case-root 0 \
  > "$work/missions.jsonl"
uuid="$(head -n1 "$work/missions.jsonl" | python3 -c 'import json,sys; print(json.load(sys.stdin)["uuid"])')"
cat > "$work/bridge" <<SH
#!/bin/sh
exec "$build/asset/native_tools/linux/mtp_bridge" --root "$work/phone" --serial ZBBENCH1 --model "Pixel 8" --trace "$work/trace" "\$@"
SH
chmod 755 "$work/bridge"
export ZELVOBRIDGE_MTP_BRIDGE="$work/bridge" ZELVOBRIDGE_MTP_MOUNT_ROOTS="$work/none"
# No adb in the way: the listing's friendly-name lookup and the send's flight-app check find nothing.
export ZELVOBRIDGE_ADB=/bin/false

measure() { # label, command...
  local label="$1"; shift
  : > "$work/trace"
  local start end
  start=$(date +%s%N)
  "$@" > "$work/out.txt" 2> "$work/err.txt" || { echo "$label failed:"; cat "$work/err.txt"; exit 1; }
  end=$(date +%s%N)
  local runs
  runs=$(grep -c '^start ' "$work/trace" || true)
  printf '%-28s %6d ms  %4d bridge runs\n' "$label" $(((end - start) / 1000000)) "$runs"
  cut -d' ' -f13 "$work/trace" | grep -v '^$' | sort | uniq -c | sort -rn | sed 's/^/      /'
}

cli="$build/zelvobridge-cli"
measure "missions (50 on the phone)" "$cli" missions mtp-native:ZBBENCH1
echo "      missions listed: $(grep -c -i -E '[0-9a-f]{8}-' "$work/out.txt" || true)"
python3 - "$work/local.kmz" <<'PY'
import io, sys, zipfile
w = io.BytesIO()
with zipfile.ZipFile(w, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("wpmz/template.kml", '<?xml version="1.0"?><kml xmlns="http://www.opengis.net/kml/2.2" xmlns:wpml="http://www.dji.com/wpmz/1.0.2"><Document><wpml:author>ZelvoRoute</wpml:author></Document></kml>')
    pts = "".join(f'<Placemark><Point><coordinates>8.{i:02d},46.{i:02d}</coordinates></Point><wpml:index>{i}</wpml:index><wpml:executeHeight>50</wpml:executeHeight></Placemark>' for i in range(8))
    z.writestr("wpmz/waylines.wpml", f'<?xml version="1.0"?><kml xmlns="http://www.opengis.net/kml/2.2" xmlns:wpml="http://www.dji.com/wpmz/1.0.2"><Document><Folder>{pts}</Folder></Document></kml>')
open(sys.argv[1], "wb").write(w.getvalue())
PY
measure "send (one mission)" "$cli" send mtp-native:ZBBENCH1 "$work/local.kmz" "$uuid" --yes
