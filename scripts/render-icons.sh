#!/usr/bin/env bash
# Renders the program's mark (packaging/icons/com.zelvo.zelvobridge.svg) into the hicolor PNG
# sizes of the desktop icon theme and into the toolbar logo the program embeds. Run by hand after
# changing the SVG (needs rsvg-convert from librsvg2-bin); the results are committed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
svg="$root/packaging/icons/com.zelvo.zelvobridge.svg"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$root/packaging/icons/hicolor/${size}x${size}"
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$root/packaging/icons/hicolor/${size}x${size}/com.zelvo.zelvobridge.png"
done
rsvg-convert -w 128 -h 128 "$svg" -o "$root/resources/asset/branding/logo.png"
