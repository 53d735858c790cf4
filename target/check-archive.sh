#!/bin/sh
# The application archive on a board that carries nothing but the C library
# and libasound: unpacks it as the start script does into a root that holds
# only those, and has the board's loader list what kt800 loads under
# user-mode emulation. Fails when a library is not found, or is found
# outside the archive although it is not one the base system carries.
#   check-archive.sh ARCHIVE QEMU WORKDIR
# The emulator falls back to the build host's own files for what the root
# lacks, and the build host has every arm64 library installed; so what
# counts is where each library came from, not only whether it came.
set -eu
archive=$1 qemu=$2 root=$3
arch_libs="/usr/aarch64-linux-gnu/lib /usr/lib/aarch64-linux-gnu /lib/aarch64-linux-gnu"
base="ld-linux-aarch64.so.1 libc.so.6 libm.so.6 libasound.so.2"

rm -rf "$root"
mkdir -p "$root/lib" "$root/tmp/kt800"
find_lib() {
    for d in $arch_libs; do
        if [ -e "$d/$1" ]; then readlink -f "$d/$1"; return 0; fi
    done
    echo "check-archive: $1 not on the build host" >&2
    return 1
}
for l in $base; do
    cp "$(find_lib "$l")" "$root/lib/$l"
done
# What libasound itself needs must be glibc's, or the base is not the base.
for l in $(aarch64-linux-gnu-readelf -d "$root/lib/libasound.so.2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case " $base " in
    *" $l "*) ;;
    *) echo "check-archive: libasound needs $l, which the base system does not carry"; exit 1 ;;
    esac
done

app="$root/tmp/kt800"
tar -xzf "$archive" -C "$app"
sed -n 's/^glibc /archive needs glibc /p' "$app/REQUIRES"
grep -q '^glibc [0-9]' "$app/REQUIRES" || { echo "check-archive: REQUIRES names no C library"; exit 1; }

# As the start script runs it: LD_LIBRARY_PATH at the archive's lib/.
list=$("$qemu" -L "$root" -E "LD_LIBRARY_PATH=$app/lib" "$root/lib/ld-linux-aarch64.so.1" \
       --inhibit-cache --list "$app/kt800" 2>&1) || true
echo "$list"
bad=0
if echo "$list" | grep -q 'not found'; then
    echo "check-archive: a library kt800 needs is missing"
    bad=1
fi
# Every library resolved must be from the archive or of the base system.
for entry in $(echo "$list" | sed -n 's/^[[:space:]]*\([^[:space:]]*\) => \(\/[^[:space:]]*\).*/\1=\2/p'); do
    name=${entry%%=*} path=${entry#*=}
    name=${name##*/}
    case "$path" in
    "$app"/lib/*) continue ;;
    esac
    case " $base " in
    *" $name "*) continue ;;
    esac
    echo "check-archive: $name comes from $path, not from the archive"
    bad=1
done
n=$(echo "$list" | grep -c '=>' || true)
[ "$n" -gt 0 ] || { echo "check-archive: the loader listed nothing"; bad=1; }
[ "$bad" = 0 ] && echo "check-archive: kt800 loads all it needs from the archive and the base system"
exit "$bad"
