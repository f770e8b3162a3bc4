# Sourced by scripts/run.sh --demo (bash): simulated devices with sample missions, in a temporary
# folder, so the program can be tried without a phone. Each simulator adds its own section.

zelvo_sim_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ZELVO_DEMO_DIR="$(mktemp -d -t zelvobridge-demo.XXXXXX)"
export ZELVO_DEMO_DIR
# Keep the demo's settings, caches and staged tools away from the real ones.
export XDG_DATA_HOME="$ZELVO_DEMO_DIR/data"

# The missions were last saved from a few minutes to months ago.
zelvo_now="$(date +%s)"

# ---- ADB: a phone with DJI Fly missions and a DJI RC Pro 2 ----
mkdir -p "$ZELVO_DEMO_DIR/adb"
"$zelvo_sim_dir/make_demo_device.py" "$ZELVO_DEMO_DIR/adb/phone" --missions 12 --seed 11 \
  --newest $((zelvo_now - 240)) >"$ZELVO_DEMO_DIR/adb/phone.jsonl"
"$zelvo_sim_dir/make_demo_device.py" "$ZELVO_DEMO_DIR/adb/rc" --missions 4 --seed 23 --upper-case-root 0 \
  --newest $((zelvo_now - 3 * 3600)) >/dev/null
# Three of the phone's missions were sent from this computer earlier, so they show their names; the
# newest one the flight app saved since, so it shows its UUID.
/usr/bin/python3 -I - "$ZELVO_DEMO_DIR/adb/phone" "$ZELVO_DEMO_DIR/adb/phone.jsonl" \
  "$XDG_DATA_HOME/com.zelvo.zelvobridge/mission_versions/mission_names.json" <<'PY'
import hashlib, json, os, sys
root, listing, store = sys.argv[1:4]
names = {"survey": "Vineyard survey.kmz", "orbit": "Bell tower orbit.kmz", "corridor": "Ridge road corridor.kmz",
         "facade": "Town hall facade.kmz"}
entries = []
for line in open(listing).read().splitlines()[1:4]:
    mission = json.loads(line)
    with open(root + mission["kmz"][len("/sdcard"):], "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    entries.append({"device": "ZB0DEMO01", "folder": mission["kmz"].rsplit("/", 1)[0], "uuid": mission["uuid"],
                    "name": names[mission["kind"]], "sha256": digest, "atMs": mission["mtime"] * 1000.0})
os.makedirs(os.path.dirname(store), exist_ok=True)
with open(store, "w") as f:
    json.dump({"version": 1, "entries": entries}, f)
PY
cat > "$ZELVO_DEMO_DIR/adb/sim.json" <<JSON
{
  "latency_ms": 30,
  "devices": [
    {"serial": "ZB0DEMO01", "model": "Pixel 7", "product": "panther", "device": "panther",
     "root": "$ZELVO_DEMO_DIR/adb/phone",
     "names": {"settings get global device_name": "Demo Pixel 7"},
     "app_running": false},
    {"serial": "5YSZRCDEMO", "model": "DJI RC Pro 2", "product": "rc", "device": "rc520",
     "root": "$ZELVO_DEMO_DIR/adb/rc", "app_running": true, "app_foreground": true,
     "faults": {"push_denied": ["/sdcard/Android/data/"]}},
    {"serial": "R58LOCKED", "state": "unauthorized", "root": "$ZELVO_DEMO_DIR/adb/locked"}
  ]
}
JSON
export ZELVO_ADB_SIM_CONFIG="$ZELVO_DEMO_DIR/adb/sim.json"
export ZELVOBRIDGE_ADB="$zelvo_sim_dir/adb"
mkdir -p "$ZELVO_DEMO_DIR/bin"
ln -sf "$zelvo_sim_dir/adb" "$ZELVO_DEMO_DIR/bin/adb"
export PATH="$ZELVO_DEMO_DIR/bin:$PATH"

# ---- iOS: an iPhone with DJI Fly missions, served by our afcclient from a folder ----
"$zelvo_sim_dir/make_demo_device.py" "$ZELVO_DEMO_DIR/ios/iphone" --ios --missions 6 --seed 41 \
  --newest $((zelvo_now - 26 * 3600)) >/dev/null
zelvo_afcclient="${ZELVO_AFCCLIENT_BIN:-${ZELVO_BUILD_DIR:-$zelvo_sim_dir/../../build/relwithdebinfo}/asset/native_tools/linux/afcclient}"
cat > "$ZELVO_DEMO_DIR/ios/sim.json" <<JSON
{
  "afcclient": "$zelvo_afcclient",
  "devices": [
    {"udid": "00008110-000A1B2C3D4E5F60", "name": "Demo iPhone 15", "root": "$ZELVO_DEMO_DIR/ios/iphone",
     "latency_ms": 15}
  ]
}
JSON
export ZELVO_IOS_SIM_CONFIG="$ZELVO_DEMO_DIR/ios/sim.json"
export ZELVOBRIDGE_IOS_TOOLS_DIR="$zelvo_sim_dir"
unset zelvo_afcclient

