# shellcheck shell=sh
# The mission folders of the waypoint roots given as arguments, in one request. Per root: a
# record "R ROOTINDEX" when it is a folder; for every sub-folder whose whole name is a mission
# UUID and that holds "<uuid>.kmz", a record "M ROOTINDEX UUID EXT" (EXT: the first preview of
# jpg, jpeg, png, or "-"); and the stat lines of the KMZ and the folder, one stat per 400 paths,
# so thousands of folders cost no process each. Runs in a subshell inside each root.
# Setting put in front by the program: zb_repair=1 repairs on the way what an interrupted
# replace left (before the KMZ test, so a mission whose KMZ was set aside is put back and listed).
# shellcheck disable=SC2154 # zb_base and zb_repair are set by the program in front of this file

# A whole mission-UUID name (8-4-4-4-12 hex digits of either case), spelled out because ranges
# in brackets follow the device's locale.
zb_h='[0123456789ABCDEFabcdef]'
zb_h4=$zb_h$zb_h$zb_h$zb_h
zb_uuid=$zb_h4$zb_h4-$zb_h4-$zb_h4-$zb_h4-$zb_h4$zb_h4$zb_h4

zb_ri=$zb_base
for r; do
    if [ -d "$r" ]; then
        zb_rec R "$zb_ri"
        (
            cd "$r" 2>/dev/null || exit 0
            set --
            for d in *; do
                [ -d "$d" ] || continue
                # Unquoted on purpose: the variable holds a pattern, not a name.
                # shellcheck disable=SC2254
                case "$d" in
                    $zb_uuid) ;;
                    *) continue ;;
                esac
                [ "$zb_repair" != 1 ] || zb_fix . "$d" "$zb_ri"
                [ -f "$d/$d.kmz" ] || continue
                p=-
                for e in jpg jpeg png; do
                    if [ -f "map_preview/$d/$d.$e" ]; then p=$e; break; fi
                done
                zb_rec M "$zb_ri" "$d" $p
                set -- "$@" "$d/$d.kmz" "$d"
                if [ $# -ge 400 ]; then zb_times "$@"; set --; fi
            done
            [ $# -eq 0 ] || zb_times "$@"
        )
    fi
    zb_ri=$((zb_ri+1))
done
