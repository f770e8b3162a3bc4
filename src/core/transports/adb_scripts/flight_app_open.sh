# shellcheck shell=sh
# Whether the package "$1" runs: its process first; only without one the two window-manager
# views (the app may be shown while its process is being restarted).
zb_run p pidof "$1"
# shellcheck disable=SC2154 # zb_x is set by zb_run
if [ "$zb_x" != 0 ]; then
    zb_run a dumpsys activity activities
    zb_run w dumpsys window windows
fi
