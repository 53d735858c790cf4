#!/bin/sh
# Start script of the resident audio application. It lives on flash as
# /jffs2/launcher.sh beside the application archive /jffs2/VoDodezIve.tar.gz;
# a firmware update replaces both (or removes what it does not replace).
ARCHIVE=/jffs2/VoDodezIve.tar.gz
APPDIR=/tmp/kt800
# The I2S capture card (card 3). Its driver may finish probing after the
# boot scripts have started us.
CARD=/proc/asound/card3
CARD_WAIT=10
# The application ends with 251 when a module's init failed, as when the
# capture card is not there yet or is busy: it is started again after 1 s,
# 2 s, 4 s, 8 s, at most this many times in all.
TRIES=5

[ -f "$ARCHIVE" ] || { echo "launcher: no application archive"; exit 1; }
rm -rf "$APPDIR"
mkdir -p "$APPDIR"
tar -xzf "$ARCHIVE" -C "$APPDIR" || { echo "launcher: archive damaged"; exit 1; }

# The application finds its algorithm configuration in its working folder
# and every library the base system does not carry in its lib/.
cd "$APPDIR" || exit 1
export LD_LIBRARY_PATH="$APPDIR/lib"

n=0
while [ ! -e "$CARD" ] && [ "$n" -lt "$CARD_WAIT" ]; do
    [ "$n" = 0 ] && echo "launcher: waiting for the capture card"
    sleep 1
    n=$((n + 1))
done
if [ -e "$CARD" ]; then
    [ "$n" = 0 ] || echo "launcher: capture card there after ${n} s"
else
    echo "launcher: no capture card after ${CARD_WAIT} s, starting anyway"
fi

try=1
pause=1
while :; do
    echo "launcher: starting kt800 (try $try of $TRIES)"
    # Any argument selects autorun mode: settings on flash, reboot at the end.
    ./kt800 autorun
    rc=$?
    if [ "$rc" != 251 ]; then
        echo "launcher: kt800 ended with $rc"
        exit "$rc"
    fi
    if [ "$try" -ge "$TRIES" ]; then
        echo "launcher: kt800 ended with 251 (a module's init failed) $try times, giving up"
        exit "$rc"
    fi
    echo "launcher: kt800 ended with 251 (a module's init failed), again in ${pause} s"
    sleep "$pause"
    try=$((try + 1))
    pause=$((pause * 2))
done
