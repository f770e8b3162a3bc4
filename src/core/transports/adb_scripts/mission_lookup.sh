# shellcheck shell=sh
# One mission looked up under each waypoint root in turn: "$1" is its UUID, the roots follow.
# The first root that holds "<uuid>/<uuid>.kmz" answers with a record "M ROOTINDEX H EXT" (EXT
# is the first preview of jpg, jpeg, png, or "-"), the stat lines of the KMZ and its folder, and,
# when asked, the KMZ's bytes as file 0 and the preview's as file 1.
# Settings put in front by the program: zb_repair=1 repairs first what an interrupted replace
# left under every root (needs zb_fix), zb_with_kmz=1 and zb_with_preview=1 ask for the bytes.
# shellcheck disable=SC2154 # the settings above are set by the program in front of this file
u=$1
shift
if [ "$zb_repair" = 1 ]; then
    zb_ri=0
    for r; do
        zb_fix "$r" "$u" $zb_ri
        zb_ri=$((zb_ri+1))
    done
fi
zb_ri=0
for r; do
    if [ -f "$r/$u/$u.kmz" ]; then
        p=-
        for e in jpg jpeg png; do
            if [ -f "$r/map_preview/$u/$u.$e" ]; then p=$e; break; fi
        done
        zb_rec M $zb_ri H $p
        (cd "$r" && zb_times "$u/$u.kmz" "$u")
        [ "$zb_with_kmz" != 1 ] || zb_file 0 "$r/$u/$u.kmz"
        [ "$zb_with_preview" != 1 ] || [ "$p" = - ] || zb_file 1 "$r/map_preview/$u/$u.$p"
        break
    fi
    zb_ri=$((zb_ri+1))
done
:
