#!/bin/sh
# The desktop entry: valid for the desktop's menus, and it offers the program for KMZ files,
# passing the file it is opened with.
set -eu
entry="$1/packaging/com.zelvo.zelvobridge.desktop"
fail() { echo "desktop entry: $*" >&2; exit 1; }
command -v desktop-file-validate >/dev/null || { echo "desktop-file-validate missing: skipped"; exit 77; }
desktop-file-validate "$entry" || fail "not valid"
grep -Eq '^MimeType=([^;]*;)*application/vnd\.google-earth\.kmz;' "$entry" || fail "does not declare the KMZ type"
grep -Eq '^Exec=zelvobridge %[fFuU]$' "$entry" || fail "Exec does not pass the opened file"
echo "desktop entry ok"
