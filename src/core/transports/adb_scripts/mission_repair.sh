# shellcheck shell=sh
# zb_fix ROOT UUID ROOTINDEX: what an interrupted mission replace left under ROOT, repaired.
# During a commit the old KMZ waits as ".<uuid>.kmz$zb_old" and new files as ".<name>$zb_tmp".
# A set-aside KMZ goes back when the new files were not all in place (the KMZ is missing or a
# staged preview is still waiting); otherwise the commit got past its moves and it is only
# removed. Then the staged files go. Each repair is told as a record "FIX ROOTINDEX UUID WHAT".
# Tests and globbing only: no process runs unless there is something to repair.
# shellcheck disable=SC2154 # zb_tmp and zb_old are set by the program in front of this file
zb_fix() {
    zb_o="$1/$2/.$2.kmz$zb_old"
    zb_w=0
    for zb_e in jpg jpeg png; do
        [ ! -f "$1/map_preview/$2/.$2.$zb_e$zb_tmp" ] || zb_w=1
    done
    if [ -f "$zb_o" ]; then
        if [ ! -f "$1/$2/$2.kmz" ] || [ $zb_w = 1 ]; then
            mv -f "$zb_o" "$1/$2/$2.kmz" && zb_rec FIX "$3" "$2" back
        else
            rm -f "$zb_o" && zb_rec FIX "$3" "$2" old
        fi
    fi
    [ ! -e "$1/$2/.$2.kmz$zb_tmp" ] || { rm -f "$1/$2/.$2.kmz$zb_tmp" && zb_rec FIX "$3" "$2" kmz; }
    for zb_e in jpg jpeg png; do
        [ ! -e "$1/map_preview/$2/.$2.$zb_e$zb_tmp" ] \
            || { rm -f "$1/map_preview/$2/.$2.$zb_e$zb_tmp" && zb_rec FIX "$3" "$2" "$zb_e"; }
    done
    return 0
}