# ---- MTP: a phone served by the real mtp_bridge on a folder, and a gvfs-style mounted phone ----
zelvo_bridge="${ZELVO_BUILD_DIR:-$zelvo_sim_dir/../../build/relwithdebinfo}/asset/native_tools/linux/mtp_bridge"
if [ -x "$zelvo_bridge" ]; then
  # The bridge serves a folder whose subfolders are the phone's storages.
  "$zelvo_sim_dir/make_demo_device.py" "$ZELVO_DEMO_DIR/mtp/phone/Internal shared storage" --missions 8 --seed 43 \
    --upper-case-root 0 --newest $((zelvo_now - 1500)) >/dev/null
  mkdir -p "$ZELVO_DEMO_DIR/mtp/phone/disk/DCIM"
  cat > "$ZELVO_DEMO_DIR/bin/mtp_bridge" <<SH
#!/bin/sh
exec "$zelvo_bridge" --root "$ZELVO_DEMO_DIR/mtp/phone" --serial ZBMTPDEMO1 --model "Pixel 8" --friendly "Demo Pixel 8" "\$@"
SH
  chmod 755 "$ZELVO_DEMO_DIR/bin/mtp_bridge"
  export ZELVOBRIDGE_MTP_BRIDGE="$ZELVO_DEMO_DIR/bin/mtp_bridge"
else
  echo "mtp_bridge not built ($zelvo_bridge): the demo has no MTP bridge phone." >&2
fi
unset zelvo_bridge
# What the desktop's gvfs shows for a phone it has mounted: one folder per phone, storages inside.
"$zelvo_sim_dir/make_demo_device.py" \
  "$ZELVO_DEMO_DIR/gvfs/mtp:host=samsung_SM-S911B_R5CDEMO77/Internal shared storage" --missions 3 --seed 53 \
  --upper-case-root 0 --newest $((zelvo_now - 9 * 86400)) >/dev/null
export ZELVOBRIDGE_MTP_MOUNT_ROOTS="$ZELVO_DEMO_DIR/gvfs"

# ---- Local missions: a folder with a few plans, some in subfolders ----
# Named after what they are: with seed 31 the kinds come as facade, survey, orbit, corridor, facade.
mkdir -p "$ZELVO_DEMO_DIR/missions/Alps" "$ZELVO_DEMO_DIR/missions/Coast"
zelvo_names=("Harbour warehouse facade.kmz" "Lake survey.kmz" "Alps/Chapel orbit.kmz" "Alps/Valley road.kmz"
  "Coast/Lighthouse facade.kmz")
zelvo_i=0
while IFS= read -r zelvo_kmz; do
  zelvo_kmz="${zelvo_kmz#*\"kmz\": \"/sdcard}"
  cp -p "$ZELVO_DEMO_DIR/local-src${zelvo_kmz%%\"*}" "$ZELVO_DEMO_DIR/missions/${zelvo_names[$zelvo_i]}"
  zelvo_i=$((zelvo_i + 1))
done < <("$zelvo_sim_dir/make_demo_device.py" "$ZELVO_DEMO_DIR/local-src" --missions 5 --seed 31 \
  --newest $((zelvo_now - 3600)))
mkdir -p "$XDG_DATA_HOME/com.zelvo.zelvobridge"
printf '%s' "$ZELVO_DEMO_DIR/missions" > "$XDG_DATA_HOME/com.zelvo.zelvobridge/local_missions_folder_path.txt"
unset zelvo_names zelvo_i zelvo_kmz

# ---- USB diagnosis: a Pixel 9 Pro that the desktop's gvfs MTP backend holds ----
# The red "USB not readable" indicator explains it; "Close blocking apps" releases the mount
# through the stand-in gio, after which the phone reads. ZELVO_DEMO_USB_ONLY=1 leaves the ADB
# devices out, so the phone also shows in the simple interface mode.
"$zelvo_sim_dir/make_usb_demo.py" "$ZELVO_DEMO_DIR/usb"
"$zelvo_sim_dir/make_demo_device.py" "$ZELVO_DEMO_DIR/usb/pixel9" --missions 3 --seed 47 \
  --newest $((zelvo_now - 40 * 86400)) >/dev/null
zelvo_held="$ZELVO_DEMO_DIR/usb/gvfs/mtp:host=Google_Pixel_9_Pro_ZB0MTP09/Internal shared storage/Android.held"
rm -rf "$zelvo_held" && mv "$ZELVO_DEMO_DIR/usb/pixel9/Android" "$zelvo_held"
export ZELVOBRIDGE_USB_SYSFS_ROOT="$ZELVO_DEMO_DIR/usb/sys/bus/usb/devices"
export ZELVOBRIDGE_USB_PROC_ROOT="$ZELVO_DEMO_DIR/usb/proc"
export ZELVO_USB_SIM_STATE="$ZELVO_DEMO_DIR/usb/usb-sim.json"
export ZELVOBRIDGE_MTP_MOUNT_ROOTS="${ZELVOBRIDGE_MTP_MOUNT_ROOTS:+$ZELVOBRIDGE_MTP_MOUNT_ROOTS:}$ZELVO_DEMO_DIR/usb/gvfs"
ln -sf "$zelvo_sim_dir/pgrep" "$ZELVO_DEMO_DIR/bin/pgrep"
ln -sf "$zelvo_sim_dir/gio" "$ZELVO_DEMO_DIR/bin/gio"
if [ "${ZELVO_DEMO_USB_ONLY:-0}" = 1 ]; then
  printf '{"devices": []}\n' > "$ZELVO_ADB_SIM_CONFIG"
fi
unset zelvo_held

echo "Demo devices in $ZELVO_DEMO_DIR (adb simulator: $ZELVOBRIDGE_ADB, iPhone tools: $ZELVOBRIDGE_IOS_TOOLS_DIR)" >&2
unset zelvo_sim_dir zelvo_now
