#!/usr/bin/env bash
# MTP cost over the real mtp_bridge serving a folder as a phone: a 50-mission listing, one send
# and one pull through zelvobridge-cli, with wall time, the number of bridge runs (each run opens
# the phone anew) and the MTP operations the phone would have answered (the bridge counts them:
# the open's ~34, one per folder listing plus one per entry, two per upload, one per download,
# rename and removal). Every operation can be made to take the time a real phone takes.
#
# Usage: bench/mtp_bench.sh [BUILD_DIR] [OP_DELAY_US] [CLI]
#   BUILD_DIR    where mtp_bridge and zelvobridge-cli are (default build/relwithdebinfo)
#   OP_DELAY_US  time per MTP operation in microseconds (default 2000, a typical phone's pace)
#   CLI          another zelvobridge-cli to measure against the same bridge (an older build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/relwithdebinfo}" && pwd)"
delay="${2:-2000}"
cli="${3:-$build/zelvobridge-cli}"
work="$(mktemp -d -t zelvobridge-mtp-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"

"$root/tests/sim/make_demo_device.py" "$work/phone/Internal shared storage" --missions 50 --upper-case-root 0 \
  > "$work/missions.jsonl"
uuid="$(head -n1 "$work/missions.jsonl" | python3 -c 'import json,sys; print(json.load(sys.stdin)["uuid"])')"
cat > "$work/bridge" <<SH
#!/bin/sh
exec "$build/asset/native_tools/linux/mtp_bridge" --root "$work/phone" --serial ZBBENCH1 --model Pixel8 --trace "$work/trace" "\$@"
SH
chmod 755 "$work/bridge"
export ZELVOBRIDGE_MTP_BRIDGE="$work/bridge" ZELVOBRIDGE_MTP_MOUNT_ROOTS="$work/none" ZELVO_MTP_BRIDGE_OP_DELAY_US="$delay"
# No adb in the way: the listing's friendly-name lookup and the send's flight-app check find nothing.
export ZELVOBRIDGE_ADB=/bin/false

echo "per-operation delay: ${delay} us; cli: $cli"
measure() { # label, command...
  local label="$1"; shift
  : > "$work/trace"
  local start end
  start=$(date +%s%N)
  "$@" > "$work/out.txt" 2> "$work/err.txt" || { echo "$label failed:"; cat "$work/err.txt"; exit 1; }
  end=$(date +%s%N)
  local runs ops
  runs=$(grep -c '^start ' "$work/trace" || true)
  ops=$(grep '^end ' "$work/trace" | sed -n 's/.* ops=\([0-9]*\).*/\1/p' | awk '{s+=$1} END {print s+0}')
  printf '%-28s %6d ms  %4d bridge runs  %6d MTP operations\n' "$label" $(((end - start) / 1000000)) "$runs" "$ops"
  cut -d' ' -f12 "$work/trace" | grep -v '^$' | sort | uniq -c | sort -rn | sed 's/^/      /'
  # Nothing may outlive the command: no bridge still running, no temporary folder left.
  sleep 0.2
  local left
  left=$(pgrep -f -- "--root $work/phone" | wc -l || true)
  [ "$left" = 0 ] || echo "      $left bridge process(es) still running after the command"
  left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 | wc -l)
  [ "$left" = 0 ] || echo "      $left temporary entries left: $(ls "$TMPDIR" | head -3 | tr '\n' ' ')"
}

measure "missions (50 on the phone)" "$cli" missions mtp-native:ZBBENCH1
echo "      missions listed: $(grep -c -i -E '^[0-9a-f]{8}-' "$work/out.txt" || true)"
echo "      with a waypoint count: $(grep -i -E '^[0-9a-f]{8}-' "$work/out.txt" | awk '$4 ~ /^[0-9]+$/' | wc -l)"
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
measure "pull (one mission)" "$cli" pull mtp-native:ZBBENCH1 "$uuid" "$work/pulled.kmz"
