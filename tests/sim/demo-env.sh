# Sourced by scripts/run.sh --demo (bash): simulated devices with sample missions, in a temporary
# folder, so the program can be tried without a phone. Each simulator adds its own section.

zelvo_sim_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ZELVO_DEMO_DIR="$(mktemp -d -t zelvobridge-demo.XXXXXX)"
export ZELVO_DEMO_DIR
# Keep the demo's settings, caches and staged tools away from the real ones.
export XDG_DATA_HOME="$ZELVO_DEMO_DIR/data"

# ---- ADB: a phone with DJI Fly missions and a DJI RC Pro 2 ----
"$zelvo_sim_dir/make_demo_device.py" "$ZELVO_DEMO_DIR/adb/phone" --missions 12 --seed 11 >/dev/null
"$zelvo_sim_dir/make_demo_device.py" "$ZELVO_DEMO_DIR/adb/rc" --missions 4 --seed 23 --upper-case-root 0 >/dev/null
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
"$zelvo_sim_dir/make_demo_device.py" "$ZELVO_DEMO_DIR/ios/iphone" --ios --missions 6 --seed 41 --newest 1765100000 >/dev/null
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
    --upper-case-root 0 >/dev/null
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
  --upper-case-root 0 >/dev/null
export ZELVOBRIDGE_MTP_MOUNT_ROOTS="$ZELVO_DEMO_DIR/gvfs"

# ---- Local missions: a folder with a few plans, some in subfolders ----
"$zelvo_sim_dir/make_demo_device.py" "$ZELVO_DEMO_DIR/local-src" --missions 5 --seed 31 >/dev/null
mkdir -p "$ZELVO_DEMO_DIR/missions/Alps" "$ZELVO_DEMO_DIR/missions/Coast"
zelvo_names=("Lake survey.kmz" "Alps/Ridge orbit.kmz" "Alps/Valley line.kmz" "Coast/Cliff pass.kmz" "Harbour.kmz")
zelvo_i=0
while IFS= read -r zelvo_kmz; do
  cp -p "$zelvo_kmz" "$ZELVO_DEMO_DIR/missions/${zelvo_names[$zelvo_i]}"
  zelvo_i=$((zelvo_i + 1))
done < <(find "$ZELVO_DEMO_DIR/local-src" -name '*.kmz' | sort | head -n 5)
mkdir -p "$XDG_DATA_HOME/com.zelvo.zelvobridge"
printf '%s' "$ZELVO_DEMO_DIR/missions" > "$XDG_DATA_HOME/com.zelvo.zelvobridge/local_missions_folder_path.txt"
unset zelvo_names zelvo_i zelvo_kmz

# ---- USB diagnosis: a Pixel 9 Pro that the desktop's gvfs MTP backend holds ----
# The red "USB not readable" indicator explains it; "Close blocking apps" releases the mount
# through the stand-in gio, after which the phone reads. ZELVO_DEMO_USB_ONLY=1 leaves the ADB
# devices out, so the phone also shows in the simple interface mode.
"$zelvo_sim_dir/make_usb_demo.py" "$ZELVO_DEMO_DIR/usb"
"$zelvo_sim_dir/make_demo_device.py" "$ZELVO_DEMO_DIR/usb/pixel9" --missions 3 --seed 47 >/dev/null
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
unset zelvo_sim_dir
