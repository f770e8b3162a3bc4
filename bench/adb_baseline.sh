#!/bin/sh
# The bare-adb job the program's commands are measured against: what a person who knows the
# phone's layout would type, with nothing checked.
#
#   adb_baseline.sh missions SERIAL KMZ_PATH LOCAL_KMZ WORKDIR   listing + pull of the folder
#   adb_baseline.sh send     SERIAL KMZ_PATH LOCAL_KMZ WORKDIR   push + push + one shell command
#   adb_baseline.sh pull     SERIAL KMZ_PATH LOCAL_KMZ WORKDIR   one adb pull
#
# ADB names the adb program (default: adb on the search path).
set -e
ADB=${ADB:-adb}
job=$1 serial=$2 kmz=$3 local=$4 work=$5
root=${kmz%/*/*}
uuid=${kmz##*/}
uuid=${uuid%.kmz}
mkdir -p "$work"
case "$job" in
missions)
    "$ADB" -s "$serial" shell "ls -l '$root'/*/" > "$work/listing.txt"
    rm -rf "$work/pulled"
    "$ADB" -s "$serial" pull "$root" "$work/pulled" > /dev/null
    ;;
send)
    preview="$root/map_preview/$uuid/$uuid.jpg"
    "$ADB" -s "$serial" push "$local" "$kmz.tmp" > /dev/null
    "$ADB" -s "$serial" push "$local" "$preview.tmp" > /dev/null
    "$ADB" -s "$serial" shell "mv -f '$kmz.tmp' '$kmz' && mv -f '$preview.tmp' '$preview' && touch '$kmz' '$preview'"
    ;;
pull)
    "$ADB" -s "$serial" pull "$kmz" "$work/out.kmz" > /dev/null
    ;;
*)
    echo "usage: $0 missions|send|pull SERIAL KMZ_PATH LOCAL_KMZ WORKDIR" >&2
    exit 2
    ;;
esac
