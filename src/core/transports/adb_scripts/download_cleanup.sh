# shellcheck shell=sh
# Our temporary push files in the Download folder, left by a transfer that broke off.
rm -f /sdcard/Download/.zelvobridge_push_*.tmp 2>/dev/null
