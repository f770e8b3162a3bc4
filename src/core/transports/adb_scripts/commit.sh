# shellcheck shell=sh
# The last step of a mission replace, run once: the new KMZ and preview wait under hidden names
# beside their targets (or in the Download folder, when the app's folder refuses pushes); each is
# verified, the old KMZ is set aside, both are moved into place (the old KMZ goes back if a move
# fails), stale preview variants go, what exists is touched, and the mission is reported as it
# now is. Records: VERIFIED, FAIL (the reason), NOW (times and preview), ZBOK at the very end.
#
# Arguments, by position (every path is an argument: no name ever becomes part of the script):
#   1-7    the KMZ: staged name beside its target, target, Download copy ("" when it was pushed
#          beside its target), how that copy is placed ("cp": copy, falling back to a redirect;
#          "cat": a redirect only), size, SHA-256, MD5
#   8-14   the same for the preview, or seven empty words without one
#   15     where the old KMZ waits during the moves
#   16     the mission's preview path without its extension
#   17     how many stale preview paths follow; then those paths, then the paths to touch
zb_kb=$1 zb_kt=$2 zb_kd=$3 zb_km=$4 zb_ks=$5 zb_kh=$6 zb_k5=$7 zb_pb=$8 zb_pt=$9
shift 9
zb_pd=$1 zb_pm=$2 zb_ps=$3 zb_ph=$4 zb_p5=$5 zb_aside=$6 zb_pbase=$7 zb_ns=$8
shift 8

# Our temporary files: the staged ones and the Download copies.
zb_clean() {
    rm -f "$zb_kb" ${zb_kd:+"$zb_kd"} ${zb_pb:+"$zb_pb"} ${zb_pd:+"$zb_pd"}
}

# The SHA-256 of the staged files, both in one run: zb_hk for the KMZ, zb_hp for the preview
# (each line of the tool starts with the digest; toybox stands in where the tool is missing).
# A file that cannot be read leaves the words out of step, so its check fails: never a pass.
zb_digests() {
    # Split on purpose: the digests are the first and third words.
    # shellcheck disable=SC2046,SC2086
    set -- $( (sha256sum "$zb_kb" ${zb_pb:+"$zb_pb"} || toybox sha256sum "$zb_kb" ${zb_pb:+"$zb_pb"}) 2>/dev/null)
    zb_hk=$1
    zb_hp=$3
}
zb_md() {
    # shellcheck disable=SC2046
    set -- $( (md5sum "$1" || toybox md5sum "$1") 2>/dev/null)
    echo "$1"
}

# A refusal: the reason as a FAIL record, the temporaries removed.
zb_no() {
    zb_rec FAIL "$@"
    zb_clean
    return 3
}

# zb_check FILE SIZE SHA256 MD5 LABEL DIGEST: the staged copy is the file that was sent. DIGEST
# is its SHA-256 as zb_digests read it. A matching digest also proves the size; a device with
# neither tool is checked by size alone.
zb_check() {
    if [ -n "$zb_hk" ]; then
        [ "$6" = "$3" ] || { zb_no sha256 "$5"; return 3; }
        zb_rec VERIFIED "$5" "$2" sha256
        return 0
    fi
    zb_h=$(zb_md "$1")
    if [ -n "$zb_h" ]; then
        [ "$zb_h" = "$4" ] || { zb_no md5 "$5"; return 3; }
        zb_rec VERIFIED "$5" "$2" md5
        return 0
    fi
    zb_s=$(zb_size "$1")
    # Unquoted on purpose: the echo drops the spaces some wc put around the number.
    # shellcheck disable=SC2086,SC2116
    zb_s=$(echo $zb_s)
    [ "$zb_s" = "$2" ] || { zb_no size "$5" "$2" "${zb_s:-missing}"; return 3; }
    zb_rec VERIFIED "$5" "$zb_s" size
}

