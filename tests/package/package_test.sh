#!/usr/bin/env bash
# Builds the Debian package from this build tree, unpacks it into a scratch root and runs what
# it installed from there: the CLI, a KMZ inspection and the window program (offscreen, until
# it has written its startup log). Skipped (77) where dpkg-deb or cpack is missing.
set -euo pipefail
build="$1"
src="$2"
command -v dpkg-deb >/dev/null && command -v cpack >/dev/null || { echo "dpkg-deb or cpack missing: skipped"; exit 77; }

tmp="$(mktemp -d)"
gui_pid=""
cleanup() { [ -n "$gui_pid" ] && kill "$gui_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack --config CPackConfig.cmake -B "$tmp/out") >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
deb="$(ls "$tmp"/out/zelvobridge_*_amd64.deb)"
echo "package: $(basename "$deb")"
dpkg-deb -x "$deb" "$tmp/root"
version="$(dpkg-deb -f "$deb" Version)"
depends="$(dpkg-deb -f "$deb" Depends)"
recommends="$(dpkg-deb -f "$deb" Recommends)"
[[ "$depends" == *libqt6widgets6* ]] || fail "Depends lacks the Qt libraries: $depends"
[[ "$recommends" == *adb* && "$recommends" == *usbmuxd* ]] || fail "Recommends: $recommends"

root="$tmp/root"
for f in usr/bin/zelvobridge usr/bin/zelvobridge-cli usr/lib/zelvobridge/zelvobridge_map.so \
         usr/share/applications/com.zelvo.zelvobridge.desktop \
         usr/share/metainfo/com.zelvo.zelvobridge.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/com.zelvo.zelvobridge.svg \
         usr/share/icons/hicolor/512x512/apps/com.zelvo.zelvobridge.png \
         usr/share/icons/hicolor/16x16/apps/com.zelvo.zelvobridge.png \
         usr/share/man/man1/zelvobridge.1.gz usr/share/man/man1/zelvobridge-cli.1.gz \
         usr/share/bash-completion/completions/zelvobridge-cli \
         usr/share/doc/zelvobridge/copyright usr/share/doc/zelvobridge/changelog.gz; do
  [ -e "$root/$f" ] || fail "missing from the package: /$f"
done

# The same version everywhere: the package, the CLI and the window program.
[ "$("$root/usr/bin/zelvobridge-cli" --version)" = "zelvobridge-cli $version" ] || fail "CLI version"
[ "$("$root/usr/bin/zelvobridge" --version)" = "zelvobridge $version" ] || fail "program version"

# A mission read by the installed CLI.
python3 "$src/tests/sim/make_demo_device.py" "$tmp/device" --missions 1 >"$tmp/missions.jsonl"
kmz="$tmp/device$(python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["kmz"][len("/sdcard"):])' <"$tmp/missions.jsonl")"
inspect="$("$root/usr/bin/zelvobridge-cli" kmz inspect "$kmz")"
[[ "$inspect" == *'"isMission":true'* ]] || fail "kmz inspect: $inspect"

# The window program starts from the unpacked tree and writes its startup log.
mkdir -p "$tmp/home"
HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config" \
  QT_QPA_PLATFORM=offscreen ZELVO_ADB_SIM_CONFIG= "$root/usr/bin/zelvobridge" >"$tmp/gui.log" 2>&1 &
gui_pid=$!
log=""
for _ in $(seq 1 150); do
  log="$(find "$tmp/home" -name startup.log 2>/dev/null | head -n 1)"
  [ -n "$log" ] && grep -q "App startup" "$log" && break
  kill -0 "$gui_pid" 2>/dev/null || { cat "$tmp/gui.log"; fail "the program exited early"; }
  sleep 0.1
done
[ -n "$log" ] || { cat "$tmp/gui.log"; fail "no startup log"; }
grep -q "exec=$root/usr/bin/zelvobridge" "$log" || fail "startup log does not name the installed program"
kill "$gui_pid"; wait "$gui_pid" 2>/dev/null || true; gui_pid=""

# Nothing was written next to the executables.
[ "$(find "$root" -newer "$deb" -type f | wc -l)" = 0 ] || fail "files written inside the installed tree"

if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/com.zelvo.zelvobridge.desktop" || fail "desktop file"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --explain "$root/usr/share/metainfo/com.zelvo.zelvobridge.metainfo.xml" || fail "metainfo"
fi
echo "package test passed"
