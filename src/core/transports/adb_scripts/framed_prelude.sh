# shellcheck shell=sh
# Defined ahead of every framed script. The caller sets zb_m (this run's marker) and zb_base;
# every frame line starts with the marker at the start of a line. File bytes are announced with
# their size and then counted by the reader, never searched, so file content cannot forge a frame.
# shellcheck disable=SC2154 # zb_m is set by the line the program puts in front of this file

# The size of one file in bytes; toybox and wc stand in on devices without a stat of their own.
zb_size() {
    stat -c %s "$1" 2>/dev/null || toybox stat -c %s "$1" 2>/dev/null || wc -c < "$1" 2>/dev/null
}

# A text record: TAG and plain words (numbers, UUIDs, flags), never raw names.
zb_rec() {
    echo "$zb_m T $*"
}

# zb_file INDEX PATH: the file's bytes under INDEX ("F"), "U" when its size cannot be read,
# "N" when it is missing or unreadable.
zb_file() {
    if [ -f "$2" ] && [ -r "$2" ]; then
        zb_s=$(zb_size "$2")
        if [ -n "$zb_s" ]; then
            # Unquoted on purpose: the spaces some wc put around the number are dropped.
            # shellcheck disable=SC2086
            echo "$zb_m F $1" $zb_s
            cat "$2" 2>/dev/null
            echo
        else
            echo "$zb_m U $1"
        fi
    else
        echo "$zb_m N $1"
    fi
}

# zb_cat INDEX PATH...: several files in one stat and one cat, numbered from INDEX. A missing
# file shows in neither; only when a path exists but is no readable file is the list built again
# without those, since rebuilding "$@" one item at a time costs time in the square of its length.
zb_cat() {
    zb_k=$1
    shift
    zb_j=$zb_k
    zb_any=
    zb_odd=
    for zb_f; do
        if [ -f "$zb_f" ] && [ -r "$zb_f" ]; then
            echo "$zb_m S $zb_j"
            zb_any=1
        else
            echo "$zb_m N $zb_j"
            [ ! -e "$zb_f" ] || zb_odd=1
        fi
        zb_j=$((zb_j+1))
    done
    [ -n "$zb_any" ] || return 0
    if [ -n "$zb_odd" ]; then
        zb_n=$#
        zb_j=0
        while [ $zb_j -lt $zb_n ]; do
            zb_f=$1
            shift
            if [ -f "$zb_f" ] && [ -r "$zb_f" ]; then set -- "$@" "$zb_f"; fi
            zb_j=$((zb_j+1))
        done
    fi
    stat -c "$zb_m Z %s" "$@" 2>/dev/null
    # 127: no stat program at all (old devices keep it in toybox only).
    [ $? -ne 127 ] || toybox stat -c "$zb_m Z %s" "$@" 2>/dev/null
    echo "$zb_m B"
    cat "$@" 2>/dev/null
    echo
    echo "$zb_m E"
}

# zb_run KEY CMD...: runs CMD; its standard output is framed under KEY, then its exit code.
zb_run() {
    zb_r=$1
    shift
    echo "$zb_m O $zb_r"
    "$@"
    zb_x=$?
    printf '\n%s X %s %s\n' "$zb_m" "$zb_r" "$zb_x"
}
