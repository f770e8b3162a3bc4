# shellcheck shell=sh
# The two window-manager views that tell which app is in front.
zb_run a dumpsys activity activities
zb_run w dumpsys window windows