# zb_place FROM TO HOW: the Download copy beside its target.
zb_place() {
    if [ "$3" = cat ]; then
        cat "$1" > "$2"
    else
        cp "$1" "$2" || cat "$1" > "$2"
    fi
}

# The moves; the preview moves last, so a refusal there leaves the old preview in place.
zb_move() {
    mv -f "$zb_kb" "$zb_kt" || return 1
    [ -z "$zb_pb" ] || mv -f "$zb_pb" "$zb_pt"
}

# zb_touch PATH...: only what exists, in one touch (touch would create a missing one, empty).
zb_touch() {
    zb_n=$#
    zb_j=0
    while [ $zb_j -lt $zb_n ]; do
        [ ! -e "$1" ] || set -- "$@" "$1"
        shift
        zb_j=$((zb_j+1))
    done
    [ $# -eq 0 ] || touch "$@" 2>/dev/null || toybox touch "$@" 2>/dev/null
}

# zb_drop COUNT PATH...: the first COUNT paths, the set-aside KMZ and our temporaries, in one rm.
zb_drop() {
    zb_c=$1
    shift
    zb_n=$#
    zb_j=0
    while [ $zb_j -lt $zb_n ]; do
        [ $zb_j -ge "$zb_c" ] || set -- "$@" "$1"
        shift
        zb_j=$((zb_j+1))
    done
    rm -f "$@" "$zb_aside" "$zb_kb" ${zb_kd:+"$zb_kd"} ${zb_pb:+"$zb_pb"} ${zb_pd:+"$zb_pd"}
}

zb_commit() {
    # Every process counts on a phone: like steps share one (one digest run, one rm, one touch,
    # one stat), and the folders are made only when they are missing.
    { [ -d "${zb_kt%/*}" ] && { [ -z "$zb_pt" ] || [ -d "${zb_pt%/*}" ]; }; } \
        || mkdir -p "${zb_kt%/*}" ${zb_pt:+"${zb_pt%/*}"} || { zb_no mkdir; return 3; }
    if [ -n "$zb_kd" ]; then
        zb_place "$zb_kd" "$zb_kb" "$zb_km" || { zb_no copy kmz; return 3; }
    fi
    if [ -n "$zb_pd" ]; then
        zb_place "$zb_pd" "$zb_pb" "$zb_pm" || { zb_no copy preview; return 3; }
    fi
    zb_digests
    zb_check "$zb_kb" "$zb_ks" "$zb_kh" "$zb_k5" kmz "$zb_hk" || return 3
    if [ -n "$zb_pb" ]; then
        zb_check "$zb_pb" "$zb_ps" "$zb_ph" "$zb_p5" preview "$zb_hp" || return 3
    fi
    # The old KMZ is set aside rather than overwritten so that a refused move can put it back.
    if [ -f "$zb_kt" ]; then
        mv -f "$zb_kt" "$zb_aside" || { zb_no aside; return 3; }
    fi
    if ! zb_move; then
        if [ -f "$zb_aside" ]; then
            mv -f "$zb_aside" "$zb_kt" || { zb_rec FAIL rollback; zb_clean; return 4; }
        fi
        zb_no move
        return 3
    fi
    # The old KMZ goes with the stale previews and the temporaries.
    zb_drop "$zb_ns" "$@"
    shift "$zb_ns"
    zb_touch "$@"
    p=-
    for e in jpg jpeg png; do
        if [ -f "$zb_pbase.$e" ]; then p=$e; break; fi
    done
    # Split on purpose: the two times become $1 and $2.
    # shellcheck disable=SC2046
    set -- $( (stat -c %Y "$zb_kt" "${zb_kt%/*}" || toybox stat -c %Y "$zb_kt" "${zb_kt%/*}") 2>/dev/null)
    zb_rec NOW "${1:--}" "${2:--}" $p
    zb_rec ZBOK
}

zb_commit "$@"
