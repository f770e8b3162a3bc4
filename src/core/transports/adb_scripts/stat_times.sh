# shellcheck shell=sh
# zb_times PATH...: one stat line per path relative to the current root, as a record
# "S <root index> <mtime> <size> <path>"; the caller sets zb_ri to the root's index.
# shellcheck disable=SC2154 # zb_m and zb_ri are set by the script around this function
zb_times() {
    stat -c "$zb_m T S $zb_ri %Y %s %n" "$@" 2>/dev/null
    [ $? -ne 127 ] || toybox stat -c "$zb_m T S $zb_ri %Y %s %n" "$@" 2>/dev/null
}
